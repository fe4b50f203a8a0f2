// Lock order: a request's lock, then the transport's. EndOfReceive is
// entered holding the ending request's lock, so Send takes no request's lock
// under the transport's: it creates and starts requests outside it (a start's
// completion may also run at once on another thread).

#include "quornel/http_client_transport.h"

#include <cstdarg>
#include <cstring>
#include <exception>
#include <memory>

#include "ko/lock.h"
#include "platform/access_token.h"
#include "platform/catch_all.h"
#include "platform/computer_name.h"
#include "platform/global_memory.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/sid.h"
#include "qe/account_lookup.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace zemclienttransport {

namespace {

constexpr std::uint32_t kSecureProtocols = 0x80 | 0x200 | 0x800; // TLS 1.0, 1.1, 1.2

std::wstring Text(wchar_t const* text) { return text ? std::wstring(text) : std::wstring(); }

} // namespace

bool CHttpClientTransport::GuidLess::operator()(GUID const& a, GUID const& b) const
{
    return std::memcmp(&a, &b, sizeof a) < 0;
}

CHttpClientTransport::CHttpClientTransport(SmartPtr<IWinHttpRequestFactory> factory, wchar_t const* agentName,
                                           wchar_t const* server, velix::network::Logon const& logon,
                                           wchar_t const* path, wchar_t const* verb, wchar_t const* acceptTypes,
                                           bool secure, SmartPtr<qe::ITraceService> trace)
    : m_Trace(std::move(trace))
{
    if (!factory)
        qe::Guard::ThrowNullArgumentException(
            L"spWinHttpRequestFactory", QE_THROW_PLACE("CHttpClientTransport::CHttpClientTransport"));
    m_Factory = std::move(factory);
    m_AgentName = Text(agentName);
    m_Server = Text(server);
    m_Path = Text(path);
    m_Verb = Text(verb);
    m_AcceptTypes = Text(acceptTypes);
    m_Secure = secure;

    if (!m_Session.Attach(WinHttpOpen(m_AgentName.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                      WINHTTP_FLAG_ASYNC))) {
        std::uint32_t const code = GetLastError();
        Trace(qe::ITraceService::Exception,
              L"CHttpClientTransport::CHttpClientTransport m_Session.Initialize error code = %u [0x%0.8X]", code, code);
        qe::Guard::ThrowSystemException(static_cast<int>(code),
                                        QE_THROW_PLACE("CHttpClientTransport::CHttpClientTransport"));
    }
    DWORD protocols = kSecureProtocols;
    if (std::uint32_t const code = m_Session.SetOption(WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        Trace(qe::ITraceService::Exception,
              L"WinHttpSession::SetOption(WINHTTP_OPTION_SECURE_PROTOCOLS) error code = %u [0x%0.8X]", code, code);
        qe::Guard::ThrowSystemException(static_cast<int>(code),
                                        QE_THROW_PLACE("CHttpClientTransport::CHttpClientTransport"));
    }

    m_Credentials = logon;
    if (m_Credentials.User().empty()) {
        std::wstring account;
        TLock lock(m_lock);
        if (std::uint32_t const code = GetCurrentUser(account)) {
            Trace(qe::ITraceService::Exception,
                  L"CHttpClientTransport::CHttpClientTransport GetCurrentUser error code = %u [0x%0.8X]", code, code);
            qe::Guard::ThrowSystemException(static_cast<int>(code),
                                            QE_THROW_PLACE("CHttpClientTransport::CHttpClientTransport"));
        }
        m_Credentials = velix::network::Logon(account, {}, L"");
    }
}

CHttpClientTransport::~CHttpClientTransport()
{
    try {
        Close();
    } catch (std::exception const& e) {
        if (m_Trace)
            m_Trace->WriteTrace(qe::ITraceService::Exception, "CHttpClientTransport::~CHttpClientTransport %s",
                                e.what());
    } VELIX_CATCH_EVERYTHING {
        if (m_Trace)
            m_Trace->WriteTrace(qe::ITraceService::Exception,
                                "CHttpClientTransport::~CHttpClientTransport unknown exception");
    }
}

void CHttpClientTransport::Trace(qe::ITraceService::_trc_category category, wchar_t const* format, ...)
{
    if (!m_Trace)
        return;
    std::va_list args;
    va_start(args, format);
    m_Trace->WriteTrace(category, format, args);
    va_end(args);
}

velix::network::Logon CHttpClientTransport::GetCredentials()
{
    TLock lock(m_lock);
    return m_Credentials;
}

void CHttpClientTransport::Open(IZempReceiver* receiver)
{
    if (!receiver)
        qe::Guard::ThrowNullArgumentException(L"pZempReceiver", QE_THROW_PLACE("CHttpClientTransport::Open"));
    TLock lock(m_lock);
    m_Receiver = receiver;
    m_Completion.Add(std::make_pair(this, &CHttpClientTransport::EndOfReceive));
    m_Closed = false;
}

void CHttpClientTransport::Send(SmartPtr<IZempFrame> const& frame, std::vector<BYTE> const& expectedCertificate,
                                ClientTimeouts const& timeouts, std::uint16_t port)
{
    IZempReceiver* receiver = nullptr;
    {
        TLock lock(m_lock);
        receiver = m_Receiver;
        if (m_Closed) {
            Trace(qe::ITraceService::Exception, L"CHttpClientTransport::Send Client transport not initialized");
            if (receiver)
                receiver->OnFrameReceiveError(frame, kTransportNotOpen);
            return;
        }
    }
    GUID const sessionId = frame->GetSessionId();
    std::vector<std::uint8_t> const& wire = frame->GetBuffer();
    // The trace's texts are made only for a trace that is on.
    if (m_Trace)
        Trace(qe::ITraceService::Information, L"Send to server (TaskId = %s, TaskType = %s, CommandID = %u, size=%u) ",
              qe::CGuid(frame->GetTaskId()).toString().c_str(), frame->GetTypeName().c_str(),
              static_cast<unsigned>(frame->GetCommandId()), static_cast<unsigned>(wire.size()));

    SmartPtr<IWinHttpAsyncRequest> request;
    try {
        request = m_Factory->CreateWinHttpAsyncRequest(timeouts.receiveBlockSize, GetCredentials(), m_Server, m_Path,
                                                       m_Verb, m_AcceptTypes, port, m_Secure, m_Trace);
    } VELIX_CATCH_ALL {
    }
    if (!request) {
        Trace(qe::ITraceService::Exception, L"CHttpClientTransport::Send Memory allocation error");
        receiver->OnFrameReceiveError(frame, kRequestNotMade);
        return;
    }
    // Create runs outside the transport's lock: a request handed out again
    // is the same object whose callbacks take its lock before the
    // transport's, so holding ours around its lock would invert the order.
    HINTERNET session = nullptr;
    {
        TLock lock(m_lock);
        session = m_Session.Get();
    }
    std::uint32_t const created = request->Create(expectedCertificate, timeouts, session);
    if (created != 0) {
        Trace(qe::ITraceService::Exception,
              L"CHttpClientTransport::Send spReq->Init() returned error code = %d [0x%0.8X]", created, created);
        receiver->OnFrameReceiveError(frame, created);
        return;
    }
    request->SetRequest(sessionId, wire);
    IWinHttpAsyncRequest::CompletionDelegate completion;
    bool closed = false;
    {
        TLock lock(m_lock);
        // A Close that ran meanwhile has already waited for the live
        // requests: this one must not stay live without a handler.
        closed = m_Closed;
        if (!closed) {
            m_Outstanding.emplace_back(request, sessionId);
            if (frame->GetCommandId() == kSessionCloseCommand)
                m_StrictCloseSessions.insert(sessionId);
            // Copied under the lock: Close changes the delegate.
            completion = m_Completion;
        }
    }
    if (closed) {
        request->Reset();
        Trace(qe::ITraceService::Exception, L"CHttpClientTransport::Send Client transport not initialized");
        receiver->OnFrameReceiveError(frame, kTransportNotOpen);
        return;
    }
    std::uint32_t const code = request->Start(completion);
    if (code != 0) {
        TLock lock(m_lock);
        for (auto it = m_Outstanding.begin(); it != m_Outstanding.end(); ++it) {
            if (it->first.get() == request.get()) {
                m_Outstanding.erase(it);
                break;
            }
        }
        Trace(qe::ITraceService::Exception,
              L"CHttpClientTransport::Send spReq->Start() returned error code = %d [0x%0.8X]", code, code);
        receiver->OnFrameReceiveError(frame, code);
    }
}

void CHttpClientTransport::EndOfReceive(SmartPtr<IWinHttpAsyncRequest> request)
{
    // The receiver is told after the lock: a caller woken by it sends its
    // next frame at once, and that sending takes the lock first.
    SmartPtr<IZempFrame> received;
    SmartPtr<IZempFrame> failed;
    std::uint32_t error = 0;
    bool strictClose = false;
    GUID sessionId = GUID_NULL;
    IZempReceiver* receiver = nullptr;
    {
        TLock lock(m_lock);
        if (m_Closed) {
            Trace(qe::ITraceService::Information,
                  L"CHttpClientTransport::EndOfReceive An object of class CHttpClientTransport finished its work, the "
                  L"response from the server %p will not be processed",
                  static_cast<void*>(request.get()));
            return;
        }
        receiver = m_Receiver;
        try {
            std::vector<BYTE> const response = request->GetResponse();
            error = request->GetError();
            if (error != 0)
                throw qe::Guard::CTransportException(error);
            SmartPtr<IZempFrame> const frame(new CZempFrame(response, 2));
            if (m_Trace)
                Trace(qe::ITraceService::Information,
                      L"Receive from server (TaskId = %s, TaskType = %s, CommandId = %u, size=%u)",
                      qe::CGuid(frame->GetTaskId()).toString().c_str(), frame->GetTypeName().c_str(),
                      static_cast<unsigned>(frame->GetCommandId()), static_cast<unsigned>(frame->GetBuffer().size()));
            Trace(qe::ITraceService::Information,
                  L"CHttpClientTransport::EndOfReceive vecReceiveBuffer.size() = %u. Before exit",
                  static_cast<unsigned>(response.size()));
            received = frame;
        } catch (std::exception const& e) {
            if (m_Trace)
                m_Trace->WriteTrace(qe::ITraceService::Exception, "CHttpClientTransport::EndOfReceive Exception: %s",
                                    e.what());
            failed = FailedFrame(request);
        } VELIX_CATCH_ALL {
            if (m_Trace)
                m_Trace->WriteTrace(qe::ITraceService::Exception,
                                    "CHttpClientTransport::EndOfReceive Unknown exception");
            failed = FailedFrame(request);
        }
        bool found = false;
        for (auto it = m_Outstanding.begin(); it != m_Outstanding.end(); ++it) {
            if (it->first.get() == request.get()) {
                sessionId = it->second;
                found = true;
                m_Outstanding.erase(it);
                break;
            }
        }
        if (!found)
            sessionId = request->GetSessionId();
        if (m_StrictCloseSessions.count(sessionId) != 0) {
            bool others = false;
            for (auto const& entry : m_Outstanding)
                others = others || std::memcmp(&entry.second, &sessionId, sizeof sessionId) == 0;
            if (!others) {
                m_StrictCloseSessions.erase(sessionId);
                strictClose = true;
            }
        }
        request->Reset();
        if (!received && !failed && !strictClose)
            return;
        std::lock_guard telling(m_TellingLock);
        ++m_Telling;
    }
    struct Told {
        CHttpClientTransport& transport;
        ~Told()
        {
            std::lock_guard telling(transport.m_TellingLock);
            if (--transport.m_Telling == 0)
                transport.m_TellingDone.notify_all();
        }
    } const told{*this};
    if (received)
        receiver->OnFrameReceived(received);
    else if (failed)
        receiver->OnFrameReceiveError(failed, error);
    if (strictClose)
        receiver->OnSessionStrictClose(sessionId);
}

SmartPtr<IZempFrame> CHttpClientTransport::FailedFrame(SmartPtr<IWinHttpAsyncRequest> const& request)
{
    try {
        std::vector<BYTE> const body = request->GetRequestBody();
        if (body.empty())
            return SmartPtr<IZempFrame>();
        SmartPtr<IZempFrame> const sent(new CZempFrame(body, 2));
        sent->SetErrorTask();
        return sent;
    } VELIX_CATCH_ALL {
        Trace(qe::ITraceService::Exception, L"CHttpClientTransport::EndOfReceive the failure could not be reported");
    }
    return SmartPtr<IZempFrame>();
}

void CHttpClientTransport::Close()
{
    HINTERNET session = nullptr;
    {
        TLock lock(m_lock);
        m_Closed = true;
        m_Completion.Remove(std::make_pair(this, &CHttpClientTransport::EndOfReceive));
        m_Outstanding.clear();
        session = m_Session.Get();
        m_Session.Attach(nullptr);
    }
    {
        // No end of a request tells the receiver once m_Closed is set.
        std::unique_lock telling(m_TellingLock);
        m_TellingDone.wait(telling, [this] { return m_Telling == 0; });
    }
    // Closed outside the lock: closing may wait for the platform's own
    // threads, which may be on their way into EndOfReceive.
    if (session)
        WinHttpCloseHandle(session);
    Trace(qe::ITraceService::Information, L"CHttpClientTransport::Close Waiting until work out all HTTP requests");
    m_Factory->WaitAllRequests();
    Trace(qe::ITraceService::Information, L"CHttpClientTransport::Close All HTTP requests worked out");
}

std::uint32_t CHttpClientTransport::GetCurrentUser(std::wstring& account)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        Trace(qe::ITraceService::Exception, L"OpenProcessToken() fail");
        return GetLastError();
    }
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        std::uint32_t const code = GetLastError();
        CloseHandle(token);
        Trace(qe::ITraceService::Exception, L"GetTokenInformation() fail");
        return code;
    }
    std::unique_ptr<void, HGLOBAL (*)(HGLOBAL)> info(GlobalAlloc(GPTR, size), &GlobalFree);
    if (!info) {
        std::uint32_t const code = GetLastError();
        CloseHandle(token);
        Trace(qe::ITraceService::Exception, L"pUserInfo is NULL");
        return code;
    }
    if (!GetTokenInformation(token, TokenUser, info.get(), size, &size)) {
        std::uint32_t const code = GetLastError();
        CloseHandle(token);
        Trace(qe::ITraceService::Exception, L"GetTokenInformation() fail");
        return code;
    }
    CloseHandle(token);
    PSID const user = static_cast<TOKEN_USER*>(info.get())->User.Sid;
    PSID system = nullptr;
    if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &system)) {
        Trace(qe::ITraceService::Exception, L"AllocateAndInitializeSid() fail");
        return GetLastError();
    }
    bool const localSystem = EqualSid(user, system) != FALSE;
    FreeSid(system);

    std::wstring name;
    std::wstring domain;
    std::uint32_t code = 0;
    if (localSystem) {
        std::vector<wchar_t> buffer(1024, L'\0');
        DWORD length = static_cast<DWORD>(buffer.size());
        if (GetComputerNameExW(ComputerNamePhysicalNetBIOS, buffer.data(), &length)) {
            name.assign(buffer.data(), length);
            name += L"$";
            qe::SidHolder sid;
            code = qe::LookupAccountNameInfo(name.c_str(), sid, domain);
        } else {
            code = GetLastError();
        }
        Trace(qe::ITraceService::Information, L"return GetCurrentUser() local system acount.");
    } else {
        code = qe::LookupAccountSidNames(user, name, domain);
        Trace(qe::ITraceService::Information, L"return GetCurrentUser() NOT local system acount.");
    }
    account = qe::MakeFullAccountName(name, domain);
    Trace(qe::ITraceService::Information, L"+++ GetCurrentUser(%s)", account.c_str());
    return code;
}

} // namespace zemclienttransport
