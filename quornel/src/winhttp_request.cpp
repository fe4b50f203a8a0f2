// The asynchronous request: one static status callback drives each sending
// step by step (send, certificate check, body, response, at most one 401
// round, reads) and ends it through the completion delegate.

#include "quornel/winhttp_request.h"

#include <algorithm>

#include <cstdarg>
#include <cstring>

#include "ko/lock.h"
#include "platform/catch_all.h"
#include "platform/cert_context.h"
#include "platform/last_error.h"
#include "platform/secure_zero.h"
#include "platform/sync.h"
#include "platform/winhttp_negotiate.h"
#include "qe/guid.h"
#include "qe/secure_buf.h"
#include "qe/trace_service.h"
#include "qe/win_api_wrappers.h"

namespace zemclienttransport {

using Category = qe::ITraceService::_trc_category;

// --- handles ----------------------------------------------------------------

bool WinHttpHandle::Attach(HINTERNET handle)
{
    TLock lock(this);
    m_handle = handle;
    return handle != nullptr;
}

HINTERNET WinHttpHandle::Get()
{
    TLock lock(this);
    return m_handle;
}

void WinHttpHandle::Close()
{
    TLock lock(this);
    if (m_handle) {
        WinHttpCloseHandle(m_handle);
        m_handle = nullptr;
    }
}

std::uint32_t WinHttpHandle::SetOption(std::uint32_t option, void* buffer, std::uint32_t length)
{
    TLock lock(this);
    return WinHttpSetOption(m_handle, option, buffer, length) ? 0 : GetLastError();
}

std::uint32_t WinHttpHandle::QueryOption(std::uint32_t option, void* buffer, std::uint32_t* length)
{
    TLock lock(this);
    return WinHttpQueryOption(m_handle, option, buffer, length) ? 0 : GetLastError();
}

std::uint32_t WinHttpConnection::Initialize(std::wstring const& server, std::uint16_t port, HINTERNET session)
{
    HINTERNET const handle = WinHttpConnect(session, server.c_str(), port, 0);
    if (!handle)
        return GetLastError();
    Attach(handle);
    return 0;
}

// --- registry -----------------------------------------------------------------

WinHttpRequestRegistry& WinHttpRequestRegistry::Instance()
{
    // Never destroyed: WinHTTP's callback threads reach it until the process
    // ends, also while static objects are torn down at exit.
    static WinHttpRequestRegistry* const registry = new WinHttpRequestRegistry;
    return *registry;
}

WinHttpRequestRegistry::WinHttpRequestRegistry() { m_noLive = CreateEventW(nullptr, TRUE, TRUE, nullptr); }

void WinHttpRequestRegistry::UpdateEvent()
{
    // Set or reset only when the set turns empty or stops being so: the
    // event is a kernel object, and every sending adds and ends a request.
    bool const none = m_live.empty();
    if (none == m_noLiveSignalled)
        return;
    if (none ? SetEvent(m_noLive) : ResetEvent(m_noLive))
        m_noLiveSignalled = none;
}

void WinHttpRequestRegistry::AddLive(SmartPtr<IWinHttpAsyncRequest> const& request)
{
    TLock lock(m_lock);
    m_live.insert(request);
    UpdateEvent();
}

SmartPtr<IWinHttpAsyncRequest> WinHttpRequestRegistry::FindLive(IWinHttpAsyncRequest* request)
{
    TLock lock(m_lock);
    auto const it = m_live.find(request);
    return it == m_live.end() ? SmartPtr<IWinHttpAsyncRequest>() : *it;
}

void WinHttpRequestRegistry::OnHandleClosing(IWinHttpAsyncRequest* request)
{
    // The reference that leaves the live set goes after the lock: it may be
    // the last one, and the request's destructor closes handles.
    SmartPtr<IWinHttpAsyncRequest> leaving;
    TLock lock(m_lock);
    auto const it = m_live.find(request);
    if (it == m_live.end())
        return;
    leaving = *it;
    m_idle.insert(leaving);
    m_live.erase(it);
    UpdateEvent();
}

std::size_t WinHttpRequestRegistry::LiveCount()
{
    TLock lock(m_lock);
    return m_live.size();
}

std::size_t WinHttpRequestRegistry::IdleCount()
{
    TLock lock(m_lock);
    return m_idle.size();
}

bool WinHttpRequestRegistry::GuidLess::operator()(GUID const& a, GUID const& b) const
{
    return std::memcmp(&a, &b, sizeof a) < 0;
}

void WinHttpRequestRegistry::SetSessionPin(GUID const& session, std::vector<BYTE> const& certificate)
{
    if (session == GUID_NULL || certificate.empty())
        return;
    TLock lock(m_lock);
    m_pins[session] = certificate;
}

std::vector<BYTE> WinHttpRequestRegistry::SessionPin(GUID const& session)
{
    if (session == GUID_NULL)
        return {};
    TLock lock(m_lock);
    auto const it = m_pins.find(session);
    return it == m_pins.end() ? std::vector<BYTE>() : it->second;
}

// --- certificate check ----------------------------------------------------

namespace {

std::wstring NameText(CERT_NAME_BLOB const& name)
{
    DWORD const size = CertNameToStrW(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR, nullptr, 0);
    std::wstring text(size, L'\0');
    DWORD const written = CertNameToStrW(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR, text.data(), size);
    text.resize(written ? written - 1 : 0);
    return text;
}

// Upper-case hex, most significant byte first (the blob keeps it last).
std::wstring SerialText(CRYPT_INTEGER_BLOB const& serial)
{
    static wchar_t const digits[] = L"0123456789ABCDEF";
    std::wstring text;
    for (DWORD i = serial.cbData; i > 0; --i) {
        text.push_back(digits[serial.pbData[i - 1] >> 4]);
        text.push_back(digits[serial.pbData[i - 1] & 0xF]);
    }
    return text;
}

bool Matches(PCCERT_CONTEXT server, PCCERT_CONTEXT expected)
{
    if (!server || !expected || !server->pCertInfo || !expected->pCertInfo)
        return false;
    try {
        CERT_INFO const& a = *server->pCertInfo;
        CERT_INFO const& b = *expected->pCertInfo;
        if (NameText(a.Issuer) != NameText(b.Issuer))
            return false;
        std::wstring const serialA = SerialText(a.SerialNumber);
        if (serialA.empty() || serialA != SerialText(b.SerialNumber))
            return false;
        return CertComparePublicKeyInfo(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &a.SubjectPublicKeyInfo,
                                        &b.SubjectPublicKeyInfo) != FALSE;
    } VELIX_CATCH_ALL {
        return false;
    }
}

} // namespace

std::uint32_t CompareServerCertificate(void const* serverContext, std::vector<BYTE> const& expected)
{
    auto const server = static_cast<PCCERT_CONTEXT>(serverContext);
    PCCERT_CONTEXT const wanted =
        expected.empty() ? nullptr
                         : CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, expected.data(),
                                                        static_cast<DWORD>(expected.size()));
    if (!wanted) {
        CertFreeCertificateContext(server);
        return ERROR_WINHTTP_SECURE_INVALID_CERT;
    }
    bool const same = Matches(server, wanted);
    CertFreeCertificateContext(server);
    CertFreeCertificateContext(wanted);
    return same ? 0 : kCertificateMismatch;
}

