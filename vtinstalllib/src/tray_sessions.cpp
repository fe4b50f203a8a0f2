#include <algorithm>
#include <vector>

#include "platform/access_token.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/process_as_user.h"
#include "platform/user_environment.h"
#include "platform/wait.h"
#include "platform/wts_session.h"
#include "vtbase/dll_call.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/lib_trace.h"
#include "vtinstalllib/tray_module.h"

namespace {

using QueryUserTokenFunction = BOOL (*)(ULONG, HANDLE*);

// The multiple-object wait takes at most this many handles at once.
constexpr DWORD kWaitChunk = 64;

bool IsInteractive(WTS_SESSION_INFOW const& session)
{
    return session.State == WTSActive || (session.State == WTSDisconnected && session.SessionId != 0);
}

[[noreturn]] void FailStart(DWORD code, int line)
{
    VtBase::ThrowError(code ? code : ERROR_GEN_FAILURE, L"" __FILE__, line, L"CTrayModule::RunInSession");
}

// Closes the handle when the start ends, whichever way.
struct OwnedHandle {
    HANDLE handle = nullptr;
    ~OwnedHandle()
    {
        if (handle)
            CloseHandle(handle);
    }
};

} // namespace

void CTrayModule::StartInSession(DWORD sessionId, bool wait)
{
    ClibFuncTraceContext context(L"CTrayModule::RunInSession", L"" __FILE__, __LINE__);
    if (m_count >= kMaxProcesses) {
        context.Trace(VtBase::TraceWarning, L"%d programs started already, session %d skipped",
                      static_cast<int>(m_count), static_cast<int>(sessionId));
        return;
    }
    VtBase::CDllCall<QueryUserTokenFunction> const query(L"Wtsapi32.dll", "WTSQueryUserToken");
    context.Trace(VtBase::TraceInformation, L"SessionId %d", static_cast<int>(sessionId));
    OwnedHandle userToken;
    if (!query.GetFunction()(sessionId, &userToken.handle))
        FailStart(GetLastError(), __LINE__);
    context.Trace(VtBase::TraceInformation, L"Token obtained");
    OwnedHandle primaryToken;
    if (!DuplicateTokenEx(userToken.handle, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary,
                          &primaryToken.handle))
        FailStart(GetLastError(), __LINE__);
    context.Trace(VtBase::TraceInformation, L"Token duplicated");

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    wchar_t desktop[] = L"winsta0\\default";
    startup.lpDesktop = desktop;
    DWORD flags = CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS;
    void* environment = nullptr;
    if (CreateEnvironmentBlock(&environment, primaryToken.handle, FALSE))
        flags |= CREATE_UNICODE_ENVIRONMENT;
    else
        environment = nullptr;

    std::wstring const line = CommandLine();
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    context.Trace(VtBase::TraceInformation, L"%s", buffer.data());

    PROCESS_INFORMATION info{};
    BOOL const created = CreateProcessAsUserW(primaryToken.handle, nullptr, buffer.data(), nullptr, nullptr, FALSE,
                                              flags, environment, nullptr, &startup, &info);
    DWORD const error = created ? 0 : GetLastError();
    if (environment)
        DestroyEnvironmentBlock(environment);
    if (!created) {
        context.Trace(VtBase::TraceWarning, L"CreateProcessAsUser: %d", static_cast<int>(error));
        return;
    }
    CloseHandle(info.hThread);
    m_processes[m_count++] = info.hProcess;
    if (wait) {
        DWORD const result = WaitForSingleObject(info.hProcess, INFINITE);
        context.Trace(VtBase::TraceInformation, L"WaitForSingleObject: %d", static_cast<int>(result));
    }
}

void CTrayModule::RunInAllSessions(DWORD timeout, bool wait)
{
    ClibFuncTraceContext context(L"CTrayModule::RunInAllSessions", L"" __FILE__, __LINE__);
    m_timeout = timeout;
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        context.Trace(VtBase::TraceInformation, L"WTSEnumerateSessions returned %d", static_cast<int>(GetLastError()));
        return;
    }
    context.Trace(VtBase::TraceInformation, L"WTSEnumerateSessions returned %d sessions", static_cast<int>(count));
    bool started = false;
    for (DWORD i = 0; i < count; ++i) {
        WTS_SESSION_INFOW const& session = sessions[i];
        context.Trace(VtBase::TraceInformation, L"Id:%d Name:[%s] State:%d", static_cast<int>(session.SessionId),
                      session.pWinStationName ? session.pWinStationName : L"", static_cast<int>(session.State));
        if (!IsInteractive(session))
            continue;
        try {
            StartInSession(session.SessionId, false);
            started = true;
        } catch (VtBase::CVtError const& error) {
            context.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        }
    }
    WTSFreeMemory(sessions);
    if (!wait || !started)
        return;
    // All of the table, a chunk at a time, since one wait takes at most 64.
    for (DWORD first = 0; first < m_count; first += kWaitChunk) {
        DWORD const n = std::min(kWaitChunk, m_count - first);
        DWORD const result = WaitForMultipleObjectsEx(n, m_processes + first, TRUE, INFINITE, FALSE);
        context.Trace(VtBase::TraceInformation, L"WaitForMultipleObjectsEx: %d", static_cast<int>(result));
    }
}

void CTrayModule::RunInSession(DWORD timeout, bool wait, DWORD sessionId)
{
    ClibFuncTraceContext context(L"CTrayModule::RunInSession", L"" __FILE__, __LINE__);
    m_timeout = timeout;
    try {
        StartInSession(sessionId, wait);
    } catch (VtBase::CVtError const& error) {
        context.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
    }
}

void CTrayModule::QuitAll()
{
    m_quit = true;
    RunInAllSessions(0, false);
}
