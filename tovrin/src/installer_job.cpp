#include "tovrin/installer_job.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "ko/vt_trace.h"
#include "platform/catch_all.h"
#include "platform/com.h"
#include "platform/crt_locale.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/max_path.h"
#include "platform/module_texts.h"
#include "platform/registry.h"
#include "platform/string_resource.h"
#include "platform/system_folders.h"
#include "platform/systime.h"
#include "platform/threads.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"
#include "platform/wts_session.h"
#include "vtbase/error_text.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/os_version.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/response_file.h"
#include "vtinstalllib/restore_point.h"
#include "vtinstalllib/system_utils.h"
#include "vtinstalllib/tray_module.h"
#include "vtinstalllib/user_registry.h"
#include "vtinstalllib/versions.h"

namespace Tovrin {

namespace {

constexpr LANGID kJobEnglish = 0x0409;
constexpr LANGID kJobRussian = 0x0419;
constexpr LANGID kJobSpanish = 0x0C0A;

constexpr wchar_t kProduct[] = L"Vantorel";
constexpr DWORD kUnexpected = 0x8000FFFF;
constexpr std::uint32_t kInstallDirValue = 0;
constexpr std::uint32_t kRebootTimeoutValue = 20;

// The job's own texts; the operation words 207 to 212 are the relay's.
constexpr platform::ModuleText kJobTexts[] = {
    {kJobEnglish, 204, L"Restore point %s."},
    {kJobEnglish, 205, L"Create restore point"},
    {kJobEnglish, 213, L"%s %s %s successfully."},
    {kJobEnglish, 214, L"%s %s %s with error. Please contact the administrator."},
    {kJobEnglish, 215, L"has finished"},
    {kJobEnglish, 216, L"has finished"},
    {kJobEnglish, 501,
     L"To modify or uninstall %s, its components or patches, you must switch Viruriv Uzavedezuzu to \u201Csoft\u201D "
     L"operation mode."},
    {kJobEnglish, 506, L"The following Windows updates are required to install/update Vantorel:\r\n%s"},
    {kJobRussian, 204, L"Точка восстановления %s."},
    {kJobRussian, 205, L"Создание точки восстановления"},
    {kJobRussian, 213, L"%s %s %s успешно."},
    {kJobRussian, 214, L"%s %s %s с ошибкой. Обратитесь к администратору."},
    {kJobRussian, 215, L"завершено"},
    {kJobRussian, 216, L"завершена"},
    {kJobRussian, 501,
     L"Чтобы изменить или удалить %s, его компоненты или пакеты исправлений, переведите Viruriv Uzavedezuzu в "
     L"\u00ABмягкий\u00BB режим работы."},
    {kJobRussian, 506, L"Для установки или обновления Vantorel требуются следующие обновления Windows:\r\n%s"},
    {kJobSpanish, 204, L"Punto de restauración %s."},
    {kJobSpanish, 205, L"Crear punto de restauración"},
    {kJobSpanish, 213, L"%s %s %s correctamente."},
    {kJobSpanish, 214, L"%s %s %s con errores. Póngase en contacto con el administrador."},
    {kJobSpanish, 215, L"ha finalizado"},
    {kJobSpanish, 216, L"ha finalizado"},
    {kJobSpanish, 501,
     L"Para modificar o desinstalar %s, sus componentes o revisiones, cambie Viruriv Uzavedezuzu al modo de "
     L"funcionamiento \u201Csuave\u201D."},
    {kJobSpanish, 506, L"Para instalar o actualizar Vantorel se requieren las siguientes actualizaciones de Windows:\r\n%s"},
};

platform::ModuleTextRegistration const g_jobTexts(platform::TextTable::Strings, kJobTexts);

// The decimal value of a response-file text; anything else is 0.
std::int32_t ParseTimeout(std::wstring const& text)
{
    if (text.empty())
        return 0;
    return VtInstallLib::ParseDecimal(text);
}

constexpr wchar_t kTraceMask[] = L"********";

std::wstring UpperFirst(std::wstring text)
{
    if (!text.empty()) {
        _locale_t const russian = _create_locale(CRT_LC_ALL, "Russian_Russia");
        text[0] = static_cast<wchar_t>(_towupper_l(static_cast<wint_t>(text[0]), russian));
        _free_locale(russian);
    }
    return text;
}

// The error with the job's own text for its number.
[[noreturn]] void ThrowJobError(wchar_t const* function, int line, DWORD message, std::wstring const& insert)
{
    CVtInstError error(L"" __FILE__, line, function, message, {insert});
    error.SetValue(L"Description", platform::FormatW(JobText(message).c_str(), insert.c_str()));
    throw error;
}

struct ComScope {
    ComScope() : ok(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ComScope()
    {
        if (ok)
            CoUninitialize();
    }
    ComScope(ComScope const&) = delete;
    ComScope& operator=(ComScope const&) = delete;
    bool ok;
};

wchar_t const* EventText(DWORD event)
{
    switch (event) {
    case 1: return L"WTS_CONSOLE_CONNECT:%d";
    case 2: return L"WTS_CONSOLE_DISCONNECT:%d";
    case 3: return L"WTS_REMOTE_CONNECT:%d";
    case 4: return L"WTS_REMOTE_DISCONNECT:%d";
    case 5: return L"WTS_SESSION_LOGON:%d";
    case 6: return L"WTS_SESSION_LOGOFF:%d";
    case 7: return L"WTS_SESSION_LOCK:%d";
    case 8: return L"WTS_SESSION_UNLOCK:%d";
    case 9: return L"WTS_SESSION_REMOTE_CONTROL:%d";
    case 10: return L"WTS_SESSION_CREATE:%d";
    case 11: return L"WTS_SESSION_TERMINATE:%d";
    default: return nullptr;
    }
}

struct NotifyStart {
    std::atomic<bool>* run;
    ISessionNotifyReceiver* receiver;
};

DWORD NotificationMain(void* parameter)
{
    std::unique_ptr<NotifyStart> const start(static_cast<NotifyStart*>(parameter));
    _NotificationThread(*start->run, start->receiver);
    return 0;
}

} // namespace

std::wstring JobText(unsigned id)
{
    wchar_t const* text = nullptr;
    int const length = LoadStringW(g_jobTexts.Module(), id, reinterpret_cast<wchar_t*>(&text), 0);
    return length > 0 && text != nullptr ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}

double LocalNow()
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    double date = 0;
    SystemTimeToVariantTime(&now, &date);
    return date;
}

std::int64_t CRebootOptions::DueTime() const
{
    if (!m_time.valid)
        return -20000000;
    long long seconds = std::llround((m_time.date - LocalNow()) * 86400.0);
    if (seconds < 0)
        seconds = 0;
    return -seconds * 10000000;
}

void CRebootOptions::SetRebootTimer(HANDLE timer) const
{
    if (m_type == 1)
        return;
    LARGE_INTEGER due{};
    due.QuadPart = DueTime();
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
        VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"CRebootOptions::SetRebootTimer");
}

