#include "tovrin/component_jobs.h"

#include <exception>
#include <functional>
#include <utility>

#include "ko/vt_trace.h"
#include "pendrel_library.h"
#include "platform/catch_all.h"
#include "platform/format.h"
#include "vtbase/dll_call.h"
#include "vtbase/error_text.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_trace.h"
#include "vtinstalllib/scm_handle.h"
#include "vtinstalllib/system_utils.h"
#include "vtinstalllib/versions.h"

namespace Tovrin {

namespace {

constexpr wchar_t kComponentProduct[] = L"Vantorel";
constexpr DWORD kHardModeMessage = 501;
constexpr DWORD kRestartPending = 1626;

// The frame of the three tasks: the structured-exception scope and COM for
// the worker thread, the context's language for the thread, and the outcome
// in the promise exactly once. An error's code becomes the job's own.
void ComponentTask(CFuncTraceContext& trace, wchar_t const* function, wchar_t const* unknownLine,
                   std::promise<std::uint32_t>& result, CInstallContext& context, std::atomic<DWORD>& code,
                   std::function<std::uint32_t()> const& work)
{
    VtBase::CSehCatcher const seh;
    CComInitGuard const com;
    try {
        std::wstring const locale = context.GetLocale();
        trace.Trace(VtBase::TraceInformation, L"%s", locale.c_str());
        SetLocale(locale.c_str());
        std::uint32_t const answer = work();
        result.set_value(answer);
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        code = error.Code();
        result.set_exception(std::current_exception());
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceError, L"%s", unknownLine);
        code = kUnexpectedJobError;
        result.set_exception(UnexpectedJobError(function, __LINE__));
    }
}

} // namespace

CManageComponentJob::CManageComponentJob(std::shared_ptr<CInstallContext> context, std::int32_t component,
                                         DWORD options, bool install, bool force)
    : CInstallerJob(std::move(context), 5, nullptr),
      m_component(component),
      m_options(options),
      m_install(install),
      m_force(force)
{
}

void CManageComponentJob::Prepare()
{
    CFuncTraceContext trace(L"CManageComponentJob::Prepare", L"" __FILE__, __LINE__);
    try {
        if (TeUtils::TeHardMode()) {
            CVtInstError error(L"" __FILE__, __LINE__, L"CManageComponentJob::Prepare", kHardModeMessage,
                               {kComponentProduct});
            error.SetValue(L"Description", platform::FormatW(JobText(kHardModeMessage).c_str(), kComponentProduct));
            throw error;
        }
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        m_code = error.Code();
        m_text = error.Description();
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceError, L"%s", L"Unknown error");
        m_code = kUnexpectedJobError;
        m_text = VtBase::CErrorText(kUnexpectedJobError).Text();
    }
}

void CManageComponentJob::Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
                               bool*)
{
    CFuncTraceContext trace(L"CManageComponentJob::Task", L"" __FILE__, __LINE__);
    ComponentTask(trace, L"CManageComponentJob::Task", L"Unknown error in CInstallComponentJob::Task", result,
                  *context, m_code, [&]() -> std::uint32_t {
                      VtBase::CDllCall2<VtInstInstallComponentFunction, VtInstUninstallComponentExFunction> const calls(
                          CachedPendrel(L"CManageComponentJob::Task"), kVtInstInstallComponentExport,
                          kVtInstUninstallComponentExExport);
                      auto const component = static_cast<std::uint32_t>(m_component);
                      unsigned int const code =
                          m_install ? calls.GetFirstFunction()(component, m_text)
                                    : calls.GetSecondFunction()(component, m_options, m_force, m_text);
                      if (code == 0)
                          return 0;
                      // Done; the restart completes it.
                      if (code == kRestartPending)
                          return 1;
                      VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CManageComponentJob::Task");
                  });
}

CIsInstalledJob::CIsInstalledJob(std::shared_ptr<CInstallContext> context, std::int32_t component)
    : CInstallerJob(std::move(context), 103, nullptr), m_component(component)
{
}

void CIsInstalledJob::Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context, bool*)
{
    CFuncTraceContext trace(L"CIsInstalledJob::Task", L"" __FILE__, __LINE__);
    ComponentTask(trace, L"CIsInstalledJob::Task", L"Unknown error in CInstallComponentJob::Task", result, *context,
                  m_code, [&]() -> std::uint32_t {
                      VtBase::CDllCall<VtInstIsInstalledFunction> const call(CachedPendrel(L"CIsInstalledJob::Task"),
                                                                             kVtInstIsInstalledExport);
                      std::int32_t installed = 0;
                      unsigned int const code =
                          call.GetFunction()(static_cast<std::uint32_t>(m_component), &installed, m_text);
                      if (code != 0)
                          VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CIsInstalledJob::Task");
                      // Anything but 1 from the library reads as not installed.
                      return installed == 1 ? 1u : 0u;
                  });
}

CGetListPatchesJob::CGetListPatchesJob(std::shared_ptr<CInstallContext> context)
    : CInstallerJob(std::move(context), 104, nullptr)
{
}

void CGetListPatchesJob::Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
                              bool* errorReported)
{
    CFuncTraceContext trace(L"CGetListPatchesJob::Task", L"" __FILE__, __LINE__);
    ComponentTask(trace, L"CGetListPatchesJob::Task", L"Unknown error", result, *context, m_code,
                  [&]() -> std::uint32_t {
                      *errorReported = true;
                      VtBase::CDllCall<VtGetPatchesListFunction> const call(
                          CachedPendrel(L"CGetListPatchesJob::Task"), kVtGetPatchesListExport);
                      m_code = call.GetFunction()(m_text);
                      trace.Trace(VtBase::TraceInformation, L"VtGetPatchesList: %d (%s)",
                                  static_cast<int>(m_code.load()), m_text.c_str());
                      return m_code;
                  });
}

} // namespace Tovrin