// --- the request ------------------------------------------------------------

WinHttpRequest::WinHttpRequest(std::uint32_t receiveBlockSizeKb, velix::network::Logon credentials,
                               std::wstring server, std::wstring path, std::wstring verb, std::wstring acceptTypes,
                               std::uint16_t port, bool secure, SmartPtr<qe::ITraceService> trace)
    : m_ReceiveBlockSize(receiveBlockSizeKb * 1024), m_Trace(std::move(trace)),
      m_Credentials(std::move(credentials)), m_Server(std::move(server)), m_Path(std::move(path)),
      m_Verb(std::move(verb)), m_AcceptTypes(std::move(acceptTypes)), m_Port(port), m_Secure(secure)
{
}

WinHttpRequest::~WinHttpRequest()
{
    m_Completion.Clear();
    m_Request.Close();
    m_Connect.Close();
}

void WinHttpRequest::Trace(Category category, wchar_t const* format, ...)
{
    if (!m_Trace)
        return;
    std::va_list args;
    va_start(args, format);
    m_Trace->WriteTrace(category, format, args);
    va_end(args);
}

bool WinHttpRequest::SameRequest(velix::network::Logon const& credentials, std::wstring const& server,
                                 std::wstring const& path, std::wstring const& verb, std::wstring const& acceptTypes,
                                 std::uint16_t port, bool secure) const
{
    if (!SameTarget(server, port, secure) || m_Path != path || m_Verb != verb || m_AcceptTypes != acceptTypes ||
        m_Credentials.User() != credentials.User() || m_Credentials.Domain() != credentials.Domain())
        return false;
    auto const& mine = m_Credentials.Password();
    auto const& theirs = credentials.Password();
    if (mine.PlainSize() != theirs.PlainSize())
        return false;
    if (mine.IsEmpty())
        return true;
    auto const a = mine.GetPlainText();
    auto const b = theirs.GetPlainText();
    return a.Length() == b.Length() && std::equal(a.Data(), a.Data() + a.Length(), b.Data());
}

