#pragma once
// Jobs for the agent's end-to-end tests, one class per task type the runner
// knows. Each job's work is one call of the test installer library
// (PendrelTestRun, loaded by full path), which answers what the test asked
// for the task; 753 and 1604 come back as the agent's error, as the job base
// expects of a job that restarts the agent or leaves its task pending. The
// restart each job asks for is the one the test wrote for the task (none
// unless it said). Per-type answers follow the real job classes only where
// the tests look at them: the tray program of the jobs that show one, the
// message sink of the install job, cancelling of the upgrade job.

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "tovrin/installer_job.h"

class CCommonInstallTask;
class CInstallContext;
class IMsgWriter;

namespace Tovrin {

class CService;

namespace TestJobs {

// The base of the test jobs: the library call as the job's task.
class CPendrelJob : public CInstallerJob {
public:
    CPendrelJob(std::shared_ptr<CInstallContext> context, std::int32_t type, IMsgWriter* sink,
                std::wstring library, std::wstring taskId);

    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
              bool* errorReported) override;
    std::int32_t GetRebooutType() override;
    unsigned GetOperationNameId() override;

protected:
    // What the library would have posted through the context for the code.
    virtual void ReportErrors(std::uint32_t code, bool* errorReported);

    std::wstring m_library;
    std::wstring m_taskId;
};

class CTestInstallJob : public CPendrelJob {
public:
    CTestInstallJob(std::shared_ptr<CInstallContext> context, IMsgWriter* sink, std::wstring library,
                    std::wstring taskId);
    unsigned GetFinishedWordId() override { return 216; }

protected:
    void ReportErrors(std::uint32_t code, bool* errorReported) override;
};

class CTestRepairJob : public CPendrelJob {
public:
    CTestRepairJob(std::shared_ptr<CInstallContext> context, std::wstring library, std::wstring taskId);
};

class CTestUninstallJob : public CPendrelJob {
public:
    CTestUninstallJob(std::shared_ptr<CInstallContext> context, std::wstring library, std::wstring taskId);
};

// Cancelled from the service-control thread: the library's held call ends.
class CTestUpgradeJob : public CPendrelJob {
public:
    CTestUpgradeJob(std::shared_ptr<CInstallContext> context, std::wstring library, std::wstring taskId);
    bool CanCancel() override { return true; }
    void Cancel() override;
};

// The component, patch and query jobs show no tray program.
class CTestManageComponentJob : public CPendrelJob {
public:
    CTestManageComponentJob(std::shared_ptr<CInstallContext> context, std::wstring library, std::wstring taskId);
    void Prepare() override {}
    void Finalize() override {}
    bool IsSucceeded(DWORD code) override { return code == 0 || code == 1626; }
};

class CTestPatchesJob : public CPendrelJob {
public:
    CTestPatchesJob(std::shared_ptr<CInstallContext> context, std::int32_t type, std::wstring library,
                    std::wstring taskId);
    bool IsSucceeded(DWORD code) override { return code == 0 || code == 1626; }
};

class CTestIsInstalledJob : public CPendrelJob {
public:
    CTestIsInstalledJob(std::shared_ptr<CInstallContext> context, std::wstring library, std::wstring taskId);
    void Prepare() override {}
    void Finalize() override {}
    bool IsSucceeded(DWORD code) override { return code == 0 || code == 1; }
};

class CTestListPatchesJob : public CPendrelJob {
public:
    CTestListPatchesJob(std::shared_ptr<CInstallContext> context, std::wstring library, std::wstring taskId);
    void Prepare() override {}
    void Finalize() override {}
};

// Registers a creator for every task type with the service; the jobs call
// the library at that path.
void RegisterTestJobs(CService& service, std::wstring const& library);

} // namespace TestJobs
} // namespace Tovrin
