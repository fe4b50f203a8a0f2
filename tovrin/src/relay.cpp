#include "tovrin/relay.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <stdexcept>
#include <utility>

#include "ldaphelper/ad_domain_service.h"
#include "platform/crt_locale.h"
#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/module_texts.h"
#include "platform/registry.h"
#include "platform/string_resource.h"
#include "platform/sync.h"
#include "platform/systime.h"
#include "platform/threads.h"
#include "platform/wait.h"
#include "tovrin/progress_record.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/registry_key.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/system_utils.h"
#include "vtinstalllib/versions.h"

namespace Tovrin {

namespace {

constexpr LANGID kEnglish = 0x0409;
constexpr LANGID kRussian = 0x0419;
constexpr LANGID kSpanish = 0x0C0A;

constexpr UINT kHeadingId = 107;

// The in-progress heading of the logon desktop and its operation words.
constexpr platform::ModuleText kTexts[] = {
    {kEnglish, 107, L"%s %s in progress, please do not turn off the computer.\r\n"},
    {kEnglish, 207, L"installation of"},
    {kEnglish, 208, L"uninstallation of"},
    {kEnglish, 209, L"repair of"},
    {kEnglish, 210, L"update of"},
    {kEnglish, 211, L"patch uninstallation from"},
    {kEnglish, 212, L"patch installation for"},
    {kRussian, 107, L"Выполняется %s %s,\r\nпожалуйста, не выключайте компьютер.\r\n"},
    {kRussian, 207, L"установка"},
    {kRussian, 208, L"удаление"},
    {kRussian, 209, L"исправление"},
    {kRussian, 210, L"обновление"},
    {kRussian, 211, L"удаление пакетов исправлений"},
    {kRussian, 212, L"установка пакетов исправлений"},
    {kSpanish, 107, L"%s de %s está en curso, no apague el equipo, por favor.\r\n"},
    {kSpanish, 207, L"instalación"},
    {kSpanish, 208, L"desinstalación"},
    {kSpanish, 209, L"reparación"},
    {kSpanish, 210, L"actualización"},
    {kSpanish, 211, L"desinstalación de las revisiones"},
    {kSpanish, 212, L"instalación de las revisiones"},
};

platform::ModuleTextRegistration const g_texts(platform::TextTable::Strings, kTexts);

std::wstring LoadText(UINT id)
{
    wchar_t const* text = nullptr;
    int const length = LoadStringW(g_texts.Module(), id, reinterpret_cast<wchar_t*>(&text), 0);
    return length > 0 && text != nullptr ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}

constexpr wchar_t kLdsKey[] = L"Software\\Dunmarrow\\Vantorel 5\\LDS";

// The owned handles of one object, closed with it.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle() { Reset(); }
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;

    void Reset(HANDLE handle = nullptr)
    {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
        m_handle = handle;
    }
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle = nullptr;
};

void SetOrRaise(HANDLE event, wchar_t const* function)
{
    if (!SetEvent(event))
        VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, function);
}

// A thread with a waitable handle, running the body on its own copy.
HANDLE StartThread(std::function<void()> body)
{
    auto* parameter = new std::function<void()>(std::move(body));
    HANDLE const thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            std::unique_ptr<std::function<void()>> const run(static_cast<std::function<void()>*>(p));
            (*run)();
            return 0;
        },
        parameter, 0, nullptr);
    if (thread == nullptr) {
        delete parameter;
        throw std::runtime_error("The relay thread cannot be started.");
    }
    return thread;
}

} // namespace

