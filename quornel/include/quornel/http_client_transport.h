#pragma once
// The asynchronous HTTP transport under the packet transport: it posts the
// wire image of one ZEMP frame as one request from the request factory and
// hands the answer, rebuilt as a frame, or the failure to a receiver.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ko/critical_section.h"
#include "ko/handle.h"
#include "qe/guid.h"
#include "quornel/winhttp_request_factory.h"
#include "quornel/zemp_frame.h"

namespace zemclienttransport {

inline constexpr std::uint32_t kTransportNotOpen = 0x80004004; // E_ABORT
inline constexpr std::uint32_t kRequestNotMade = 14;            // ERROR_OUTOFMEMORY
inline constexpr std::uint16_t kSessionCloseCommand = 17;

// The packet transport's side. Its operations only queue work; they are
// called on the HTTP session's threads, outside the transport's lock.
struct IZempReceiver {
    virtual void OnFrameReceiveError(SmartPtr<IZempFrame> const& frame, std::uint32_t error) = 0;
    virtual void OnFrameReceived(SmartPtr<IZempFrame> const& frame) = 0;
    // The last outstanding request of a session whose closing request was sent has ended.
    virtual void OnSessionStrictClose(GUID const& sessionId) = 0;

protected:
    ~IZempReceiver() = default;
};

struct IAsyncClientTransport : virtual SmartPtrObj {
    virtual void Open(IZempReceiver* receiver) = 0;
    virtual void Close() = 0;
    virtual void Send(SmartPtr<IZempFrame> const& frame, std::vector<BYTE> const& expectedCertificate,
                      ClientTimeouts const& timeouts, std::uint16_t port) = 0;
};

class CHttpClientTransport : public IAsyncClientTransport {
public:
    // Null texts leave their fields empty. An empty user name stands for the
    // account of the running process, with no password.
    CHttpClientTransport(SmartPtr<IWinHttpRequestFactory> factory, wchar_t const* agentName, wchar_t const* server,
                         velix::network::Logon const& logon, wchar_t const* path, wchar_t const* verb,
                         wchar_t const* acceptTypes, bool secure, SmartPtr<qe::ITraceService> trace);
    ~CHttpClientTransport() override;
    CHttpClientTransport(CHttpClientTransport const&) = delete;
    CHttpClientTransport& operator=(CHttpClientTransport const&) = delete;

    void Open(IZempReceiver* receiver) override;
    // Final: a closed transport is not opened again.
    void Close() override;
    void Send(SmartPtr<IZempFrame> const& frame, std::vector<BYTE> const& expectedCertificate,
              ClientTimeouts const& timeouts, std::uint16_t port) override;

    // The credentials every new request gets.
    velix::network::Logon GetCredentials();

private:
    void EndOfReceive(SmartPtr<IWinHttpAsyncRequest> request);
    // The sent frame, rebuilt and marked as an error task (null when there
    // is none to report).
    SmartPtr<IZempFrame> FailedFrame(SmartPtr<IWinHttpAsyncRequest> const& request);
    std::uint32_t GetCurrentUser(std::wstring& account);
    void Trace(qe::ITraceService::_trc_category category, wchar_t const* format, ...);

    TCriticalSection m_lock;
    std::wstring m_AgentName;
    std::wstring m_Server;
    std::wstring m_Path;
    std::wstring m_Verb;
    std::wstring m_AcceptTypes;
    bool m_Secure = false;
    WinHttpSession m_Session;
    // Sessions by their bytes: a GUID's text is made only for traces.
    struct GuidLess {
        bool operator()(GUID const& a, GUID const& b) const;
    };
    std::set<GUID, GuidLess> m_StrictCloseSessions;
    std::list<std::pair<SmartPtr<IWinHttpAsyncRequest>, GUID>> m_Outstanding;
    IWinHttpAsyncRequest::CompletionDelegate m_Completion;
    // Under m_lock; closed until Open.
    bool m_Closed = true;
    IZempReceiver* m_Receiver = nullptr;
    // Ends of requests telling the receiver after the lock; Close waits for
    // them, so that none reaches a receiver that has gone.
    std::mutex m_TellingLock;
    std::condition_variable m_TellingDone;
    std::size_t m_Telling = 0;
    SmartPtr<IWinHttpRequestFactory> m_Factory;
    velix::network::Logon m_Credentials;
    SmartPtr<qe::ITraceService> m_Trace;
};

} // namespace zemclienttransport
