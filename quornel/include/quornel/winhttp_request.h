#pragma once
// The asynchronous HTTPS request that posts one ZEMP frame and hands back
// the answer or the failure code, the owners of its WinHTTP handles, and the
// process-wide registry that keeps a request alive while WinHTTP may still
// call it and holds finished requests for reuse.
//
// Failures are u32 codes mixing Win32, WinHTTP and HRESULT values, or the
// HTTP status itself for any answer but 200.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "platform/com.h"
#include "platform/systime.h"
#include "platform/winhttp.h"
#include "qe/delegate.h"
#include "qe/trace_service.h"
#include "quornel/client_timeouts.h"
#include "quornel/logon.h"

namespace zemclienttransport {

inline constexpr std::uint32_t kCertificateMismatch = 0x80090325;  // SEC_E_UNTRUSTED_ROOT
inline constexpr std::uint32_t kNoMemory = 0x8007000E;
inline constexpr std::uint32_t kNoSupportedAuthScheme = 1260;

// Owner of one WinHTTP handle, guarded by its own recursive lock.
class WinHttpHandle : public ILock {
public:
    WinHttpHandle() = default;
    WinHttpHandle(WinHttpHandle const&) = delete;
    WinHttpHandle& operator=(WinHttpHandle const&) = delete;
    bool Lock(unsigned int milliseconds) override { return m_lock.Lock(milliseconds); }
    void Lock() override { m_lock.Lock(); }
    void Unlock() override { m_lock.Unlock(); }
    virtual ~WinHttpHandle() { Close(); }

    // Stores the handle (one already held is not closed); whether it is non-null.
    bool Attach(HINTERNET handle);
    HINTERNET Get();
    void Close();
    // 0 on success, else the last error.
    std::uint32_t SetOption(std::uint32_t option, void* buffer, std::uint32_t length);
    std::uint32_t QueryOption(std::uint32_t option, void* buffer, std::uint32_t* length);

private:
    TCriticalSection m_lock;
    HINTERNET m_handle = nullptr;
};

class WinHttpConnection : public WinHttpHandle {
public:
    // 0, or the last error when the connection could not be made.
    std::uint32_t Initialize(std::wstring const& server, std::uint16_t port, HINTERNET session);
};

class WinHttpSession : public WinHttpHandle {};

struct IWinHttpAsyncRequest : virtual SmartPtrObj {
    using CompletionDelegate = qe::CDelegate<void(SmartPtr<IWinHttpAsyncRequest>)>;

    virtual std::uint32_t Create(std::vector<BYTE> const& expectedCertificate, ClientTimeouts const& timeouts,
                                 HINTERNET session) = 0;
    virtual void Reset() = 0;
    virtual std::uint32_t Start(CompletionDelegate const& completion) = 0;
    virtual void SetRequest(GUID const& sessionId, std::vector<BYTE> const& body) = 0;
    virtual std::vector<BYTE> GetResponse() = 0;
    virtual std::vector<BYTE> GetRequestBody() = 0;
    virtual std::uint32_t GetError() = 0;
    virtual FILETIME GetResetTime() = 0;
    virtual GUID GetSessionId() = 0;
};

// The process-wide registry of requests WinHTTP may still call (live) and of
// finished ones whose connection is kept for reuse (idle).
class WinHttpRequestRegistry {
public:
    // Ordered by address; found by address too, so a lookup never takes a
    // reference to an object that may be gone.
    struct ByIdentity {
        using is_transparent = void;
        static IWinHttpAsyncRequest* Of(SmartPtr<IWinHttpAsyncRequest> const& p) { return p.get(); }
        static IWinHttpAsyncRequest* Of(IWinHttpAsyncRequest* p) { return p; }
        template <class A, class B>
        bool operator()(A const& a, B const& b) const
        {
            return std::less<IWinHttpAsyncRequest*>()(Of(a), Of(b));
        }
    };
    using RequestSet = std::set<SmartPtr<IWinHttpAsyncRequest>, ByIdentity>;

    static WinHttpRequestRegistry& Instance();

    ILock& GetLock() { return m_lock; }
    // Manual-reset, signalled exactly while no request is live.
    HANDLE NoLiveRequestEvent() const { return m_noLive; }

    void AddLive(SmartPtr<IWinHttpAsyncRequest> const& request);
    // The live request at this address, or null.
    SmartPtr<IWinHttpAsyncRequest> FindLive(IWinHttpAsyncRequest* request);
    // A live request moves to the idle set.
    void OnHandleClosing(IWinHttpAsyncRequest* request);
    // Under GetLock(): the sets themselves.
    RequestSet& Live() { return m_live; }
    RequestSet& Idle() { return m_idle; }
    std::size_t LiveCount();
    std::size_t IdleCount();

