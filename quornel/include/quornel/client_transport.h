#pragma once
// What the messaging runtime needs of the client transport of the packet
// protocol, and what the transport calls back. The runtime sends requests and
// replies as tasks of a session, hands the transport the session's options,
// starts and stops the session's keep-alive ping and registers the event a
// strict disconnect waits for; the transport reports back to the channel filed
// under each task on one of its own threads, or at once on the caller's,
// inside Send or SendReply (the server's bridge fails a reply the packet layer
// no longer takes there, the packet transport completes a part of a merged
// answer there). A channel therefore calls them with no lock of its own held.
//
// A channel given to Send or SendReply is held by the transport until it has
// been told the outcome (OnResponse, OnComplete or OnError, exactly one of
// them), so a channel cannot go while a transport thread still reports to it.
// The channels the client transport makes reach it through its
// CTransportReach: a request channel may still be ending its request, and a
// reply channel handed to an activity may still answer, after the link that
// made them was taken down. A connection the transport judges lost is also reported to
// its connection-event receiver, the communication manager
// (IKWBConnectionEvent::OnConnectionEvent, quornel/communication_manager.h),
// on a transport thread.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "quornel/client_timeouts.h"
#include "quornel/data_streams.h"
#include "quornel/endpoint_port.h"
#include "quornel/message.h"

namespace velix::network {

struct IReplyChannelListener;

// The request channel's side: the transport files it under a new task id and
// reports the reply or the failure of that task.
struct ITransportRequestChannel : virtual SmartPtrObj {
    // The decoded reply of the task.
    virtual void OnResponse(SmartPtr<velix::messaging::IMessage> const& spReply) = 0;
    // The task failed, or the session's connection was judged lost (then one
    // code for every channel of the session).
    virtual void OnError(std::uint32_t errorCode) = 0;
    // The session the request is sent as a task of.
    virtual qe::CGuid GetSessionId() = 0;
};

// The reply channel's side: the transport reports whether the server took the
// agent's reply to one of its requests.
struct ITransportReplyChannel : virtual SmartPtrObj {
    virtual void OnComplete() = 0;
    virtual void OnError(std::uint32_t errorCode) = 0;
    virtual qe::CGuid GetSessionId() = 0;
};

// The channel listener's side: a request the server started, with the text
// form of its task GUID.
struct ITransportChannelListener : virtual SmartPtrObj {
    virtual void OnRequest(std::wstring const& taskId, SmartPtr<velix::messaging::IMessage> const& spRequest) = 0;
};

} // namespace velix::network

namespace zemclienttransport {

// The transport's port registry: one channel listener per open logical port,
// to which the requests the server starts are handed by their "vq:To" port.
struct IKWBClientListener : virtual SmartPtrObj {
    // A port equal to an open one (name and instance id, any letter case)
    // raises the argument error "port".
    virtual SmartPtr<velix::network::IReplyChannelListener> OpenPort(velix::network::CEndpointPort const& port) = 0;
    // A port that is not open is ignored.
    virtual void ClosePort(velix::network::CEndpointPort const& port) = 0;
    // To the listener of the request's "vq:To" port.
    virtual void PushRequest(std::wstring const& taskId, SmartPtr<velix::messaging::IMessage> const& spRequest) = 0;
};

struct IKWBClientTransport;

// How an object that may outlive its transport reaches it: while the
// transport lives, Enter gives it and the transport's end waits for every
// caller inside; after that Enter gives null. A reply channel is handed to an
// activity that may answer long after the link that made it was taken down,
// and a request may still be ending then.
class CTransportReach {
public:
    explicit CTransportReach(IKWBClientTransport* pTransport) noexcept : m_pTransport(pTransport) {}
    CTransportReach(CTransportReach const&) = delete;
    CTransportReach& operator=(CTransportReach const&) = delete;

    class Use {
    public:
        Use(Use&& other) noexcept : m_pReach(std::exchange(other.m_pReach, nullptr)), m_p(other.m_p) {}
        Use(Use const&) = delete;
        Use& operator=(Use const&) = delete;
        Use& operator=(Use&&) = delete;
        ~Use();
        IKWBClientTransport* get() const noexcept { return m_p; }
        IKWBClientTransport* operator->() const noexcept { return m_p; }
        explicit operator bool() const noexcept { return m_p != nullptr; }

    private:
        friend class CTransportReach;
        Use(CTransportReach* pReach, IKWBClientTransport* p) noexcept : m_pReach(pReach), m_p(p) {}
        CTransportReach* m_pReach;
        IKWBClientTransport* m_p;
    };

    Use Enter();
    // From the transport's destructor, never from inside one of its calls.
    void Close();

private:
    std::mutex m_lock;
    std::condition_variable m_left;
    IKWBClientTransport* m_pTransport;
    std::uint32_t m_inside = 0;
};

// What GetTransport hands out: the object the channels talk to, the service
// locator the transport was made with and, for a transport that may go before
// its channels, its reach (without one the channels hold the plain pointer:
// that transport outlives them).
struct CKWBTransportContext {
    IKWBClientTransport* m_pTransport = nullptr;
    SmartPtr<qe::IServiceLocator> m_spLocator;
    std::shared_ptr<CTransportReach> m_spReach;
};

struct IKWBClientTransport : virtual SmartPtrObj {
    // Files the channel under a new task GUID and pushes the stream as a task
    // of the channel's session with the command id. A failure (the task id
    // could not be made, the push was refused) unfiles the channel and raises;
    // the channel is then never called.
    virtual void Send(SmartPtr<velix::data::IReadStream> const& spStream,
                      SmartPtr<velix::network::ITransportRequestChannel> const& spChannel,
                      std::uint16_t commandId) = 0;
    // The agent's reply to the server's request of that task id, under the
    // reply channel's session.
    virtual void SendReply(std::wstring const& taskId, SmartPtr<velix::data::IReadStream> const& spStream,
                           SmartPtr<velix::network::ITransportReplyChannel> const& spChannel,
                           std::uint16_t commandId) = 0;
    virtual void SetSessionOptions(qe::CGuid const& sessionGuid, ClientTimeouts const& timeouts,
                                   std::vector<std::uint8_t> const& serverData, std::uint16_t remotePort) = 0;
    virtual void StartPing(qe::CGuid const& sessionGuid) = 0;
    virtual void StopPing(qe::CGuid const& sessionGuid) = 0;
    // Keeps a duplicate of the event under the session (a session may have
    // several) and signals each, forgetting them, when the transport closes.
    virtual void SetSessionListener(HANDLE event, qe::CGuid const& sessionGuid) = 0;
    virtual SmartPtr<IKWBClientListener> GetListener() = 0;
    virtual CKWBTransportContext GetTransport() = 0;
};

} // namespace zemclienttransport
