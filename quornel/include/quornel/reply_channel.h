#pragma once
// The agent's side of exchanges that the server starts. The transport hands
// each request it receives for an open logical port to that port's channel
// listener, which queues it; accepting takes the oldest request out as a
// reply channel, which holds the request and sends the agent's one reply back
// through the transport under the request's task. The transport reports on
// its own threads whether the server took the reply.
//
// A request whose "vq:SessionID" is missing or is no GUID could never be
// answered under its session: the listener refuses it on arrival (traced)
// instead of queueing it, so no acceptor takes it out only to fail on it.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "ko/smart_ptr.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/service.h"
#include "qe/trace_service.h"
#include "quornel/async_operation.h"
#include "quornel/client_transport.h"
#include "quornel/communication_object.h"
#include "quornel/message.h"

namespace velix::network {

struct ICommunicationManagerService;

struct IRequestContext : virtual SmartPtrObj {
    // BeginReply without a callback, then EndReply.
    virtual void Reply(SmartPtr<velix::messaging::IMessage> const& spReply) = 0;
    virtual SmartPtr<IAsyncHandle> BeginReply(SmartPtr<velix::messaging::IMessage> const& spReply,
                                              AsyncCallback const& callback, SmartPtr<SmartPtrObj> const& state) = 0;
    virtual SmartPtr<IAsyncHandle> BeginReply(SmartPtr<velix::messaging::IMessage> const& spReply) = 0;
    // Waits until the server took the reply; a transport error raises.
    virtual void EndReply(SmartPtr<IAsyncHandle> const& spAsyncHandle) = 0;
    virtual SmartPtr<velix::messaging::IMessage> GetRequestMessage() = 0;
};

struct IReplyChannel : ICommunicationObject {
    // BeginReceiveRequest without a callback, then EndReceiveRequest.
    virtual SmartPtr<IRequestContext> ReceiveRequest() = 0;
    virtual SmartPtr<IAsyncHandle> BeginReceiveRequest(AsyncCallback const& callback,
                                                       SmartPtr<SmartPtrObj> const& state) = 0;
    virtual SmartPtr<IAsyncHandle> BeginReceiveRequest() = 0;
    virtual SmartPtr<IRequestContext> EndReceiveRequest(SmartPtr<IAsyncHandle> const& spAsyncHandle) = 0;
};

struct IReplyChannelListener : ICommunicationObject {
    // BeginAcceptChannel without a callback, then EndAcceptChannel.
    virtual SmartPtr<IReplyChannel> AcceptChannel() = 0;
    virtual SmartPtr<IAsyncHandle> BeginAcceptChannel(AsyncCallback const& callback,
                                                      SmartPtr<SmartPtrObj> const& state) = 0;
    virtual SmartPtr<IAsyncHandle> BeginAcceptChannel() = 0;
    // Waits until a request is queued or the listener closes; a closed
    // listener raises the abort error, a queue another acceptor emptied the
    // invalid-operation error.
    virtual SmartPtr<IReplyChannel> EndAcceptChannel(SmartPtr<IAsyncHandle> const& spAsyncHandle) = 0;
};

// Waits this long for the server to take a reply.
inline constexpr std::int32_t kReplyWaitLimit = 900000;
// What every converter of a channel is given as its archiver size.
inline constexpr std::uint32_t kConverterArchiverSize = 0x500000;

class CHttpClientReplyChannel : public CCommunicationObject<IReplyChannel>,
                                public IRequestContext,
                                public CAsyncOperation,
                                public ITransportReplyChannel {
public:
    // The locator must hold the communication manager service.
    CHttpClientReplyChannel(std::wstring const& taskId, SmartPtr<velix::messaging::IMessage> const& spRequest,
                            SmartPtr<qe::IServiceLocator> const& spLocator,
                            zemclienttransport::IKWBClientTransport* pTransport, qe::CGuid const& sessionGuid);
    // The same with its own wait limit in milliseconds (-1 without end).
    CHttpClientReplyChannel(std::wstring const& taskId, SmartPtr<velix::messaging::IMessage> const& spRequest,
                            SmartPtr<qe::IServiceLocator> const& spLocator,
                            zemclienttransport::IKWBClientTransport* pTransport, qe::CGuid const& sessionGuid,
                            std::int32_t waitLimit);
    // The same reaching the transport through its reach: a reply after the
    // transport has gone fails with ERROR_WINHTTP_OPERATION_CANCELLED.
    CHttpClientReplyChannel(std::wstring const& taskId, SmartPtr<velix::messaging::IMessage> const& spRequest,
                            SmartPtr<qe::IServiceLocator> const& spLocator,
                            std::shared_ptr<zemclienttransport::CTransportReach> spReach,
                            qe::CGuid const& sessionGuid);
    ~CHttpClientReplyChannel() override;

    // The request is already here: a callback runs at once, on the caller's
    // thread, with an empty handle.
    SmartPtr<IRequestContext> ReceiveRequest() override;
    SmartPtr<IAsyncHandle> BeginReceiveRequest(AsyncCallback const& callback,
                                               SmartPtr<SmartPtrObj> const& state) override;
    SmartPtr<IAsyncHandle> BeginReceiveRequest() override;
    SmartPtr<IRequestContext> EndReceiveRequest(SmartPtr<IAsyncHandle> const& spAsyncHandle) override;

    // The headers the reply lacks are taken from the request ("vq:To" from
    // its From, "vq:From" from its To, its session, a new MessageId,
    // "vq:RelatesTo" from its MessageId, its "vq:TaskID" when it had one).
    void Reply(SmartPtr<velix::messaging::IMessage> const& spReply) override;
    // A transport that fails or completes the reply at once runs the
    // callback on this thread, inside the call; the channel's lock is not
    // held then.
    SmartPtr<IAsyncHandle> BeginReply(SmartPtr<velix::messaging::IMessage> const& spReply,
                                      AsyncCallback const& callback, SmartPtr<SmartPtrObj> const& state) override;
    SmartPtr<IAsyncHandle> BeginReply(SmartPtr<velix::messaging::IMessage> const& spReply) override;
    void EndReply(SmartPtr<IAsyncHandle> const& spAsyncHandle) override;
    SmartPtr<velix::messaging::IMessage> GetRequestMessage() override;

    // From a transport thread; an error of the callback is traced and dropped.
    void OnComplete() override;
    void OnError(std::uint32_t errorCode) override;
    qe::CGuid GetSessionId() override;

private:
    void SetSystemHeaders(SmartPtr<velix::messaging::IMessage> const& spRequest,
                          SmartPtr<velix::messaging::IMessage> const& spReply);
    void InvokeCallback(char const* context);

    qe::CTraceObject m_trace;
    std::wstring m_taskId;
    SmartPtr<velix::messaging::IMessage> m_spRequest;
    SmartPtr<ICommunicationManagerService> m_spCommunicationManagerService;
    zemclienttransport::IKWBClientTransport* m_pTransport;
    std::shared_ptr<zemclienttransport::CTransportReach> m_spReach;
    std::uint32_t m_transportError;
    qe::CGuid m_sessionGuid;
};

class CHttpClientChannelListener : public CCommunicationObject<IReplyChannelListener>,
                                   public qe::IDisposable,
                                   public CAsyncOperation,
                                   public ITransportChannelListener {
public:
    // The reach, when given, is how the reply channels reach the transport.
    CHttpClientChannelListener(SmartPtr<qe::IServiceLocator> const& spLocator,
                               zemclienttransport::IKWBClientTransport* pTransport,
                               std::shared_ptr<zemclienttransport::CTransportReach> spReach = {});
    ~CHttpClientChannelListener() override;

    SmartPtr<IReplyChannel> AcceptChannel() override;
    // Clears the closed flag: accepting works again after a close.
    SmartPtr<IAsyncHandle> BeginAcceptChannel(AsyncCallback const& callback,
                                              SmartPtr<SmartPtrObj> const& state) override;
    SmartPtr<IAsyncHandle> BeginAcceptChannel() override;
    // The channel handed out is wrapped in the converting reply channel.
    SmartPtr<IReplyChannel> EndAcceptChannel(SmartPtr<IAsyncHandle> const& spAsyncHandle) override;

    // From a transport thread: Enqueue, then NotifyAcceptor.
    void OnRequest(std::wstring const& taskId, SmartPtr<velix::messaging::IMessage> const& spRequest) override;
    // The two halves of OnRequest, for a caller that hands the request over
    // under a lock of its own: the acceptor's callback runs in
    // NotifyAcceptor, which is called once that lock is released. Enqueue
    // is false for a refused request.
    bool Enqueue(std::wstring const& taskId, SmartPtr<velix::messaging::IMessage> const& spRequest);
    void NotifyAcceptor();

    // Closes an open listener, then lets go of the locator.
    void Dispose() override;

    // Requests waiting to be accepted.
    std::size_t Queued();

protected:
    void OnClose() override;
    void OnCloseIfOpened() override;

private:
    void CloseQueue();
    void CheckStateForThrowException();
    std::pair<std::wstring, SmartPtr<velix::messaging::IMessage>> PopRequestMessage();

    qe::CTraceObject m_trace;
    bool m_closed;
    std::deque<std::pair<std::wstring, SmartPtr<velix::messaging::IMessage>>> m_queue;
    SmartPtr<qe::IServiceLocator> m_spLocator;
    zemclienttransport::IKWBClientTransport* m_pTransport;
    std::shared_ptr<zemclienttransport::CTransportReach> m_spReach;
};

} // namespace velix::network
