#pragma once
// The receiving side of a manager or a session: the logical ports it opened
// for requests that the other side starts, and the data of requests still
// being received. Only the interface lives here; the manager and the
// sessions hold their dispatchers through it.

#include "ko/smart_ptr.h"
#include "qe/service.h"
#include "quornel/communication_object.h"
#include "quornel/endpoint_port.h"

namespace velix::network {

struct IReplyChannelListener;

struct IEndpointDispatcher : ICommunicationObject, qe::IDisposable {
    // The port's listener, open; the caller owns it.
    virtual SmartPtr<IReplyChannelListener> CreateReplyChannelListener(CEndpointPort const& port) = 0;
    // A port this dispatcher never opened is ignored.
    virtual void RemoveReplyChannelListener(CEndpointPort const& port) = 0;
};

} // namespace velix::network