struct CServiceRelay::State {
    State()
        : serverEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          desktopEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
    }

    mutable std::recursive_mutex lock;
    std::atomic<bool> running{false};
    // Under the lock.
    std::shared_ptr<CCommonInstallTask> task;
    std::wstring locale;
    std::deque<ServerMessage> serverQueue;
    std::deque<WinlogonMessage> desktopQueue;
    std::vector<ReportedError> reported;

    Handle serverEvent;
    Handle desktopEvent;
    Handle progressMap;
    Handle progressEvent;
    Handle progressEvent2;

    std::shared_ptr<CCommonInstallTask> Task() const
    {
        std::lock_guard const guard(lock);
        return task;
    }
    std::wstring Locale() const
    {
        std::lock_guard const guard(lock);
        return locale;
    }

    void QueueServer(ServerMessage const& message)
    {
        VtBase::CScopeLine scope(L"CService::QueueServerMsg");
        scope.Params() << message.notification.description;
        {
            std::lock_guard const guard(lock);
            serverQueue.push_back(message);
        }
        SetOrRaise(serverEvent.Get(), L"CService::QueueServerMsg");
    }
    void QueueDesktop(WinlogonMessage const& message)
    {
        VtBase::CScopeLine scope(L"CService::QueueWinlogonMsg");
        scope.Params() << message.text;
        {
            std::lock_guard const guard(lock);
            desktopQueue.push_back(message);
        }
        SetOrRaise(desktopEvent.Get(), L"CService::QueueWinlogonMsg");
    }

    void ReadProgress();
    void SendToServer(std::shared_ptr<CCommonInstallTask> const& runTask, std::wstring const& server);
    void SendToDesktop();
    void Display(WinlogonMessage const& message);
};

std::uint64_t GetSystemTimeAsFileTime64()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

qox::InstallNotification MakeNotification(std::int32_t phase, std::int32_t level, std::uint32_t code,
                                          std::wstring const& description)
{
    std::uint64_t const now = GetSystemTimeAsFileTime64();
    FILETIME const system{static_cast<DWORD>(now), static_cast<DWORD>(now >> 32)};
    qox::InstallNotification notification;
    notification.phase = phase;
    if (!FileTimeToLocalFileTime(&system, &notification.time))
        notification.time = system;
    notification.level = level;
    notification.code = code;
    notification.description = description;
    return notification;
}

bool IsDirectoryConfigured()
{
    static bool const configured = [] {
        VtBase::CRegistryKey key(HKEY_LOCAL_MACHINE);
        if (key.Open(kLdsKey, false, KEY_READ) != ERROR_SUCCESS)
            return false;
        std::wstring server;
        std::wstring domain;
        key.GetString(L"srvName", server, L"");
        key.GetString(L"DomainName", domain, L"");
        return !server.empty() && !domain.empty();
    }();
    return configured;
}

std::wstring GetNotifyServerName(CInstallContext& context)
{
    CFuncTraceContext trace(L"GetNotifyServerName", L"" __FILE__, __LINE__);
    std::wstring server;
    if (auto const response = context.GetResponseFile())
        server = response->GetWellKnownValue(5);
    if (server.empty() && IsDirectoryConfigured()) {
        try {
            server = LdapHelper::get_GC_server(false).Server;
        } catch (std::exception const& e) {
            trace.Trace(2, L"%hs", e.what());
            server.clear();
        }
    }
    return server;
}

unsigned OperationStringId(int taskType)
{
    switch (taskType) {
    case kTaskTypeRepair: return 209;
    case kTaskTypeUninstall: return 208;
    case kTaskTypeUpgrade: return 210;
    case kTaskTypePatches: return 211;
    case kTaskTypeApplyRemovePatches: return 212;
    default: return 207;
    }
}

std::wstring ComposeWinlogonText(WinlogonMessage const& message, int taskType)
{
    std::wstring text;
    if (message.textOnly != 1) {
        std::wstring const heading = LoadText(kHeadingId);
        std::wstring const word = LoadText(OperationStringId(taskType));
        if (!heading.empty())
            text = platform::FormatW(heading.c_str(), word.c_str(), L"Vantorel");
    }
    text += message.text;
    if (!text.empty()) {
        _locale_t const russian = _create_locale(CRT_LC_ALL, "Russian_Russia");
        text[0] = static_cast<wchar_t>(_towupper_l(static_cast<wint_t>(text[0]), russian));
        _free_locale(russian);
    }
    return text;
}

