#pragma once
// Asynchronous HTTP requests over libcurl's multi interface, with the calls,
// notifications, options and codes of the system's HTTP client.
//
// A session owns one multi handle and a few threads of its own that take
// turns driving it and delivering status callbacks: never on the caller's
// stack, one at a time and in order for each request, HANDLE_CLOSING last. A
// connection keeps its own connection cache, so every request made on it
// reuses the TLS connection until the connection handle closes.
//
// Curl never authenticates on its own: a 401 comes back to the caller, who
// sets credentials and sends again. Negotiate obtains a Kerberos ticket for
// the account with the password given, or without a password uses the
// process's own credentials (its credential cache, else its client keytab),
// and asks it only for HTTP/<the host the request names>; without a ticket
// nothing is sent and the 401 stands (platform/winhttp_negotiate.h says
// why). The server must prove itself: an answer after a token that brings
// no Negotiate token completing the exchange ends with
// ERROR_WINHTTP_SECURE_FAILURE, and a 401 with a token is the server's next
// leg, answered in a new sending after ERROR_WINHTTP_RESEND_REQUEST. NTLM is
// used only with a password the caller gave, never with the process's own
// logon. Curl's copies of credentials are wiped when
// curl frees them (platform/winhttp_memory.h).

#include <cstdint>
#include <memory>

#include "platform/types.h"

using HINTERNET = void*;
using DWORD_PTR = std::uintptr_t;
using INTERNET_PORT = WORD;

using WINHTTP_STATUS_CALLBACK = void (*)(HINTERNET handle, DWORD_PTR context, DWORD status, void* information,
                                          DWORD length);
inline WINHTTP_STATUS_CALLBACK const WINHTTP_INVALID_STATUS_CALLBACK =
    reinterpret_cast<WINHTTP_STATUS_CALLBACK>(static_cast<std::intptr_t>(-1));

struct WINHTTP_ASYNC_RESULT {
    DWORD_PTR dwResult;
    DWORD dwError;
};

inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_FLAG_ASYNC = 0x10000000;
inline constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;

inline constexpr DWORD WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS = 0xFFFFFFFF;

inline constexpr DWORD WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING = 0x00000800;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_SECURE_FAILURE = 0x00010000;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE = 0x00020000;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE = 0x00040000;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_READ_COMPLETE = 0x00080000;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE = 0x00100000;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_REQUEST_ERROR = 0x00200000;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE = 0x00400000;

// The failure flags of SECURE_FAILURE.
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED = 0x00000001;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT = 0x00000002;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID = 0x00000020;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA = 0x00000008;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID = 0x00000010;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR = 0x80000000;

// The call a REQUEST_ERROR belongs to.
inline constexpr DWORD_PTR API_RECEIVE_RESPONSE = 1;
inline constexpr DWORD_PTR API_QUERY_DATA_AVAILABLE = 2;
inline constexpr DWORD_PTR API_READ_DATA = 3;
inline constexpr DWORD_PTR API_WRITE_DATA = 4;
inline constexpr DWORD_PTR API_SEND_REQUEST = 5;

inline constexpr DWORD WINHTTP_OPTION_SECURITY_FLAGS = 31;
inline constexpr DWORD WINHTTP_OPTION_AUTOLOGON_POLICY = 77;
inline constexpr DWORD WINHTTP_OPTION_SERVER_CERT_CONTEXT = 78;
inline constexpr DWORD WINHTTP_OPTION_SECURE_PROTOCOLS = 84;

inline constexpr DWORD WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM = 0;
inline constexpr DWORD WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW = 1;
inline constexpr DWORD WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH = 2;

inline constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;

inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 = 0x00000080;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 = 0x00000200;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 = 0x00000800;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 = 0x00002000;

inline constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;

inline constexpr DWORD WINHTTP_AUTH_TARGET_SERVER = 0;
inline constexpr DWORD WINHTTP_AUTH_SCHEME_BASIC = 0x00000001;
inline constexpr DWORD WINHTTP_AUTH_SCHEME_NTLM = 0x00000002;
inline constexpr DWORD WINHTTP_AUTH_SCHEME_PASSPORT = 0x00000004;
inline constexpr DWORD WINHTTP_AUTH_SCHEME_DIGEST = 0x00000008;
inline constexpr DWORD WINHTTP_AUTH_SCHEME_NEGOTIATE = 0x00000010;

inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr DWORD ERROR_WINHTTP_RESEND_REQUEST = 12032;
inline constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_WINHTTP_SECURE_INVALID_CERT = 12169;
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

HINTERNET WinHttpOpen(wchar_t const* agent, DWORD accessType, wchar_t const* proxy, wchar_t const* proxyBypass,
                      DWORD flags);
HINTERNET WinHttpConnect(HINTERNET session, wchar_t const* server, INTERNET_PORT port, DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connection, wchar_t const* verb, wchar_t const* path, wchar_t const* version,
                             wchar_t const* referrer, wchar_t const* const* acceptTypes, DWORD flags);
BOOL WinHttpCloseHandle(HINTERNET handle);

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback, DWORD flags,
                                                 DWORD_PTR reserved);
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length);
// WINHTTP_OPTION_SERVER_CERT_CONTEXT gives a PCCERT_CONTEXT (platform/cert_context.h)
// that the caller frees with CertFreeCertificateContext.
BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, void* buffer, DWORD* length);
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout);
// The password is copied for the next sending only and wiped once it is under way.
BOOL WinHttpSetCredentials(HINTERNET request, DWORD target, DWORD scheme, wchar_t const* user,
                           wchar_t const* password, void* params);

BOOL WinHttpSendRequest(HINTERNET request, wchar_t const* headers, DWORD headersLength, void* optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR context);
BOOL WinHttpWriteData(HINTERNET request, void const* buffer, DWORD length, DWORD* written);
BOOL WinHttpReceiveResponse(HINTERNET request, void* reserved);
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, wchar_t const* name, void* buffer, DWORD* length,
                         DWORD* index);
BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available);
BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD length, DWORD* read);
BOOL WinHttpQueryAuthSchemes(HINTERNET request, DWORD* supported, DWORD* first, DWORD* target);

namespace platform {

// While one lives on a thread, the wake-up of a session's threads that this
// thread's calls need (for a status callback they made due, or for work they
// queued) waits for its end. A caller that makes a call under a lock of its
// own that its status callback takes declares one before that lock: the
// thread woken for the callback would otherwise block on the lock at once.
// Nothing in the scope may wait for a callback or for the calls' work. Scopes
// nest; calls on another session than the one held wake it at once.
class WinHttpHeldWakes {
public:
    WinHttpHeldWakes();
    ~WinHttpHeldWakes();
    WinHttpHeldWakes(WinHttpHeldWakes const&) = delete;
    WinHttpHeldWakes& operator=(WinHttpHeldWakes const&) = delete;

    // The stand-in's own: true if this scope takes the wake-up of the
    // session over.
    bool Hold(std::shared_ptr<void> const& session, bool notify, bool wake);

private:
    WinHttpHeldWakes* const m_previous;
    std::shared_ptr<void> m_engine;
    bool m_notify = false;
    bool m_wake = false;
};

} // namespace platform