CInstallerJob::CInstallerJob(std::shared_ptr<CInstallContext> context, std::int32_t type, IMsgWriter* msgWriter)
    : m_msgWriter(msgWriter), m_context(std::move(context)), m_type(type)
{
}

CInstallerJob::~CInstallerJob()
{
    // The notification thread calls back into this object.
    m_notifyRun = false;
    if (m_notifyThread != INVALID_HANDLE_VALUE) {
        WaitForSingleObject(m_notifyThread, INFINITE);
        CloseHandle(m_notifyThread);
    }
}

bool CInstallerJob::HasTray() const
{
    std::lock_guard lock(m_trayLock);
    return m_tray != nullptr;
}

CInstallTaskResult CInstallerJob::Execute()
{
    CFuncTraceContext trace(L"CInstallerJob::Execute", L"" __FILE__, __LINE__);
    ComScope const com;
    try {
        Prepare();
        Run();
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", Traceable(error.GetDump()).c_str());
        m_code = error.Code();
        if (m_text.empty())
            m_text = error.Description();
        if (error.Code() == 753 || error.Code() == 1604)
            throw;
    } VELIX_CATCH_ALL {
        m_code = kUnexpected;
        m_text = VtBase::CErrorText(kUnexpected).Text();
    }
    Finalize();

    std::wstring xml;
    GetResultAsXml(xml);
    if (!xml.empty())
        return CInstallTaskResult(xml);
    CInstallTaskResult result;
    result.code = static_cast<std::int32_t>(IsSucceeded(m_code) ? 0 : m_code.load());
    result.description = m_text;
    return result;
}

