#pragma once
// The jobs that make one call of the installer main library in the local
// cache: install or remove one component (type 5), ask whether a component is
// installed (103) and list the installed patches (104). The two queries skip
// the base's preparation and completion entirely: no tray program, no
// session watch, no wait for the restart.

#include <cstdint>
#include <future>
#include <memory>

#include "platform/types.h"
#include "tovrin/installer_job.h"

namespace Tovrin {

class CManageComponentJob : public CInstallerJob {
public:
    CManageComponentJob(std::shared_ptr<CInstallContext> context, std::int32_t component, DWORD options, bool install,
                        bool force);

    bool IsSucceeded(DWORD code) override { return code == 0 || code == 1626; }
    bool RefuseInTeHardMode() override { return true; }
    std::int32_t GetRebooutType() override { return 1; }
    unsigned GetOperationNameId() override { return 0; }
    unsigned GetFinishedWordId() override { return 215; }

    // Only the trusted environment's check: in hard mode nothing of the
    // product may change, and the library is never loaded.
    void Prepare() override;
    // 0 done, 1 done once the machine restarts; any other code of the
    // library is the job's error.
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
              bool* errorReported) override;

    std::int32_t Component() const { return m_component; }
    DWORD Options() const { return m_options; }
    bool IsInstall() const { return m_install; }
    bool IsForce() const { return m_force; }

private:
    std::int32_t m_component;
    DWORD m_options;
    bool m_install;
    bool m_force;
};

class CIsInstalledJob : public CInstallerJob {
public:
    CIsInstalledJob(std::shared_ptr<CInstallContext> context, std::int32_t component);

    bool IsSucceeded(DWORD code) override { return code == 0 || code == 1; }
    std::int32_t GetRebooutType() override { return 1; }
    unsigned GetOperationNameId() override { return 0; }
    unsigned GetFinishedWordId() override { return 215; }

    void Prepare() override {}
    void Finalize() override {}
    // The answer (1 installed, 0 not) is the job's code.
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
              bool* errorReported) override;

    std::int32_t Component() const { return m_component; }

private:
    std::int32_t m_component;
};

class CGetListPatchesJob : public CInstallerJob {
public:
    explicit CGetListPatchesJob(std::shared_ptr<CInstallContext> context);

    std::int32_t GetRebooutType() override { return 1; }
    unsigned GetOperationNameId() override { return 0; }
    unsigned GetFinishedWordId() override { return 215; }

    void Prepare() override {}
    void Finalize() override {}
    // The library's code is the job's, and its listing the job's text.
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
              bool* errorReported) override;
};

} // namespace Tovrin
