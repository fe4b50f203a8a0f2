// The service object: its status towards the service manager, the control
// handler with the delayed stop, stop and shutdown, the pre-shutdown order,
// the removal of the registration and the terminate handler.
#include "tovrin/service.h"

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <utility>

#include "platform/access_rights.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/exception_pointers.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/large_integer.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"
#include "tovrin/installer_job.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/mini_dump.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"

namespace Tovrin {

namespace {

std::atomic<CService*> g_instance{nullptr};

bool EqualNoCase(std::wstring const& a, std::wstring const& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
           });
}

// Pause and continue are not accepted, so the platform does not name them.
constexpr DWORD kControlPause = 2;
constexpr DWORD kControlContinue = 3;

DWORD DelayedStopMain(void* parameter) { return static_cast<CService*>(parameter)->DelayedStopReporter(); }

} // namespace

// ----- status

CServiceStatus::CServiceStatus()
{
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = 0;
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
    m_status.dwWin32ExitCode = 0;
    m_status.dwServiceSpecificExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
}

void CServiceStatus::ReportToScm(DWORD state)
{
    VtBase::CScopeLine scope(L"CServiceStatus::ReportToScm");
    // The control handler and the delayed-stop reporter report at once.
    std::lock_guard const guard(m_lock);
    scope.Params() << L"Status " << state << L" Control " << m_status.dwControlsAccepted;
    m_status.dwCurrentState = state;
    m_reports.push_back(m_status);
    if (m_reports.size() > kMaxReports)
        m_reports.pop_front();
    SERVICE_STATUS record = m_status;
    if (!SetServiceStatus(m_handle, &record)) {
        if (VtBase::CVtTrace* trace = VtBase::ModuleTrace())
            trace->Trace(VtBase::TraceWarning, L"%d", static_cast<int>(GetLastError()));
    }
}

void CServiceStatus::SetHandle(SERVICE_STATUS_HANDLE handle)
{
    std::lock_guard const guard(m_lock);
    m_handle = handle;
}

SERVICE_STATUS_HANDLE CServiceStatus::Handle() const
{
    std::lock_guard const guard(m_lock);
    return m_handle;
}

void CServiceStatus::SetCheckPoint(DWORD checkPoint)
{
    std::lock_guard const guard(m_lock);
    m_status.dwCheckPoint = checkPoint;
}

void CServiceStatus::SetWaitHint(DWORD waitHint)
{
    std::lock_guard const guard(m_lock);
    m_status.dwWaitHint = waitHint;
}

DWORD CServiceStatus::CurrentState() const
{
    std::lock_guard const guard(m_lock);
    return m_status.dwCurrentState;
}

SERVICE_STATUS CServiceStatus::Record() const
{
    std::lock_guard const guard(m_lock);
    return m_status;
}

std::vector<SERVICE_STATUS> CServiceStatus::Reports() const
{
    std::lock_guard const guard(m_lock);
    return std::vector<SERVICE_STATUS>(m_reports.begin(), m_reports.end());
}

// ----- the object

CService::CService() : m_locale(L"en-US"), m_serviceName(kServiceName)
{
    g_instance.store(this);
}

CService::~CService()
{
    CService* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
    // The reporter reads this object; it ends on the stopped event.
    if (m_delayedStopThread.IsValid()) {
        m_stoppedEvent.Set();
        WaitForSingleObject(m_delayedStopThread.GetHandle(), INFINITE);
    }
}

CService* CService::Instance() { return g_instance.load(); }

DWORD CService::HandlerExEntry(DWORD control, DWORD eventType, void* eventData, void* context)
{
    CService* const service = g_instance.load();
    if (!service)
        return 0;
    return service->HandlerEx(control, eventType, eventData, context);
}

DWORD CService::SignalEvent(VtBase::CWin32Event& event)
{
    event.Set();
    return 0;
}

void CService::OnPause() {}

void CService::OnContinue() {}

std::wstring CService::GetServiceName() const
{
    std::lock_guard const guard(m_fieldsLock);
    return m_serviceName;
}

void CService::SetServiceName(std::wstring name)
{
    std::lock_guard const guard(m_fieldsLock);
    m_serviceName = std::move(name);
}

std::wstring CService::GetLocale() const
{
    std::lock_guard const guard(m_fieldsLock);
    return m_locale;
}

void CService::SetLocale(std::wstring locale)
{
    std::lock_guard const guard(m_fieldsLock);
    m_locale = std::move(locale);
}

void CService::SetCurrentJob(std::shared_ptr<CInstallerJob> job)
{
    std::lock_guard const guard(m_jobLock);
    m_currentJob = std::move(job);
}

std::shared_ptr<CInstallerJob> CService::CurrentJob() const
{
    std::lock_guard const guard(m_jobLock);
    return m_currentJob;
}