std::wstring CInstallerJob::Traceable(std::wstring text)
{
    if (text.empty() || !m_context)
        return text;
    try {
        std::shared_ptr<VtInstall::IResponseFile> const file = m_context->GetResponseFile();
        if (!file)
            return text;
        for (auto const& [section, keys] : VtInstall::AllSections(*file)) {
            for (auto const& [key, value] : keys) {
                if (value.empty() || (key != L"password" && key != L"SsepUninstPwd"))
                    continue;
                for (std::size_t at = text.find(value); at != std::wstring::npos;
                     at = text.find(value, at + std::size(kTraceMask) - 1))
                    text.replace(at, value.size(), kTraceMask);
            }
        }
        return text;
    } VELIX_CATCH_ALL {
        // Callers trace from their error handlers: nothing may leave here,
        // and a text that could not be looked at is not shown.
        return kTraceMask;
    }
}

void CInstallerJob::Prepare()
{
    CFuncTraceContext trace(L"CInstallerJob::Prepare", L"" __FILE__, __LINE__);
    m_state = 0;
    try {
        if (RefuseInTeHardMode() && TeUtils::TeHardMode())
            ThrowJobError(L"CInstallerJob::Prepare", __LINE__, 501, kProduct);
        if (!m_interactive) {
            HMODULE const module = m_trayResource ? m_trayResource : GetModuleHandleW(nullptr);
            auto tray = std::make_unique<CTrayModule>(module, 107, m_type);
            std::wstring locale = m_context->GetLocale();
            tray->SetLocale(locale);
            std::lock_guard lock(m_trayLock);
            m_tray = std::move(tray);
            m_trayLocale = std::move(locale);
        }
        m_finished = false;
        m_notifyRun = NeedSessionNotify();
        m_rebootTimeout = ParseTimeout(m_context->GetResponseFile()->GetWellKnownValue(kRebootTimeoutValue));
        if (m_rebootTimeout == 0)
            m_rebootTimeout = GetDefaultRebootTimeout();
        CalculateLogoffTime();
        ExtractAndRunTrayModule(static_cast<DWORD>(-1));
        if (NeedSessionNotify()) {
            auto* start = new NotifyStart{&m_notifyRun, this};
            HANDLE const thread = CreateThread(nullptr, 0, &NotificationMain, start, 0, nullptr);
            if (thread == nullptr) {
                delete start;
                VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"CInstallerJob::Prepare");
            }
            m_notifyThread = thread;
        }
        if (NeedRestorePoint())
            CreateRestorePoint();
    } catch (CVtInstError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", Traceable(error.GetDump()).c_str());
        m_code = error.Code();
        m_text = error.Description();
    }
}

void CInstallerJob::Run()
{
    CFuncTraceContext trace(L"CInstallerJob::Run", L"" __FILE__, __LINE__);
    VtBase::CScopeExit const tray([this] { ExtractAndRunTrayModule(static_cast<DWORD>(-1)); });
    bool errorReported = false;
    m_state = 1;
    if (!IsSucceeded(m_code)) {
        trace.Trace(VtBase::TraceInformation, L"Can't recover after errors.");
        return;
    }
    try {
        m_notifyRun = NeedSessionNotify();
        std::promise<std::uint32_t> promise;
        std::future<std::uint32_t> result = promise.get_future();
        std::exception_ptr escaped;
        std::thread worker([&, promise = std::move(promise)]() mutable {
            try {
                Task(std::move(promise), m_context, &errorReported);
            } VELIX_CATCH_ALL {
                escaped = std::current_exception();
            }
        });
        worker.join();
        CalculateLogoffTime();
        if (escaped)
            std::rethrow_exception(escaped);
        m_code = result.get();
        m_finished = true;
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", Traceable(error.GetDump()).c_str());
        m_code = error.Code();
        if (!errorReported && m_msgWriter)
            m_msgWriter->Msg(CCriticalErrorMsg(m_text.empty() ? error.Description() : m_text, error.Code(), 0));
        throw;
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceInformation, L"unknown error");
        m_code = kUnexpected;
        throw;
    }
}

void CInstallerJob::Finalize()
{
    CFuncTraceContext trace(L"CInstallerJob::Finalize", L"" __FILE__, __LINE__);
    m_state = 2;
    m_notifyRun = false;
    if (m_notifyThread != INVALID_HANDLE_VALUE)
        WaitForSingleObject(m_notifyThread, 30000);
    if (IsSaveIconInfo())
        SaveInfoForVtIcon();
}

void CInstallerJob::Notify(DWORD event, DWORD sessionId)
{
    CFuncTraceContext trace(L"CInstallerJob::Notify", L"" __FILE__, __LINE__);
    wchar_t const* const text = EventText(event);
    if (text == nullptr)
        return;
    trace.Trace(VtBase::TraceInformation, text, static_cast<int>(sessionId));
    if (event != WTS_SESSION_LOGON)
        return;
    if (NeedLogoffNewSessions()) {
        if (!WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, sessionId, TRUE))
            trace.Trace(VtBase::TraceWarning, L"Logoff failed: %d", static_cast<int>(GetLastError()));
        return;
    }
    Sleep(m_logonTrayDelay);
    ExtractAndRunTrayModule(sessionId);
}

