#pragma once
// The server's KWB service: the one bridge through which the server's
// messaging runtime reaches its clients over the service host's transport.
// The bridge is the listener (ports whose channel listeners take the
// requests clients post), the request factory (channels that queue the
// server's requests for a client's long poll) and the sink of the packet
// layer below it, which it owns.
//
// Every request handed up gets a "vq:UserToken" header holding a duplicate
// of the packet's caller token (a qe::CHandleSmartPtr object value); a header
// of that name that came over the wire is dropped, and "vq:SessionID" is the
// session the packet came under. A request whose "vq:To" names no open port
// is answered at once with an exception message.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "quornel/kwb_service.h"
#include "quornel/server/zemp_packet_server.h"
#include "servicehost/zemp_net_transport.h"

namespace velix::network {

// The packet layer under the bridge, as the bridge uses it.
struct IKWBPacketPort {
    virtual ~IKWBPacketPort() = default;
    virtual bool TerminateSession(qe::CGuid const& session) = 0;
    virtual bool HasSession(qe::CGuid const& session) = 0;
    // As CZempPacketServer::QueueEvent.
    virtual DWORD QueueEvent(qe::CGuid const& session, std::vector<BYTE> request,
                             server::ZempEventCompletion completion, std::uint64_t limitMs) = 0;
    // Nothing is called up any more once it returns; idempotent.
    virtual void Dispose() = 0;
};

// Makes the started packet layer that calls up into the given sink.
using KWBPacketPortFactory = std::function<std::unique_ptr<IKWBPacketPort>(server::IZempServerSink* sink)>;

// The service over the host's transport: the packet server advises itself
// as the transport's sink at once (the transport's refusal raises the system
// error with its code). The locator must hold the communication manager's
// service by the time requests arrive. Dispose unadvises, fails waiting
// channels and drops every session.
SmartPtr<IKWBService> GetHttpServerKWBService(IZempNetTransport* transport,
                                              SmartPtr<qe::IServiceLocator> const& spLocator);

// The same over a packet layer of the caller's making.
SmartPtr<IKWBService> CreateServerKWBService(KWBPacketPortFactory const& factory,
                                             SmartPtr<qe::IServiceLocator> const& spLocator);

} // namespace velix::network
