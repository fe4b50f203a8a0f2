#include "test_jobs.h"

#include <exception>
#include <utility>

#include "tovrin/service.h"
#include "vtbase/dll_call.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/msg_writer.h"

namespace Tovrin::TestJobs {

namespace {

using RunCall = std::uint32_t (*)(int, wchar_t const*);
using CancelCall = void (*)(wchar_t const*);
using RebootCall = int (*)(wchar_t const*);

constexpr std::uint32_t kAgentRestart = 753;
constexpr std::uint32_t kSuspended = 1604;
constexpr std::uint32_t kFatal = 1603;
constexpr std::uint32_t kUnexpected = 0x8000FFFF;

} // namespace

CPendrelJob::CPendrelJob(std::shared_ptr<CInstallContext> context, std::int32_t type, IMsgWriter* sink,
                         std::wstring library, std::wstring taskId)
    : CInstallerJob(std::move(context), type, sink), m_library(std::move(library)), m_taskId(std::move(taskId))
{
}

void CPendrelJob::Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext>, bool* errorReported)
{
    try {
        // Bound for the call only, as the jobs bind the installer library.
        VtBase::CDllCall<RunCall> const run(m_library, "PendrelTestRun");
        std::uint32_t const code = run.GetFunction()(m_type, m_taskId.c_str());
        if (code == kAgentRestart || code == kSuspended)
            VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CPendrelJob::Task");
        ReportErrors(code, errorReported);
        result.set_value(code);
    } catch (VtBase::CVtError const&) {
        result.set_exception(std::current_exception());
    }
}

std::int32_t CPendrelJob::GetRebooutType()
{
    try {
        VtBase::CDllCall<RebootCall> const reboot(m_library, "PendrelTestRebootType");
        return reboot.GetFunction()(m_taskId.c_str());
    } catch (VtBase::CVtError const&) {
        return 1;
    }
}

unsigned CPendrelJob::GetOperationNameId()
{
    switch (m_type) {
    case 1: return 207;
    case 3: return 208;
    case 2: return 209;
    case 4: return 210;
    case 6: return 211;
    case 100: return 212;
    default: return 0;
    }
}

void CPendrelJob::ReportErrors(std::uint32_t, bool*) {}

CTestInstallJob::CTestInstallJob(std::shared_ptr<CInstallContext> context, IMsgWriter* sink, std::wstring library,
                                 std::wstring taskId)
    : CPendrelJob(std::move(context), 1, sink, std::move(library), std::move(taskId))
{
}

// A failed installation reports through the context's sink as the installer
// does: the same error more than once, and a critical one of its own.
void CTestInstallJob::ReportErrors(std::uint32_t code, bool* errorReported)
{
    if (code != kFatal || m_msgWriter == nullptr)
        return;
    *errorReported = true;
    m_msgWriter->Msg(CErrorMsg(L"Fatal error during installation.", kFatal, 0));
    m_msgWriter->Msg(CErrorMsg(L"Fatal error during installation.", kFatal, 0));
    m_msgWriter->Msg(CCriticalErrorMsg(L"Catastrophic failure <&>", kUnexpected, 0));
}

CTestRepairJob::CTestRepairJob(std::shared_ptr<CInstallContext> context, std::wstring library, std::wstring taskId)
    : CPendrelJob(std::move(context), 2, nullptr, std::move(library), std::move(taskId))
{
}

CTestUninstallJob::CTestUninstallJob(std::shared_ptr<CInstallContext> context, std::wstring library,
                                     std::wstring taskId)
    : CPendrelJob(std::move(context), 3, nullptr, std::move(library), std::move(taskId))
{
}

CTestUpgradeJob::CTestUpgradeJob(std::shared_ptr<CInstallContext> context, std::wstring library, std::wstring taskId)
    : CPendrelJob(std::move(context), 4, nullptr, std::move(library), std::move(taskId))
{
}

void CTestUpgradeJob::Cancel()
{
    CInstallerJob::Cancel();
    try {
        VtBase::CDllCall<CancelCall> const cancel(m_library, "PendrelTestCancel");
        cancel.GetFunction()(m_taskId.c_str());
    } catch (VtBase::CVtError const&) {
        // Nothing to cancel without the library.
    }
}

CTestManageComponentJob::CTestManageComponentJob(std::shared_ptr<CInstallContext> context, std::wstring library,
                                                 std::wstring taskId)
    : CPendrelJob(std::move(context), 5, nullptr, std::move(library), std::move(taskId))
{
}

CTestPatchesJob::CTestPatchesJob(std::shared_ptr<CInstallContext> context, std::int32_t type, std::wstring library,
                                 std::wstring taskId)
    : CPendrelJob(std::move(context), type, nullptr, std::move(library), std::move(taskId))
{
}

CTestIsInstalledJob::CTestIsInstalledJob(std::shared_ptr<CInstallContext> context, std::wstring library,
                                         std::wstring taskId)
    : CPendrelJob(std::move(context), 103, nullptr, std::move(library), std::move(taskId))
{
}

CTestListPatchesJob::CTestListPatchesJob(std::shared_ptr<CInstallContext> context, std::wstring library,
                                         std::wstring taskId)
    : CPendrelJob(std::move(context), 104, nullptr, std::move(library), std::move(taskId))
{
}

void RegisterTestJobs(CService& service, std::wstring const& library)
{
    using Context = std::shared_ptr<CInstallContext>;
    service.RegisterJob(1, [library](Context context, CCommonInstallTask& task, IMsgWriter* sink) {
        return std::make_shared<CTestInstallJob>(std::move(context), sink, library, task.GetId());
    });
    service.RegisterJob(2, [library](Context context, CCommonInstallTask& task, IMsgWriter*) {
        return std::make_shared<CTestRepairJob>(std::move(context), library, task.GetId());
    });
    service.RegisterJob(3, [library](Context context, CCommonInstallTask& task, IMsgWriter*) {
        return std::make_shared<CTestUninstallJob>(std::move(context), library, task.GetId());
    });
    service.RegisterJob(4, [library](Context context, CCommonInstallTask& task, IMsgWriter*) {
        return std::make_shared<CTestUpgradeJob>(std::move(context), library, task.GetId());
    });
    service.RegisterJob(5, [library](Context context, CCommonInstallTask& task, IMsgWriter*) {
        return std::make_shared<CTestManageComponentJob>(std::move(context), library, task.GetId());
    });
    for (int type : {6, 100})
        service.RegisterJob(type, [library, type](Context context, CCommonInstallTask& task, IMsgWriter*) {
            return std::make_shared<CTestPatchesJob>(std::move(context), type, library, task.GetId());
        });
    service.RegisterJob(103, [library](Context context, CCommonInstallTask& task, IMsgWriter*) {
        return std::make_shared<CTestIsInstalledJob>(std::move(context), library, task.GetId());
    });
    service.RegisterJob(104, [library](Context context, CCommonInstallTask& task, IMsgWriter*) {
        return std::make_shared<CTestListPatchesJob>(std::move(context), library, task.GetId());
    });
}

} // namespace Tovrin::TestJobs