void CInstallerJob::Cancel()
{
    VtBase::CScopeLine const line(L"CInstallerJob::Cancel");
}

void CInstallerJob::AppendClientSetupFolder(std::wstring& path)
{
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    path += L"\\setup\\client\\x64";
}

void CInstallerJob::CreateRestorePoint()
{
    if (m_msgWriter)
        m_msgWriter->Msg(CInfoMsg(JobText(205), 0));
    CRestorePoint point(platform::FormatW(JobText(204).c_str(), L"Brelmont"));
    wchar_t windows[MAX_PATH] = {};
    GetWindowsDirectoryW(windows, MAX_PATH);
    wchar_t const system = windows[0];
    point.EnableOnDrive(system);
    std::wstring folder = m_context->GetResponseFile()->GetWellKnownValue(kInstallDirValue);
    if (folder.empty())
        folder = GetInstallDir();
    // Compared exactly: a lower-case letter of the same drive counts as another.
    if (!folder.empty() && folder[0] != system)
        point.EnableOnDrive(folder[0]);
    point.Create();
}

void CInstallerJob::CalculateLogoffTime()
{
    if (m_rebootTimeout == 0) {
        std::lock_guard lock(m_timeLock);
        m_logoffTime = CJobTime{};
        return;
    }
    CJobTime const time{LocalNow() + m_rebootTimeout / 1440.0, true};
    {
        std::lock_guard lock(m_timeLock);
        m_logoffTime = time;
    }
    SYSTEMTIME at{};
    VariantTimeToSystemTime(time.date, &at);
    VtBase::CScopeLine line(L"CInstallerJob::CalculateLogoffTime");
    line.Params() << platform::FormatW(L"Logoff/restart time:%02u:%02u:%02u", at.wHour, at.wMinute, at.wSecond);
}

CJobTime CInstallerJob::GetRebootTime()
{
    std::lock_guard lock(m_timeLock);
    return m_logoffTime;
}

bool CInstallerJob::IsRebootTimeReached()
{
    CJobTime const time = GetRebootTime();
    return time.valid && LocalNow() > time.date;
}

CRebootOptions CInstallerJob::GetRebootOptions()
{
    return CRebootOptions(GetRebooutType(), GetRebootTime());
}

void CInstallerJob::WaitForReboot()
{
    CFuncTraceContext trace(L"CInstallerJob::WaitForReboot", L"" __FILE__, __LINE__);
    DWORD initial = GetInteractiveUsersCount();
    trace.Trace(VtBase::TraceInformation, L"Initial:%d", static_cast<int>(initial));
    bool allGone = false;
    auto const begin = std::chrono::steady_clock::now();
    for (;;) {
        if (m_shutdown) {
            trace.Trace(VtBase::TraceInformation, L"Shutdown Initiated");
            return;
        }
        if (IsRebootTimeReached() || allGone)
            break;
        // Without a time of its own the wait would last as long as nobody
        // logs on and off, and every later task would wait behind it.
        if (!GetRebootTime().valid && std::chrono::steady_clock::now() - begin >=
                                       std::chrono::milliseconds(m_rebootWaitLimit)) {
            trace.Trace(VtBase::TraceInformation, L"Wait limit reached");
            break;
        }
        Sleep(m_rebootWaitPass);
        DWORD const current = GetInteractiveUsersCount();
        trace.Trace(VtBase::TraceInformation, L"Initial:%d, Current:%d", static_cast<int>(initial),
                    static_cast<int>(current));
        allGone = initial > 0 && current == 0;
        initial = current;
    }
    LogoffAll();
    trace.Trace(VtBase::TraceInformation, L"Waiting done");
    RestartOs(0);
}

void CInstallerJob::ExtractAndRunTrayModule(DWORD sessionId)
{
    std::lock_guard lock(m_trayLock);
    if (!m_tray)
        return;
    VtBase::CScopeLine line(L"CInstallerJob::ExtractAndRunTrayModule");
    DWORD const code = m_code;
    line.Params() << L"Post: " << (m_finished ? L"Yes" : L"No") << L" Ret: " << code << L" Session: "
                  << static_cast<int>(sessionId);
    if (code != 0) {
        m_tray->Start();
        return;
    }
    if (m_finished)
        m_tray->SetPost();
    m_tray->SetLocale(m_trayLocale);
    DWORD const timeout = static_cast<DWORD>(m_rebootTimeout);
    if (sessionId == static_cast<DWORD>(-1))
        m_tray->RunInAllSessions(timeout, false);
    else
        m_tray->RunInSession(timeout, false, sessionId);
}