std::uint32_t WinHttpRequest::Create(std::vector<BYTE> const& expectedCertificate, ClientTimeouts const& timeouts,
                                     HINTERNET session)
{
    TLock lock(m_Request);
    if (m_Created)
        Reset();
    m_ExpectedCertificate = expectedCertificate;
    Trace(qe::ITraceService::Information,
          L"WinHttpRequest::Create(): Server=%s Port=%u Path=%s Method=%s Types=%s IsSSL=%d Certificate=%s",
          m_Server.c_str(), static_cast<unsigned>(m_Port), m_Path.c_str(), m_Verb.c_str(), m_AcceptTypes.c_str(),
          m_Secure ? 1 : 0, m_ExpectedCertificate.empty() ? L"no" : L"yes");

    if (m_Connect.Get() && m_ConnectSession != session)
        m_Connect.Close();
    if (!m_Connect.Get()) {
        std::wstring const ascii = qe::IdnToPunycode(m_Server);
        if (ascii != m_Server)
            Trace(qe::ITraceService::Information, L"WinHttpRequest::Create(): Server name convert to punycode=%s",
                  ascii.c_str());
        std::uint32_t const code = m_Connect.Initialize(ascii, m_Port, session);
        m_ConnectSession = code == 0 ? session : nullptr;
        if (code != 0) {
            Trace(qe::ITraceService::Exception, L"WinHttpRequest::Create->m_Connect.Initialize error code = %u [0x%0.8X]",
                  code, code);
            return code;
        }
    }

    std::uint32_t code = 0;
    HINTERNET const request = WinHttpOpenRequest(m_Connect.Get(), m_Verb.c_str(), m_Path.c_str(), nullptr, nullptr,
                                                 nullptr, m_Secure ? WINHTTP_FLAG_SECURE : 0);
    if (!m_Request.Attach(request)) {
        code = GetLastError();
    } else {
        if (!m_Credentials.User().empty() && !m_Credentials.Password().IsEmpty()) {
            std::uint32_t const failed = SetCredentials(m_Credentials.Account());
            if (failed != 0) {
                Trace(qe::ITraceService::Exception,
                      L"WinHttpRequest::WinHttpSetCredentials error code = %u [0x%0.8X] for user %s", failed, failed,
                      m_Credentials.Account().c_str());
                return failed;
            }
        }
        m_Created = true;
        if (WinHttpSetStatusCallback(request, &WinHttpRequest::StatusCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            code = GetLastError();
        } else {
            m_LiveHandle.store(request);
            WinHttpRequestRegistry::Instance().AddLive(SmartPtr<IWinHttpAsyncRequest>(this));
            if (m_Secure) {
                DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
                code = m_Request.SetOption(WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy);
                if (code == 0) {
                    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
                    code = m_Request.SetOption(WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
                }
            }
        }
        int const resolve = static_cast<int>(timeouts.resolveTimeout * 1000);
        int const connect = static_cast<int>(timeouts.connectTimeout * 1000);
        int const send = static_cast<int>(timeouts.sendTimeout * 1000);
        int const receive = static_cast<int>(timeouts.receiveTimeout * 5 * 1000);
        if (WinHttpSetTimeouts(request, resolve, connect, send, receive))
            Trace(qe::ITraceService::Information, L"ClientTimeouts:%u;%u;%u;%u", static_cast<unsigned>(resolve),
                  static_cast<unsigned>(connect), static_cast<unsigned>(send), static_cast<unsigned>(receive));
        else
            code = GetLastError();
    }
    if (code != 0)
        Trace(qe::ITraceService::Exception, L"WinHttpRequest::Create->Initialize error code = %u [0x%0.8X]", code,
              code);
    return code;
}

std::uint32_t WinHttpRequest::SetCredentials(std::wstring const& account)
{
    // The plain password lives only for the call, in a view that wipes itself.
    auto const plain = m_Credentials.Password().GetPlainText();
    std::wstring password(plain.Data(), plain.Length());
    BOOL const ok = WinHttpSetCredentials(m_Request.Get(), WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_NEGOTIATE,
                                          account.c_str(), password.c_str(), nullptr);
    std::uint32_t const code = ok ? 0 : GetLastError();
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    return code;
}

void WinHttpRequest::Reset()
{
    TLock lock(m_Request);
    if (!m_Created)
        return;
    m_OutOffset = 0;
    m_Error = 0;
    m_AuthTried = false;
    m_ReadBuffer.clear();
    m_Response.clear();
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    m_ResetTime = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    m_Completion.Clear();
    m_Request.Close();
    m_Created = false;
}

std::uint32_t WinHttpRequest::Start(CompletionDelegate const& completion)
{
    // The session's thread that delivers the first callback takes this
    // request's lock: it is woken once the lock is let go, not to block on it.
    platform::WinHttpHeldWakes const held;
    TLock lock(m_Request);
    m_OutOffset = 0;
    m_Completion = completion;
    if (!WinHttpSendRequest(m_Request.Get(), nullptr, 0, nullptr, 0, static_cast<DWORD>(m_Body.size()),
                            reinterpret_cast<DWORD_PTR>(static_cast<IWinHttpAsyncRequest*>(this))))
        return GetLastError();
    return 0;
}

void WinHttpRequest::SetRequest(GUID const& sessionId, std::vector<BYTE> const& body)
{
    TLock lock(m_Request);
    m_SessionId = sessionId;
    m_Body = body;
}

std::vector<BYTE> WinHttpRequest::GetResponse()
{
    TLock lock(m_Request);
    return m_Response;
}

std::vector<BYTE> WinHttpRequest::GetRequestBody()
{
    TLock lock(m_Request);
    return m_Body;
}

std::uint32_t WinHttpRequest::GetError()
{
    TLock lock(m_Request);
    return m_Error;
}

FILETIME WinHttpRequest::GetResetTime()
{
    TLock lock(m_Request);
    return FILETIME{static_cast<DWORD>(m_ResetTime), static_cast<DWORD>(m_ResetTime >> 32)};
}

GUID WinHttpRequest::GetSessionId()
{
    TLock lock(m_Request);
    return m_SessionId;
}

void WinHttpRequest::Complete(std::uint32_t code)
{
    TLock lock(m_Request);
    m_Error = code;
    if (!m_Completion.IsEmpty())
        m_Completion.Invoke(SmartPtr<IWinHttpAsyncRequest>(this));
}

namespace {

IWinHttpAsyncRequest* LiveRequestOn(WinHttpRequestRegistry& registry, HINTERNET handle)
{
    TLock lock(registry.GetLock());
    for (auto const& live : registry.Live()) {
        auto* const request = dynamic_cast<WinHttpRequest*>(live.get());
        if (request && request->LiveHandle() == handle)
            return request;
    }
    return nullptr;
}

} // namespace

void WinHttpRequest::StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, void* information,
                                    DWORD length)
{
    try {
        auto* key = reinterpret_cast<IWinHttpAsyncRequest*>(context);
        auto& registry = WinHttpRequestRegistry::Instance();
        // A handle closed before it was ever sent (a Close raced the send,
        // or a setting failed) carries no context; without this its request
        // would stay live and every wait for the live set would time out.
        if (!key && status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING)
            key = LiveRequestOn(registry, handle);
        if (!key)
            return;
        if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
            // Only the closing of the handle the request now stands on ends
            // its live time; an older handle's closing comes late after a
            // second Create.
            SmartPtr<IWinHttpAsyncRequest> const live = registry.FindLive(key);
            auto* const request = dynamic_cast<WinHttpRequest*>(live.get());
            if (request && request->m_LiveHandle.load() == handle)
                registry.OnHandleClosing(key);
            return;
        }
        SmartPtr<IWinHttpAsyncRequest> const live = registry.FindLive(key);
        auto* const request = dynamic_cast<WinHttpRequest*>(live.get());
        if (!request)
            return;
        std::uint32_t const code = request->OnCallback(handle, status, information, length);
        if (code != 0)
            request->Complete(code);
    } VELIX_CATCH_ALL {
    }
}

