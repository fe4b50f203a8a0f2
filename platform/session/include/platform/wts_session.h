#pragma once
// Remote Desktop Services sessions of this machine. The session table lives
// below the machine root ("sessions/table"), shared by every process of the
// machine under a file lock: session 0 "Services" is always there, others
// come and go with logons and logoffs (the tool wtsctl makes them, as users
// would). Each change posts WM_WTSSESSION_CHANGE to the windows registered
// with WTSRegisterSessionNotification, in whichever process they live
// (window.h: window handles reach across processes).
//
// WTSQueryUserToken needs the account functions and lives with the tokens
// (platform/session_token.h). The functions here are also exports of the
// built-in "Wtsapi32.dll".

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/window.h"

enum WTS_CONNECTSTATE_CLASS {
    WTSActive = 0,
    WTSConnected = 1,
    WTSConnectQuery = 2,
    WTSShadow = 3,
    WTSDisconnected = 4,
    WTSIdle = 5,
    WTSListen = 6,
    WTSReset = 7,
    WTSDown = 8,
    WTSInit = 9,
};

struct WTS_SESSION_INFOW {
    DWORD SessionId;
    wchar_t* pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
};

inline HANDLE const WTS_CURRENT_SERVER_HANDLE = nullptr;

inline constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;

inline constexpr WPARAM WTS_CONSOLE_CONNECT = 1;
inline constexpr WPARAM WTS_CONSOLE_DISCONNECT = 2;
inline constexpr WPARAM WTS_REMOTE_CONNECT = 3;
inline constexpr WPARAM WTS_REMOTE_DISCONNECT = 4;
inline constexpr WPARAM WTS_SESSION_LOGON = 5;
inline constexpr WPARAM WTS_SESSION_LOGOFF = 6;
inline constexpr WPARAM WTS_SESSION_LOCK = 7;
inline constexpr WPARAM WTS_SESSION_UNLOCK = 8;
inline constexpr WPARAM WTS_SESSION_REMOTE_CONTROL = 9;
inline constexpr WPARAM WTS_SESSION_CREATE = 10;
inline constexpr WPARAM WTS_SESSION_TERMINATE = 11;

inline constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;
inline constexpr DWORD NOTIFY_FOR_ALL_SESSIONS = 1;

inline constexpr DWORD ERROR_INVALID_STATE = 5023;
inline constexpr DWORD ERROR_CTX_WINSTATION_NOT_FOUND = 7022;

// Only the local server (WTS_CURRENT_SERVER_HANDLE), reserved 0 and version 1;
// else ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER. The list, in session
// order, is one block for WTSFreeMemory.
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, WTS_SESSION_INFOW** sessions,
                           DWORD* count);
void WTSFreeMemory(void* memory);

// Ends the session's logon and posts WTS_SESSION_LOGOFF. The table changes
// before the call returns, so waiting adds nothing. Session 0 cannot be
// logged off (ERROR_ACCESS_DENIED); one that is not there gives
// ERROR_CTX_WINSTATION_NOT_FOUND.
BOOL WTSLogoffSession(HANDLE server, DWORD sessionId, BOOL wait);

// The window must exist (ERROR_INVALID_WINDOW_HANDLE); flags NOTIFY_FOR_ALL_SESSIONS
// or NOTIFY_FOR_THIS_SESSION (events of the calling process's own session).
// Registering a window again replaces its flags. A window that is gone when
// an event is delivered loses its registration.
BOOL WTSRegisterSessionNotification(HWND window, DWORD flags);
BOOL WTSUnRegisterSessionNotification(HWND window);

namespace platform {

struct SessionEntry {
    DWORD id;
    WTS_CONNECTSTATE_CLASS state;
    std::wstring user; // empty for session 0
};

// At most this many sessions besides session 0, with ids up to kMaxSessionId.
inline constexpr std::size_t kMaxSessions = 256;
inline constexpr DWORD kMaxSessionId = 65535;

// The table, session 0 first; an unreadable table holds only session 0.
std::vector<SessionEntry> ListSessions();
// The user of a session that has one (active or disconnected).
std::optional<std::wstring> SessionUser(DWORD sessionId);
// The window station name: "Services" for 0, "Console" for 1, "RDP-Tcp#<id>" else.
std::wstring SessionStationName(DWORD sessionId);

// Whether a user name may enter the table: 1 to 104 characters, none of them
// a control character or one of "/[]:;|=,+*?<> (a backslash may separate a
// domain).
bool IsValidSessionUser(std::wstring const& user);

// Changes of the table, each posting its event (logon 5; logoff 6;
// disconnect 2 for the console session 1, else 4). ERROR_SUCCESS or:
// ERROR_INVALID_PARAMETER (session 0, an id above kMaxSessionId, a bad user
// name), ERROR_ALREADY_EXISTS (logon of a session that is there),
// ERROR_CTX_WINSTATION_NOT_FOUND (not there), ERROR_NOT_ENOUGH_QUOTA (table
// full), ERROR_INVALID_STATE (disconnect of a disconnected session), or the
// error of the table's file.
DWORD LogonSession(DWORD sessionId, std::wstring const& user);
DWORD LogoffSession(DWORD sessionId);
DWORD DisconnectSession(DWORD sessionId);

// The table file's lines, "<id>\t<state>\t<user UTF-8>" each, as read back:
// malformed, duplicate or surplus lines and session 0 are passed over.
std::vector<SessionEntry> ParseSessionTable(std::string const& text);

} // namespace platform