    // The certificate a session's server must present on every connection,
    // once a request of that session checked it.
    void SetSessionPin(GUID const& session, std::vector<BYTE> const& certificate);
    std::vector<BYTE> SessionPin(GUID const& session);

private:
    WinHttpRequestRegistry();
    void UpdateEvent();

    TCriticalSection m_lock;
    HANDLE m_noLive = nullptr;
    bool m_noLiveSignalled = true; // what m_noLive was last set to
    RequestSet m_live;
    RequestSet m_idle;
    // By the session's bytes: looked up on every sending.
    struct GuidLess {
        bool operator()(GUID const& a, GUID const& b) const;
    };
    std::map<GUID, std::vector<BYTE>, GuidLess> m_pins;
};

// 0 when the server's certificate matches the expected DER certificate
// (issuer text, serial and public key), 12169 when the expected one cannot
// be decoded, else 0x80090325.
std::uint32_t CompareServerCertificate(void const* serverContext, std::vector<BYTE> const& expected);

class WinHttpRequest : public IWinHttpAsyncRequest {
public:
    WinHttpRequest(std::uint32_t receiveBlockSizeKb, velix::network::Logon credentials, std::wstring server,
                   std::wstring path, std::wstring verb, std::wstring acceptTypes, std::uint16_t port, bool secure,
                   SmartPtr<qe::ITraceService> trace);
    ~WinHttpRequest() override;

    std::uint32_t Create(std::vector<BYTE> const& expectedCertificate, ClientTimeouts const& timeouts,
                         HINTERNET session) override;
    void Reset() override;
    std::uint32_t Start(CompletionDelegate const& completion) override;
    void SetRequest(GUID const& sessionId, std::vector<BYTE> const& body) override;
    std::vector<BYTE> GetResponse() override;
    std::vector<BYTE> GetRequestBody() override;
    std::uint32_t GetError() override;
    FILETIME GetResetTime() override;
    GUID GetSessionId() override;

    // Whether frames for this server, port and scheme may travel over this
    // request's connection (fixed at construction, so no lock is taken).
    bool SameTarget(std::wstring const& server, std::uint16_t port, bool secure) const noexcept
    {
        return m_Port == port && m_Secure == secure && m_Server == server;
    }
    // Whether a caller asking for this request with these values would get
    // what it asked for: the same target, path, verb and accepted types,
    // and the same account, so that a frame never goes out under another
    // caller's credentials.
    // The handle its callbacks now belong to.
    HINTERNET LiveHandle() const { return m_LiveHandle.load(); }
    bool SameRequest(velix::network::Logon const& credentials, std::wstring const& server, std::wstring const& path,
                     std::wstring const& verb, std::wstring const& acceptTypes, std::uint16_t port,
                     bool secure) const;

    static void StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, void* information, DWORD length);

private:
    std::uint32_t OnCallback(HINTERNET handle, DWORD status, void* information, DWORD length);
    void Complete(std::uint32_t code);
    std::uint32_t WriteOrReceive();
    std::uint32_t CheckServerCertificate();
    std::uint32_t Authenticate();
    // Traces why the sending's authentication failed, when the HTTP client says.
    void TraceAuthenticationFailure();
    std::uint32_t SetCredentials(std::wstring const& account);
    void Trace(qe::ITraceService::_trc_category category, wchar_t const* format, ...);

    WinHttpHandle m_Request;
    bool m_Created = false;
    std::vector<BYTE> m_Response;
    std::vector<BYTE> m_Body;
    std::vector<BYTE> m_ReadBuffer;
    GUID m_SessionId{};
    std::uint32_t m_OutOffset = 0;
    std::uint32_t m_Error = 0;
    CompletionDelegate m_Completion;
    bool m_AuthTried = false;
    WinHttpConnection m_Connect;
    // The session m_Connect was made under: a request taken up by another
    // session connects again under that one.
    HINTERNET m_ConnectSession = nullptr;
    std::uint64_t m_ResetTime = 0;
    std::vector<BYTE> m_ExpectedCertificate;
    std::uint32_t m_ReceiveBlockSize;
    SmartPtr<qe::ITraceService> m_Trace;
    velix::network::Logon m_Credentials;
    std::wstring m_Server;
    std::wstring m_Path;
    std::wstring m_Verb;
    std::wstring m_AcceptTypes;
    std::uint16_t m_Port;
    bool m_Secure;
    // The request handle callbacks belong to; those of a handle closed
    // before are dropped.
    std::atomic<HINTERNET> m_LiveHandle{nullptr};
};

} // namespace zemclienttransport