std::uint32_t WinHttpRequest::WriteOrReceive()
{
    std::uint32_t const size = static_cast<std::uint32_t>(m_Body.size());
    if (m_OutOffset < size) {
        if (!WinHttpWriteData(m_Request.Get(), m_Body.data() + m_OutOffset, size - m_OutOffset, nullptr)) {
            std::uint32_t const code = GetLastError();
            Trace(qe::ITraceService::Exception,
                  L"WinHttpWriteData error code = %u [0x%0.8X], handle=%p, m_OutSize=%u, m_OutOffset=%u", code, code,
                  m_Request.Get(), size, m_OutOffset);
            return code;
        }
        return 0;
    }
    if (!WinHttpReceiveResponse(m_Request.Get(), nullptr)) {
        std::uint32_t const code = GetLastError();
        Trace(qe::ITraceService::Exception, L"WinHttpReceiveResponse error code = %u [0x%0.8X]", code, code);
        return code;
    }
    return 0;
}

std::uint32_t WinHttpRequest::CheckServerCertificate()
{
    std::vector<BYTE> expected = m_ExpectedCertificate;
    bool const ownPin = !expected.empty();
    if (!ownPin)
        expected = WinHttpRequestRegistry::Instance().SessionPin(m_SessionId);
    if (expected.empty())
        return 0;
    PCCERT_CONTEXT server = nullptr;
    std::uint32_t size = sizeof server;
    std::uint32_t const code = m_Request.QueryOption(WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size);
    if (code != 0) {
        Trace(qe::ITraceService::Exception,
              L"WinHttpRequest::Create->QueryOption(WINHTTP_OPTION_SERVER_CERT_CONTEXT) error code = %u [0x%0.8X]",
              code, code);
        return code;
    }
    std::uint32_t const result = CompareServerCertificate(server, expected);
    // A session whose server proved itself once is held to that certificate
    // on every later connection, messages and long polls included.
    if (result == 0 && ownPin)
        WinHttpRequestRegistry::Instance().SetSessionPin(m_SessionId, expected);
    return result;
}

