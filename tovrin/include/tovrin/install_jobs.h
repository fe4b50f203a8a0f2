#pragma once
// The jobs of install (type 1), uninstall (3) and repair (2) tasks. Each runs
// one call of the installer main library: the install from a fresh copy of
// the distributive's client folder, uninstall and repair from the library in
// the local cache. The copy is removed when the task ends, whatever its end.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "tovrin/installer_job.h"

namespace Tovrin {

class CInstallJob : public CInstallerJob {
public:
    // The sink is the service.
    CInstallJob(std::shared_ptr<CInstallContext> context, IMsgWriter* msgWriter);

    bool IsSaveIconInfo() override { return m_code == 0; }
    bool NeedSessionNotify() override { return true; }
    std::int32_t GetRebooutType() override { return m_code == 0 ? 2 : 1; }
    unsigned GetOperationNameId() override { return 207; }
    unsigned GetFinishedWordId() override { return 216; }

    // Refuses an install over a related product (104) and a system that can
    // neither take the runtime packages nor has them (129).
    void Prepare() override;
    void Finalize() override;
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
              bool* errorReported) override;

    // The folder that receives the copy of the distributive: the program's
    // own unless set (a Windows path; tests keep it inside their machine root).
    void SetCopyParent(std::wstring folder) { m_copyParent = std::move(folder); }

private:
    std::wstring m_copyParent;
};

class CUninstallJob : public CInstallerJob {
public:
    explicit CUninstallJob(std::shared_ptr<CInstallContext> context);

    bool NeedSessionNotify() override { return true; }
    bool NeedRestorePoint() override { return true; }
    bool RefuseInTeHardMode() override { return true; }
    std::int32_t GetRebooutType() override { return m_code == 0 ? 2 : 1; }
    unsigned GetOperationNameId() override { return 208; }
    unsigned GetFinishedWordId() override { return 215; }

    void Finalize() override;
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
              bool* errorReported) override;
};

class CRepairJob : public CInstallerJob {
public:
    explicit CRepairJob(std::shared_ptr<CInstallContext> context);

    bool IsSaveIconInfo() override { return true; }
    bool NeedSessionNotify() override { return true; }
    bool NeedRestorePoint() override { return true; }
    bool NeedLogoffNewSessions() override { return m_state == 1; }
    bool RefuseInTeHardMode() override { return true; }
    std::int32_t GetRebooutType() override { return m_code == 0 ? 2 : 1; }
    unsigned GetOperationNameId() override { return 209; }
    unsigned GetFinishedWordId() override { return 215; }

    // A non-interactive repair waits for the users to leave before it runs.
    void Prepare() override;
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
              bool* errorReported) override;
};

} // namespace Tovrin

// The job classes of these task types, registered with the service; the
// install job gets the service as its message sink.
namespace Tovrin { class CService; void RegisterAgentJobs(CService& service); }