std::wstring CInstallerJob::GetCompletionText()
{
    unsigned const nameId = GetOperationNameId();
    unsigned const finishedId = GetFinishedWordId();
    if (nameId == 0 || finishedId == 0)
        return {};
    std::wstring const format = JobText(m_code == 0 ? 213 : 214);
    return UpperFirst(
        platform::FormatW(format.c_str(), JobText(nameId).c_str(), kProduct, JobText(finishedId).c_str()));
}

void CInstallerJob::SaveInfoForVtIcon()
{
    CFuncTraceContext trace(L"CInstallerJob::SaveInfoForVtIcon", L"" __FILE__, __LINE__);
    std::wstring const text = GetCompletionText();
    DWORD const code = m_code;
    trace.Trace(VtBase::TraceInformation, L"Code: %d Text: %s", static_cast<int>(code), text.c_str());
    DWORD const lastOp = static_cast<DWORD>(m_type);
    CSetUserRegistry users;
    users.ApplyToUsers([&](HKEY root, std::wstring const& prefix) {
        std::wstring const path =
            prefix.empty() ? L"SOFTWARE\\Brelmont\\Vantorel\\Install" : prefix + L"\\SOFTWARE\\Brelmont\\Vantorel\\Install";
        trace.Trace(VtBase::TraceInformation, L"%s", path.c_str());
        HKEY key = nullptr;
        LSTATUS const status =
            RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) {
            trace.Trace(VtBase::TraceWarning, L"RegopenKey:%d", static_cast<int>(status));
            return;
        }
        RegSetValueExW(key, L"LastOp", 0, REG_DWORD, reinterpret_cast<BYTE const*>(&lastOp), sizeof lastOp);
        RegSetValueExW(key, L"Result", 0, REG_DWORD, reinterpret_cast<BYTE const*>(&code), sizeof code);
        std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(text);
        bytes.insert(bytes.end(), {0, 0});
        RegSetValueExW(key, L"Text", 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
        RegCloseKey(key);
    });
}

void CInstallerJob::CheckSHARequirements()
{
    CFuncTraceContext trace(L"CInstallerJob::CheckSHARequirements", L"" __FILE__, __LINE__);
    VtBase::OsVersionInfo info{};
    VtBase::GetOsVersion(info);
    trace.Trace(VtBase::TraceInformation, L"OS:%d", static_cast<int>(info.version));
    bool const older = info.version == VtBase::eOSWindowsServer2008R2 || info.version == VtBase::eOSWindows7;
    if (older && !IsCatalogSha2Supported()) {
        trace.Trace(VtBase::TraceInformation, L"KB3033929 not installed");
        ThrowJobError(L"CInstallerJob::CheckSHARequirements", __LINE__, 506, L"KB3033929");
    }
}

std::unique_ptr<CTaskXMLResult> CInstallerJob::CreateResultPlaceholder()
{
    CFuncTraceContext trace(L"CInstallerJob::CreateResultPlaceholder", L"" __FILE__, __LINE__);
    ComScope const com;
    auto document = std::make_unique<CTaskXMLResult>();
    FillXmlresult(document->Root(), document->Document());
    return document;
}

void CInstallerJob::FillXmlresult(VtInstallLib::CXmlElement& root, VtInstallLib::CXmlDocument&)
{
    VtBase::CScopeLine const line(L"CInstallerJob::FillXmlresult");
    root.SetAttribute(L"code", platform::FormatW(L"%d", static_cast<int>(m_code.load())));
    root.SetAttribute(L"description", m_text);
    root.SetAttribute(L"op", platform::FormatW(L"%d", static_cast<int>(m_type)));
    root.SetAttribute(L"path", m_context->GetSource());
}

DWORD CInstallerJob::GetResultAsXml(std::wstring& text)
{
    CFuncTraceContext trace(L"CInstallerJob::GetResultAsXml", L"" __FILE__, __LINE__);
    try {
        ComScope const com;
        std::unique_ptr<CTaskXMLResult> const document = CreateResultPlaceholder();
        text = document->Xml();
        trace.Trace(VtBase::TraceInformation, L"Return:%d (%s)", static_cast<int>(m_code.load()),
                    Traceable(text).c_str());
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
    }
    return m_code;
}

} // namespace Tovrin