std::uint32_t WinHttpRequest::Authenticate()
{
    m_AuthTried = true;
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(m_Request.Get(), &supported, &first, &target)) {
        std::uint32_t const code = GetLastError();
        Trace(qe::ITraceService::Exception, L"WinHttpQueryAuthSchemes error code = %u [0x%0.8X]", code, code);
        return code;
    }
    if ((supported & (WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM)) == 0)
        return kNoSupportedAuthScheme;
    std::wstring const account = m_Credentials.Account();
    Trace(qe::ITraceService::Information, L"+++ WinHttpSetCredentials user = %s", account.c_str());
    std::uint32_t code = SetCredentials(account);
    if (code != 0) {
        Trace(qe::ITraceService::Exception, L"WinHttpSetCredentials error code = %u [0x%0.8X]", code, code);
        return code;
    }
    CompletionDelegate const again(m_Completion);
    code = Start(again);
    if (code != 0)
        Trace(qe::ITraceService::Exception, L"WinHttpRequest::Start error code = %u [0x%0.8X]", code, code);
    return code;
}

void WinHttpRequest::TraceAuthenticationFailure()
{
    std::wstring const why = platform::WinHttpNegotiateFailure(m_Request.Get());
    if (!why.empty())
        Trace(qe::ITraceService::Exception, L"WinHttpRequest authentication for user %s failed: %s",
              m_Credentials.Account().c_str(), why.c_str());
}

