#pragma once
// A client transport for the tests: the contract of quornel/client_transport.h
// over one loopback TCP connection to the messaging peer, with the tests' own
// framing (see messaging_peer.py). Each Send writes the CSP stream with its
// command id, session and a new task GUID; a reader thread takes the peer's
// replies and two dispatcher threads decode them with the communication
// manager's decoder and report to the channel filed under the task. Nothing is
// reported on the caller's thread, unless a test asks for failures at once
// (FailAtOnce).
//
// The peer's own requests are decoded the same way and handed to the port
// registry (GetListener), which gives each to the listener of its "vq:To"
// port; SendReply writes the agent's reply under the request's task, and the
// reply channel completes when the peer confirms it took the reply.
//
// A test can script what the real transport meets: a task that fails with a
// code, replies held back until released, a connection dropped (every waiting
// channel gets the lost-connection code and the manager hears of each
// session). Stop (and the destructor) fail what still waits with
// kCancelledCode on a transport thread, signal the session listeners, and join
// every thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ko/handle.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "quornel/client_listener.h"
#include "quornel/client_transport.h"
#include "quornel/communication_manager.h"

namespace quornel_test {

class CTestTransport final : public zemclienttransport::IKWBClientTransport {
public:
    static constexpr std::uint32_t kCancelledCode = 12017;

    // One call of the contract, as the channel made it.
    struct Call {
        // "Send", "SendReply", "SetSessionOptions", "StartPing", "StopPing", "SetSessionListener"
        std::string name;
        std::wstring session;
        std::wstring task; // SendReply's

        std::uint16_t command = 0;
        zemclienttransport::ClientTimeouts timeouts;
        std::vector<std::uint8_t> serverData;
        std::uint16_t remotePort = 0;
    };

    // The locator must hold the communication manager service: its manager's
    // decoder reads the replies and the manager hears of lost connections.
    CTestTransport(std::uint16_t peerPort, SmartPtr<qe::IServiceLocator> const& spLocator);
    ~CTestTransport() override;

    void Send(SmartPtr<velix::data::IReadStream> const& spStream,
              SmartPtr<velix::network::ITransportRequestChannel> const& spChannel, std::uint16_t commandId) override;
    void SendReply(std::wstring const& taskId, SmartPtr<velix::data::IReadStream> const& spStream,
                   SmartPtr<velix::network::ITransportReplyChannel> const& spChannel,
                   std::uint16_t commandId) override;
    void SetSessionOptions(qe::CGuid const& sessionGuid, zemclienttransport::ClientTimeouts const& timeouts,
                           std::vector<std::uint8_t> const& serverData, std::uint16_t remotePort) override;
    void StartPing(qe::CGuid const& sessionGuid) override;
    void StopPing(qe::CGuid const& sessionGuid) override;
    void SetSessionListener(HANDLE event, qe::CGuid const& sessionGuid) override;
    // The port registry; Stop closes its listeners.
    SmartPtr<zemclienttransport::IKWBClientListener> GetListener() override;
    zemclienttransport::CKWBTransportContext GetTransport() override;

    // The next task is not written; a transport thread fails it with the code.
    void FailNextTask(std::uint32_t code);
    // The next Send raises the system error of the code instead.
    void RefuseNextSend(std::uint32_t code);
    // Every later Send and SendReply fails with the code on the caller's
    // thread, inside the call and outside the transport's lock, as the
    // server's bridge fails a reply the packet layer no longer takes; nothing
    // is written or filed. 0 ends it.
    void FailAtOnce(std::uint32_t code);
    // Reports wait until ReleaseReports (Stop releases them too).
    void HoldReports();
    void ReleaseReports();
    // Ends the connection as a lost one: every waiting channel gets the code,
    // and the manager hears of each session they belong to.
    void DropConnection(std::uint32_t code);
    // The code a connection lost by the peer's side gives.
    void SetLostConnectionCode(std::uint32_t code);
    void Stop();

    std::vector<Call> Calls() const;
    bool IsPinging(qe::CGuid const& sessionGuid) const;
    // Channels filed and not yet told their outcome, request and reply channels both.
    std::size_t Waiting() const;
    bool IsTransportThread(std::thread::id id) const;
    // Exceptions a channel's callback let out into a transport thread; the
    // real transport would have ended the process.
    int Escaped() const;
    // The peer's requests the port registry refused (no open port), traced
    // as "Server request refused".
    int Refused() const;

private:
    struct Connection;
    enum class Kind { Reply, PeerRequest, Taken };
    struct Report {
        Kind kind = Kind::Reply;
        std::wstring task;
        bool failed = false;
        std::uint32_t code = 0;
        std::string payload;
    };
    struct Pending {
        SmartPtr<velix::network::ITransportRequestChannel> channel;
        std::wstring session;
    };

    std::shared_ptr<Connection> Connected();
    void Read(std::shared_ptr<Connection> connection);
    void Lost(std::shared_ptr<Connection> const& connection, std::uint32_t code);
    void Dispatch();
    void Deliver(Report const& report);
    void DeliverToReplyChannel(Report const& report);
    void DeliverRequest(Report const& report);
    void Enqueue(Report report);

    std::uint16_t const m_peerPort;
    SmartPtr<qe::IServiceLocator> const m_spLocator;
    qe::CTraceObject m_trace;
    SmartPtr<velix::network::ICommunicationManagerService> m_spManagerService;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<Connection> m_connection;
    std::map<std::wstring, Pending> m_pending;
    struct PendingReply {
        SmartPtr<velix::network::ITransportReplyChannel> channel;
        std::wstring session;
    };
    std::map<std::wstring, PendingReply> m_replies;
    SmartPtr<zemclienttransport::CKWBClientListener> m_spListener;
    std::deque<Report> m_reports;
    std::map<std::wstring, zemclienttransport::ClientTimeouts> m_options;
    std::set<std::wstring> m_pinging;
    std::multimap<std::wstring, THandle> m_listeners;
    std::vector<Call> m_calls;
    std::vector<std::thread> m_readers;
    std::vector<std::thread> m_dispatchers;
    std::set<std::thread::id> m_threadIds;
    std::uint32_t m_failNext = 0;
    std::uint32_t m_refuseNext = 0;
    std::uint32_t m_failAtOnce = 0;
    std::uint32_t m_lostCode = 12030;
    bool m_hold = false;
    bool m_stopping = false;
    bool m_stopped = false;
    int m_escaped = 0;
    int m_refused = 0;
    std::mutex m_writeMutex;
};

} // namespace quornel_test