void CService::RegisterJob(int type, JobCreator creator)
{
    std::lock_guard const guard(m_fieldsLock);
    m_jobCreators[type] = std::move(creator);
}

// ----- results

void CService::AddResult(std::wstring const& id, std::wstring xml)
{
    CFuncTraceContext trace(L"CService::AddResult", L"" __FILE__, __LINE__);
    // The pipe's answer counts its units in one u16 with the count and the
    // terminator among them.
    std::size_t const units = platform::ToUtf16(xml).size();
    if (units >= kMaxResultUnits) {
        trace.Trace(VtBase::TraceWarning, L"Result of task %s cut from %d units", id.c_str(), static_cast<int>(units));
        std::u16string text = platform::ToUtf16(xml);
        text.resize(kMaxResultUnits - 1);
        // Never split a surrogate pair.
        if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF)
            text.pop_back();
        xml = platform::FromUtf16(text);
    }
    std::lock_guard const guard(m_resultsLock);
    auto const stale = std::find_if(m_results.begin(), m_results.end(),
                                    [&](TaskResultEntry const& entry) { return EqualNoCase(entry.id, id); });
    if (stale != m_results.end())
        m_results.erase(stale);
    m_results.push_back({id, std::move(xml)});
    while (m_results.size() > kMaxResults)
        m_results.pop_front();
}

std::vector<TaskResultEntry> CService::Results() const
{
    std::lock_guard const guard(m_resultsLock);
    return std::vector<TaskResultEntry>(m_results.begin(), m_results.end());
}

bool CService::FindResult(std::wstring const& id, std::wstring& xml) const
{
    std::lock_guard const guard(m_resultsLock);
    for (TaskResultEntry const& entry : m_results) {
        if (EqualNoCase(entry.id, id)) {
            xml = entry.xml;
            return true;
        }
    }
    return false;
}

// ----- controls

DWORD CService::HandlerEx(DWORD control, DWORD, void*, void*)
{
    CFuncTraceContext trace(L"CService::HandlerEx", L"" __FILE__, __LINE__);
    switch (control) {
    case SERVICE_CONTROL_STOP: OnStop(); break;
    case kControlPause:
        OnPause();
        m_status.ReportToScm(SERVICE_PAUSED);
        break;
    case kControlContinue:
        OnContinue();
        m_status.ReportToScm(SERVICE_RUNNING);
        break;
    case SERVICE_CONTROL_INTERROGATE:
        trace.Trace(VtBase::TraceInformation, L"CService::HandlerEx:SERVICE_CONTROL_INTERROGATE");
        m_status.ReportToScm(m_status.CurrentState());
        break;
    case SERVICE_CONTROL_SHUTDOWN: OnShutdown(); break;
    case SERVICE_CONTROL_PRESHUTDOWN: Preshutdown(trace); break;
    default: break;
    }
    return 0;
}

void CService::Preshutdown(CFuncTraceContext& trace)
{
    trace.Trace(VtBase::TraceInformation, L"CService::HandlerEx:SERVICE_CONTROL_PRESHUTDOWN");
    m_preshutdown.exchange(true);
    bool cancelled = false;
    if (std::shared_ptr<CInstallerJob> const job = CurrentJob(); job && job->CanCancel()) {
        job->Cancel();
        for (unsigned pass = 0; pass < m_cancelWaitPasses && CurrentJob(); ++pass)
            Sleep(m_cancelWaitPass);
        cancelled = true;
    }
    if (std::shared_ptr<CInstallerJob> const job = CurrentJob())
        job->OnShutdown();
    if (m_installerReadyEvent.Wait(5) == WAIT_OBJECT_0) {
        OnShutdown();
        return;
    }
    trace.Trace(VtBase::TraceInformation, L"%s", L"Installation task is running. Shutdown will be delayed.");
    if (!cancelled)
        InternalDisplayWinlogonMessage(WinlogonMessage{});
    // One reporter at a time: the one already running goes on reporting.
    if (m_delayedStopThread.IsValid() && WaitForSingleObject(m_delayedStopThread.GetHandle(), 0) == WAIT_TIMEOUT)
        return;
    HANDLE const thread = CreateThread(nullptr, 0, &DelayedStopMain, this, 0, nullptr);
    if (!thread) {
        trace.Trace(VtBase::TraceWarning, L"%d", static_cast<int>(GetLastError()));
        return;
    }
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        m_delayedStopThread.Attach(duplicate);
    CloseHandle(thread);
}

DWORD CService::DelayedStopReporter()
{
    CFuncTraceContext trace(L"CService::DelayedStopReporter", L"" __FILE__, __LINE__);
    DWORD checkPoint = 0;
    for (;;) {
        m_status.SetCheckPoint(++checkPoint);
        m_status.SetWaitHint(kStopPendingWaitHint);
        m_status.ReportToScm(SERVICE_STOP_PENDING);
        if (m_stoppedEvent.Wait(m_stopPendingInterval) == WAIT_OBJECT_0)
            return 0;
        if (!CurrentTask())
            return 1;
    }
}