std::uint32_t WinHttpRequest::OnCallback(HINTERNET handle, DWORD status, void* information, DWORD length)
{
    TLock lock(m_Request);
    // Notifications of a handle closed by Reset, after the request opened a
    // new one, belong to no sending of this request.
    if (handle != m_Request.Get())
        return 0;
    qe::CTraceScope scope(m_Trace, L"[WinHttpRequest::OnCallback] ", qe::ITraceService::Information);
    Trace(qe::ITraceService::Information, L"req=0x%0.8X info=0x%0.8X, length=%u)",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)), static_cast<unsigned>(status),
          static_cast<unsigned>(length));
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: {
        std::uint32_t const code = CheckServerCertificate();
        if (code != 0)
            return code;
        return WriteOrReceive();
    }
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: {
        DWORD written = 0;
        if (information)
            std::memcpy(&written, information, sizeof written);
        m_OutOffset += written;
        return WriteOrReceive();
    }
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
        DWORD code = 0;
        DWORD size = sizeof code;
        if (!WinHttpQueryHeaders(m_Request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &code,
                                 &size, nullptr)) {
            std::uint32_t const error = GetLastError();
            Trace(qe::ITraceService::Exception, L"WinHttpQueryHeaders error code = %u [0x%0.8X]", error, error);
            return error;
        }
        if (code == 401 && !m_AuthTried)
            return Authenticate();
        if (code != 200) {
            if (code == 401)
                TraceAuthenticationFailure();
            Trace(qe::ITraceService::Information,
                  L"WinHttpRequest::OnCallback(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) ---> Exit(%u)",
                  static_cast<unsigned>(code));
            return code;
        }
        if (!WinHttpQueryDataAvailable(m_Request.Get(), nullptr)) {
            std::uint32_t const error = GetLastError();
            Trace(qe::ITraceService::Exception, L"WinHttpQueryDataAvailable error code = %u [0x%0.8X]", error, error);
            return error;
        }
        return 0;
    }
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
        DWORD available = 0;
        if (information)
            std::memcpy(&available, information, sizeof available);
        if (available == 0) {
            if (!m_Completion.IsEmpty())
                m_Completion.Invoke(SmartPtr<IWinHttpAsyncRequest>(this));
            return 0;
        }
        try {
            m_Response.reserve(m_Response.size() + available);
            m_ReadBuffer.resize(available);
        } catch (std::bad_alloc const&) {
            return kNoMemory;
        }
        DWORD const toRead = std::min<DWORD>(available, m_ReceiveBlockSize);
        if (!WinHttpReadData(m_Request.Get(), m_ReadBuffer.data(), toRead, nullptr)) {
            std::uint32_t const error = GetLastError();
            Trace(qe::ITraceService::Exception, L"WinHttpReadData error code = %u [0x%0.8X]", error, error);
            return error;
        }
        Trace(qe::ITraceService::Information, L"ReceiveBlockSize:%u", m_ReceiveBlockSize);
        return 0;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
        if (information && length != 0) {
            auto const* bytes = static_cast<BYTE const*>(information);
            m_Response.insert(m_Response.end(), bytes, bytes + length);
            m_ReadBuffer.clear();
        }
        if (!WinHttpQueryDataAvailable(m_Request.Get(), nullptr)) {
            std::uint32_t const error = GetLastError();
            Trace(qe::ITraceService::Exception, L"WinHttpQueryDataAvailable error code = %u [0x%0.8X]", error, error);
            return error;
        }
        return 0;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        WINHTTP_ASYNC_RESULT result{0, 0};
        if (information)
            std::memcpy(&result, information, sizeof result);
        std::wstring task = L"unknown";
        if (m_Body.size() >= 74) {
            GUID id;
            std::memcpy(&id, m_Body.data() + 32, sizeof id);
            task = qe::CGuid(id).toString();
        }
        Trace(qe::ITraceService::Exception, L"+++ WINHTTP_CALLBACK_STATUS_REQUEST_ERROR service(%u) code(%u), task(%s)",
              static_cast<unsigned>(result.dwResult), static_cast<unsigned>(result.dwError), task.c_str());
        if (result.dwError != ERROR_WINHTTP_RESEND_REQUEST) {
            if (result.dwError == ERROR_WINHTTP_SECURE_FAILURE)
                TraceAuthenticationFailure();
            Trace(qe::ITraceService::Information,
                  L"WinHttpRequest::OnCallback(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) ---> Exit(%u)",
                  static_cast<unsigned>(result.dwError));
            return result.dwError;
        }
        CompletionDelegate const again(m_Completion);
        std::uint32_t const code = Start(again);
        if (code != 0)
            Trace(qe::ITraceService::Exception, L"WinHttpRequest::Start error code = %u [0x%0.8X]", code, code);
        return code;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
        DWORD flags = 0;
        if (information)
            std::memcpy(&flags, information, sizeof flags);
        Trace(qe::ITraceService::Warning, L"WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: lpvStatusInformation = %u [0x%0.8X]",
              static_cast<unsigned>(flags), static_cast<unsigned>(flags));
        return 0;
    }
    default:
        return 0;
    }
}

} // namespace zemclienttransport
