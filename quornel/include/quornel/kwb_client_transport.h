#pragma once
// The messaging runtime's client transport over the packet client transport:
// every message a channel sends becomes a task with a fresh task id, filed
// with its channel until the answer or the failure comes back; the server's
// own requests are decoded and handed to the port registry; and a failure
// that means the session's connection is gone (the long poll failed, a reply
// to the server failed, a 500) fails every channel of that session, stops its
// ping and tells the communication manager.
//
// Locking: the transport lock guards the packet transport and the listener
// pointers; each channel map has its own lock, taken after the transport
// lock where both are held. The packet transport is never called under
// either lock, and no channel or port is called under them, so the packet
// transport's own lock and these are never held in two orders.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "quornel/client_listener.h"
#include "quornel/client_transport.h"
#include "quornel/communication_manager.h"
#include "quornel/logon.h"
#include "quornel/winhttp_request_factory.h"
#include "quornel/zemp_client_transport.h"

namespace zemclienttransport {

class CKWBClientTransport : public IKWBClientTransport, public IZempListener {
public:
    static constexpr std::uint16_t kDataTypeMessage = 5;
    static constexpr std::uint64_t kMaxSendingTasks = 100;
    static constexpr std::uint32_t kServerError = 500;

    // Raises the service-not-found error "ICommunicationManagerService" when
    // the locator lacks the manager's service; the packet transport's Open
    // errors leave the constructor too.
    CKWBClientTransport(std::wstring const& clientKind, std::wstring const& server,
                        velix::network::Logon const& logon, std::wstring const& requestPath,
                        SmartPtr<qe::IServiceLocator> const& spLocator);
    ~CKWBClientTransport() override;
    CKWBClientTransport(CKWBClientTransport const&) = delete;
    CKWBClientTransport& operator=(CKWBClientTransport const&) = delete;

    // IKWBClientTransport
    void Send(SmartPtr<velix::data::IReadStream> const& spStream,
              SmartPtr<velix::network::ITransportRequestChannel> const& spChannel, std::uint16_t commandId) override;
    void SendReply(std::wstring const& taskId, SmartPtr<velix::data::IReadStream> const& spStream,
                   SmartPtr<velix::network::ITransportReplyChannel> const& spChannel,
                   std::uint16_t commandId) override;
    void SetSessionOptions(qe::CGuid const& sessionGuid, ClientTimeouts const& timeouts,
                           std::vector<std::uint8_t> const& serverData, std::uint16_t remotePort) override;
    void StartPing(qe::CGuid const& sessionGuid) override;
    void StopPing(qe::CGuid const& sessionGuid) override;
    void SetSessionListener(HANDLE event, qe::CGuid const& sessionGuid) override;
    SmartPtr<IKWBClientListener> GetListener() override;
    CKWBTransportContext GetTransport() override;

    // IZempListener, called by the packet transport's threads.
    SmartPtr<IZempStream> CreateReceiveStream() override;
    void ProcessReceiveTask(SmartPtr<IZempTask> const& sentTask, SmartPtr<IZempTask> const& receivedTask) override;
    void ProcessTaskError(SmartPtr<IZempAbstractPacket> const& packet, std::uint32_t error) override;
    void OnTaskComplete(qe::CGuid const& taskId) override;

    // Channels filed and not yet told their outcome.
    std::size_t RequestChannelCount();
    std::size_t ReplyChannelCount();
    bool IsRequestChannelFiled(qe::CGuid const& taskId);

private:
    bool IsLostConnection(SmartPtr<IZempAbstractPacket> const& packet, std::uint32_t error);
    void ClearAllChannels(qe::CGuid const& sessionId, std::uint32_t error);
    SmartPtr<IZempClientTransport> PacketTransport();
    SmartPtr<velix::network::ICommunicationManagerEnvironment> Environment();

    qe::CTraceObject m_trace;
    TCriticalSection m_lock;
    SmartPtr<CZempClientTransport> m_spZempTransport;
    CKWBTransportContext m_transportRef;
    // Shared with the request and reply channels, which may outlive the transport.
    std::shared_ptr<CTransportReach> m_spReach;
    SmartPtr<CKWBClientListener> m_spListener;
    std::wstring m_clientKind;
    std::wstring m_server;
    std::wstring m_requestPath;
    velix::network::Logon m_logon;
    SmartPtr<velix::network::ICommunicationManagerService> m_spManagerService;
    SmartPtr<velix::network::IKWBConnectionEvent> m_spConnectionEvent;
    std::mutex m_requestLock;
    std::map<qe::CGuid, SmartPtr<velix::network::ITransportRequestChannel>> m_requestChannels;
    std::mutex m_replyLock;
    std::map<qe::CGuid, SmartPtr<velix::network::ITransportReplyChannel>> m_replyChannels;
    SmartPtr<IWinHttpRequestFactory> m_spWinHttpRequestFactory;
    qe::CTraceObject m_transportTrace;
    qe::CTraceObject m_httpTrace;
};

} // namespace zemclienttransport