void CService::OnStop()
{
    VtBase::CScopeLine const scope(L"CService::OnStop");
    if (std::shared_ptr<CInstallerJob> const job = CurrentJob(); job && job->CanCancel())
        job->Cancel();
    if (m_stop.exchange(true)) {
        // Long past: a wait for a deferred restart ends at once.
        LARGE_INTEGER due{};
        due.QuadPart = 1000;
        SetWaitableTimer(m_rebootTimer.GetHandle(), &due, 0, nullptr, nullptr, FALSE);
        return;
    }
    WakeStatusPipe();
}

void CService::OnShutdown()
{
    VtBase::CScopeLine const scope(L"CService::OnShutdown");
    m_status.ReportToScm(SERVICE_STOP_PENDING);
    OnStop();
}

DWORD CService::Remove()
{
    VtBase::CScopeLine scope(L"CService::Remove");
    std::wstring const name = GetServiceName();
    scope.Params() << name;
    SC_HANDLE const manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        DWORD const error = GetLastError();
        scope.Params() << L" " << error;
        return error;
    }
    DWORD result = 0;
    SC_HANDLE const service = OpenServiceW(manager, name.c_str(), DELETE);
    if (!service) {
        result = GetLastError();
    } else {
        if (!DeleteService(service))
            result = GetLastError();
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    if (result != 0)
        scope.Params() << L" " << result;
    return result;
}

// ----- pre-shutdown order

CFirstPreshutdownOrder::CFirstPreshutdownOrder(std::wstring const& serviceName)
{
    CFuncTraceContext trace(L"CFirstPreshutdownOrder::CFirstPreshutdownOrder", L"" __FILE__, __LINE__);
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, 0x2001F, &key);
    if (status != ERROR_SUCCESS)
        VtBase::ThrowError(static_cast<DWORD>(HRESULT_FROM_WIN32(static_cast<DWORD>(status))), L"" __FILE__, __LINE__,
                           L"CFirstPreshutdownOrder::CFirstPreshutdownOrder");
    struct KeyCloser {
        HKEY key;
        ~KeyCloser() { RegCloseKey(key); }
    } const closer{key};

    std::vector<std::wstring> names;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, L"PreshutdownOrder", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ && size > 0) {
        std::vector<std::uint8_t> bytes(size);
        if (RegQueryValueExW(key, L"PreshutdownOrder", nullptr, &type, bytes.data(), &size) == ERROR_SUCCESS) {
            std::wstring const text = platform::FromUtf16LeBytes(bytes.data(), size & ~static_cast<DWORD>(1));
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = text.find(L'\0', at);
                if (end == std::wstring::npos)
                    end = text.size();
                if (end == at)
                    break;
                names.push_back(text.substr(at, end - at));
                at = end + 1;
            }
        }
    }
    auto const found = std::find_if(names.begin(), names.end(),
                                    [&](std::wstring const& name) { return EqualNoCase(name, serviceName); });
    if (found == names.begin() && found != names.end())
        return;
    if (found != names.end())
        names.erase(found);
    names.insert(names.begin(), serviceName);
    std::wstring text;
    for (std::wstring const& name : names) {
        text += name;
        text.push_back(L'\0');
    }
    text.push_back(L'\0');
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(text);
    status = RegSetValueExW(key, L"PreshutdownOrder", 0, REG_MULTI_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    if (status != ERROR_SUCCESS)
        VtBase::ThrowError(static_cast<DWORD>(HRESULT_FROM_WIN32(static_cast<DWORD>(status))), L"" __FILE__, __LINE__,
                           L"CFirstPreshutdownOrder::CFirstPreshutdownOrder");
}

// ----- scoped event

CScopedEvent::CScopedEvent(VtBase::CWin32Event& event) : m_event(event)
{
    CFuncTraceContext const trace(L"CScopedEvent::CScopedEvent", L"" __FILE__, __LINE__);
    m_event.Reset();
}

CScopedEvent::~CScopedEvent()
{
    CFuncTraceContext const trace(L"CScopedEvent::~CScopedEvent", L"" __FILE__, __LINE__);
    m_event.Set();
}

// ----- termination

void TerminateHandler()
{
    CFuncTraceContext trace(L"TerminateHandler", L"" __FILE__, __LINE__);
    static CONTEXT context;
    RtlCaptureContext(&context);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0x8000FFFF;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = __builtin_return_address(0);
    EXCEPTION_POINTERS pointers{&record, &context};
    std::wstring const dump = VtBase::WriteMiniDump(&pointers);
    trace.Trace(VtBase::TraceWarning, L"Dump: %ls", dump.c_str());
    std::abort();
}

} // namespace Tovrin
