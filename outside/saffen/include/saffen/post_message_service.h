#pragma once
// Messages that an activity hands over and does not wait for: a reply to a
// request that arrived on a reply channel, or a message to a client over its
// session. Post queues the message and returns; one thread of the service
// starts each send in turn and the transport reports its end later, so a slow
// or silent client holds up neither the poster nor the messages behind it.
//
// What goes wrong on the way (a session that has ended, a channel answered
// already, a client that never takes the message) is traced, never reported
// to the poster: it has moved on. The queue is bounded; a message posted to a
// full queue, or after Dispose, is traced and dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "ko/smart_ptr.h"
#include "qe/service.h"
#include "qe/trace_service.h"

namespace velix::messaging {
struct IMessage;
}

namespace velix::network {
class CEndpointPort;
struct IReplyChannel;
struct ISession;
} // namespace velix::network

namespace VelixServer {

// Operations in slot order: Post (reply channel), Post (session), HoldsReply.
struct IPostMessageService : virtual qe::IService {
    static constexpr char const TypeName[] = "class VelixServer::IPostMessageService";

    // Sends the reply to the request the channel holds, then closes the
    // channel. The channel must hand out its request context (the channels
    // the server's listeners accept do).
    virtual void Post(SmartPtr<velix::network::IReplyChannel> const& spReplyChannel,
                      SmartPtr<velix::messaging::IMessage> const& spReply) = 0;
    // Sends the message as a request to the port over the session, through a
    // channel of the session's own that is closed once the client answered;
    // the answer itself is of no interest.
    virtual void Post(SmartPtr<velix::network::ISession> const& spSession, velix::network::CEndpointPort const& port,
                      SmartPtr<velix::messaging::IMessage> const& spMessage) = 0;
    // Whether a reply posted to the channel has not been sent and the
    // channel closed yet: such a channel is the service's to close, and
    // whoever else would close it as unanswered leaves it alone.
    virtual bool HoldsReply(SmartPtr<velix::network::IReplyChannel> const& spReplyChannel) = 0;
};

class CPostMessageService : public IPostMessageService {
public:
    // Messages waiting to be started, at most.
    static constexpr std::size_t kDefaultCapacity = 10000;
    // How long Dispose lets waiting and started sends finish.
    static constexpr std::uint32_t kDefaultDrainLimitMs = 5000;

    explicit CPostMessageService(SmartPtr<qe::ITraceService> spTrace);
    CPostMessageService(SmartPtr<qe::ITraceService> spTrace, std::size_t capacity, std::uint32_t drainLimitMs);
    // As Dispose, when that was not called.
    ~CPostMessageService() override;
    CPostMessageService(CPostMessageService const&) = delete;
    CPostMessageService& operator=(CPostMessageService const&) = delete;

    // A null argument raises the null-argument error; nothing else does.
    void Post(SmartPtr<velix::network::IReplyChannel> const& spReplyChannel,
              SmartPtr<velix::messaging::IMessage> const& spReply) override;
    void Post(SmartPtr<velix::network::ISession> const& spSession, velix::network::CEndpointPort const& port,
              SmartPtr<velix::messaging::IMessage> const& spMessage) override;
    bool HoldsReply(SmartPtr<velix::network::IReplyChannel> const& spReplyChannel) override;

    // Refuses new messages, waits up to the drain limit until every waiting
    // message has been sent and every started send has ended, then drops
    // what still waits (traced) and stops the thread. Sends still under way
    // end on their own; their failures are still traced. A second call does
    // nothing.
    void Dispose() override;

private:
    class CCore;

    std::shared_ptr<CCore> m_core;
    std::thread m_worker;
};

} // namespace VelixServer