void CServiceRelay::State::ReadProgress()
{
    CFuncTraceContext trace(L"CService::ServerMsgQueue", L"" __FILE__, __LINE__);
    VtBase::CSehCatcher const seh;
    if (progressMap.Get() == nullptr || progressEvent.Get() == nullptr || progressEvent2.Get() == nullptr) {
        trace.Trace(4, L"No progress map");
        return;
    }
    try {
        SetEvent(progressEvent.Get());
        while (running.load()) {
            if (WaitForSingleObject(progressEvent2.Get(), 5) != WAIT_OBJECT_0)
                continue;
            if (WaitForSingleObject(progressEvent.Get(), 1000) != WAIT_OBJECT_0)
                continue;
            ProgressRecord record;
            auto* const view =
                static_cast<unsigned char*>(MapViewOfFile(progressMap.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
            if (view == nullptr) {
                trace.Trace(4, L"MapViewOfFile: %d", static_cast<int>(GetLastError()));
            } else {
                // Only what lies inside the view is read, however the
                // producer ended its text.
                MEMORY_BASIC_INFORMATION info{};
                std::size_t size = VirtualQuery(view, &info, sizeof info) ? info.RegionSize : 0;
                size = std::min(size, kProgressMapSize);
                record = ReadProgressRecord(view, size);
                if (record.present)
                    std::memset(view, 0, 4);
                UnmapViewOfFile(view);
            }
            SetEvent(progressEvent.Get());
            if (!record.present)
                continue;
            if (!(record.flags & kProgressFlagLocalOnly)) {
                ServerMessage message;
                message.notification = MakeNotification(2, record.code != 0 ? 2 : 0, record.code, record.text);
                message.localOnly = false;
                message.flags = record.flags;
                QueueServer(message);
            }
            if (record.code == 0)
                QueueDesktop({record.text, (record.flags & kProgressFlagTextOnly) ? 1u : 0u});
            trace.Trace(2, L"Message from installer : %s, Code: %d", record.text.c_str(),
                        static_cast<int>(record.code));
        }
    } catch (VtBase::CVtError const& e) {
        trace.Trace(4, L"%s", e.GetDump());
    }
    trace.Trace(2, L"Stopping server message queue thread");
}

void CServiceRelay::State::SendToServer(std::shared_ptr<CCommonInstallTask> const& runTask, std::wstring const& server)
{
    CFuncTraceContext trace(L"CService::ServerMsgSend", L"" __FILE__, __LINE__);
    VtBase::CSehCatcher const seh;
    if (runTask && runTask->IsInteractive()) {
        trace.Trace(2, L"Interactive task");
        return;
    }
    trace.Trace(2, L"%s", server.c_str());
    if (server.empty())
        return;
    ATL::CSid sid;
    if (GetThisComputerSid(sid) != 0 || !sid.IsValid())
        return;
    std::wstring const computerSid = sid.Sid();
    std::wstring const taskId = runTask ? runTask->GetId() : std::wstring();
    trace.Trace(2, L"%s", server.c_str());
    for (;;) {
        bool const wasRunning = running.load();
        if (WaitForSingleObject(serverEvent.Get(), 5) != WAIT_OBJECT_0 && wasRunning)
            continue;
        std::list<qox::InstallNotification> batch;
        {
            std::lock_guard const guard(lock);
            for (ServerMessage& message : serverQueue)
                batch.push_back(std::move(message.notification));
            serverQueue.clear();
        }
        int const count = static_cast<int>(batch.size());
        trace.Trace(2, L"%d messages ready to send.", count);
        if (!batch.empty()) {
            std::wstring error;
            std::uint32_t const result =
                qox::SendInstallCommandNotify(server.c_str(), computerSid.c_str(), taskId.c_str(), batch, error);
            bool const sent = static_cast<HRESULT>(result) >= 0;
            // A batch the server did not take is not sent again: its count
            // goes to the error level so the loss is seen.
            trace.Trace(sent ? 2 : 4, L"%d messages to server sent (0x%x, %s) ", count, result,
                        sent ? L"success" : error.c_str());
        }
        if (!wasRunning)
            break;
    }
    trace.Trace(2, L"Stopping server message send thread");
}

void CServiceRelay::State::SendToDesktop()
{
    CFuncTraceContext trace(L"CService::WinlogonMsgSend", L"" __FILE__, __LINE__);
    VtBase::CSehCatcher const seh;
    while (running.load()) {
        if (WaitForSingleObject(desktopEvent.Get(), 5) != WAIT_OBJECT_0)
            continue;
        for (;;) {
            WinlogonMessage message;
            {
                std::lock_guard const guard(lock);
                if (desktopQueue.empty())
                    break;
                message = std::move(desktopQueue.front());
                desktopQueue.pop_front();
            }
            trace.Trace(2, L"Message to desktop: %s (%d)", message.text.c_str(), static_cast<int>(message.textOnly));
            Display(message);
        }
    }
    trace.Trace(2, L"Stopping winlogon message send thread");
}

void CServiceRelay::State::Display(WinlogonMessage const& message)
{
    CFuncTraceContext trace(L"CService::InternalDisplayWinlogonMessage", L"" __FILE__, __LINE__);
    VtBase::CSehCatcher const seh;
    try {
        std::shared_ptr<CCommonInstallTask> const current = Task();
        if (!current)
            return;
        std::wstring const name = Locale();
        SetLocale(name.c_str());
        std::wstring const text = ComposeWinlogonText(message, current->GetType());
        if (text.empty())
            return;
        trace.Trace(2, L"%s", text.c_str());
        DisplayWinlogonMessage(text);
    } catch (VtBase::CVtError const& e) {
        trace.Trace(4, L"%s", e.GetDump());
    }
}

CServiceRelay::CServiceRelay() : m_state(std::make_shared<State>()) {}

CServiceRelay::~CServiceRelay() = default;

void CServiceRelay::Msg(CMsgData message)
{
    VtBase::CScopeLine scope(L"CService::Msg");
    scope.Params() << L"Level: " << message.kind << L' ' << message.text;
    State& state = *m_state;
    if (message.kind == CMsgData::Error || message.kind == CMsgData::CriticalError) {
        // The job ends to have the agent restarted: not an error to report.
        if (message.code == 753)
            return;
        bool const critical = message.kind == CMsgData::CriticalError;
        {
            std::lock_guard const guard(state.lock);
            for (ReportedError const& seen : state.reported)
                if (seen.code == message.code && seen.text == message.text)
                    return;
            state.reported.push_back({message.code, message.text, critical});
        }
        if (!message.text.empty())
            state.QueueServer({MakeNotification(2, critical ? 3 : 2, message.code, message.text), false, 0});
        return;
    }
    if ((message.kind != CMsgData::Information && message.kind != CMsgData::Warning) || message.text.empty())
        return;
    if (!(message.flags & MsgFlagNoServer))
        state.QueueServer(
            {MakeNotification(2, message.kind == CMsgData::Warning ? 1 : 0, 0, message.text), false, 0});
    if (!(message.flags & MsgFlagNoDesktop))
        state.QueueDesktop({message.text, (message.flags & MsgFlagTextOnly) ? 1u : 0u});
}

DWORD CServiceRelay::CreateProgressObjects(SECURITY_ATTRIBUTES* attributes)
{
    State& state = *m_state;
    HANDLE const map = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(kProgressMapSize), kProgressMapName);
    if (map == nullptr)
        return GetLastError();
    state.progressMap.Reset(map);
    HANDLE const event = CreateEventW(attributes, FALSE, FALSE, kProgressEventName);
    if (event == nullptr)
        return GetLastError();
    state.progressEvent.Reset(event);
    HANDLE const event2 = CreateEventW(attributes, FALSE, FALSE, kProgressEvent2Name);
    if (event2 == nullptr)
        return GetLastError();
    state.progressEvent2.Reset(event2);
    return 0;
}

std::recursive_mutex& CServiceRelay::Lock() { return m_state->lock; }

void CServiceRelay::SetRunning(bool running) { m_state->running.store(running); }

bool CServiceRelay::IsRunning() const { return m_state->running.load(); }

void CServiceRelay::SetCurrentTask(std::shared_ptr<CCommonInstallTask> task)
{
    std::lock_guard const guard(m_state->lock);
    m_state->task = std::move(task);
}

std::shared_ptr<CCommonInstallTask> CServiceRelay::CurrentTask() const { return m_state->Task(); }

void CServiceRelay::SetTaskLocale(std::wstring locale)
{
    std::lock_guard const guard(m_state->lock);
    m_state->locale = std::move(locale);
}

std::wstring CServiceRelay::TaskLocale() const { return m_state->Locale(); }

void CServiceRelay::ClearServerQueue()
{
    std::lock_guard const guard(m_state->lock);
    m_state->serverQueue.clear();
}

void CServiceRelay::ClearReportedErrors()
{
    std::lock_guard const guard(m_state->lock);
    m_state->reported.clear();
}

std::vector<ReportedError> CServiceRelay::ReportedErrors() const
{
    std::lock_guard const guard(m_state->lock);
    return m_state->reported;
}

std::vector<ServerMessage> CServiceRelay::QueuedServerMessages() const
{
    std::lock_guard const guard(m_state->lock);
    return {m_state->serverQueue.begin(), m_state->serverQueue.end()};
}

std::vector<WinlogonMessage> CServiceRelay::QueuedWinlogonMessages() const
{
    std::lock_guard const guard(m_state->lock);
    return {m_state->desktopQueue.begin(), m_state->desktopQueue.end()};
}

namespace {

void Connect(std::shared_ptr<CServiceRelay::State> const& state, std::wstring const& server);

} // namespace

void CServiceRelay::ServerConnect(std::wstring const& server) { Connect(m_state, server); }

std::thread CServiceRelay::StartServerConnect(std::wstring server)
{
    return std::thread([state = m_state, server = std::move(server)] { Connect(state, server); });
}

void CServiceRelay::ServerMsgQueue() { m_state->ReadProgress(); }

void CServiceRelay::ServerMsgSend(std::wstring server) { m_state->SendToServer(m_state->Task(), server); }

void CServiceRelay::WinlogonMsgSend() { m_state->SendToDesktop(); }

void CServiceRelay::QueueServerMsg(ServerMessage const& message) { m_state->QueueServer(message); }

void CServiceRelay::QueueWinlogonMsg(WinlogonMessage const& message) { m_state->QueueDesktop(message); }

void CServiceRelay::InternalDisplayWinlogonMessage(WinlogonMessage const& message) { m_state->Display(message); }

namespace {

void Connect(std::shared_ptr<CServiceRelay::State> const& state, std::wstring const& server)
{
    CFuncTraceContext trace(L"CService::ServerConnect", L"" __FILE__, __LINE__);
    // The task of this run: the threads keep it, whatever the runner does
    // with the current task meanwhile.
    std::shared_ptr<CCommonInstallTask> const task = state->Task();
    std::wstring const taskId = task ? task->GetId() : std::wstring();
    if (task && !task->IsTrackable()) {
        trace.Trace(2, L"Task %s is not track able", taskId.c_str());
        return;
    }
    Handle threads[3];
    try {
        // Reader, desktop sender, server sender: each holds the state.
        threads[0].Reset(StartThread([state] { state->ReadProgress(); }));
        threads[1].Reset(StartThread([state] { state->SendToDesktop(); }));
        threads[2].Reset(StartThread([state, task, server] { state->SendToServer(task, server); }));
    } catch (std::exception const& e) {
        trace.Trace(4, L"Server connect  error (%hs) for task %s", e.what(), taskId.c_str());
        // Those started end with the running flag; their handles close here.
        return;
    }
    int const flag = state->running.load() ? 1 : 0;
    trace.Trace(2, L"Start wait for notifications (%d)", flag);
    HANDLE const handles[3] = {threads[0].Get(), threads[1].Get(), threads[2].Get()};
    while (state->running.load())
        WaitForMultipleObjects(3, handles, TRUE, 60000);
    trace.Trace(2, L"Finalizing notifications (%d)", flag);
    DWORD const first = WaitForMultipleObjects(2, handles, TRUE, 600000);
    DWORD const second = WaitForSingleObject(handles[2], 60000);
    trace.Trace(2, L"Stopping server connection (0x%x, 0x%x)", first, second);
}

} // namespace

} // namespace Tovrin
