#pragma once
// The extension host: what server extensions reach the messaging runtime
// through. It stands on the server's communication manager and carries the
// host event, whose six delegates tell extensions about sessions and ports.
// The server calls the host's first operation when it disposes of it and
// relies on the eighth one giving back the event object it created the host
// with; the slot order of both interfaces is therefore fixed.

#include <string>

#include "ko/smart_ptr.h"
#include "qe/delegate.h"
#include "qe/guid.h"
#include "qe/service.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_port.h"
#include "quornel/reply_channel.h"
#include "quornel/request_channel.h"
#include "quornel/session_parameters.h"

namespace velix::extension {

struct IExtensionHostEvent : virtual SmartPtrObj {
    using SessionEvent = qe::CDelegate<void(velix::network::CSessionParameters const&)>;
    using PortEvent = qe::CDelegate<void(velix::network::CEndpointPort const&)>;
    using HostEvent = qe::CDelegate<void()>;

    // Raised by the server when a client session closes.
    virtual SessionEvent& GetSessionClosedEvent() = 0;
    // Raised by the host after it opened a port for an extension.
    virtual PortEvent& GetPortOpenedEvent() = 0;
    // Raised by the host after it closed a port for an extension.
    virtual PortEvent& GetPortClosedEvent() = 0;
    // Raised by the server when a client session opens.
    virtual SessionEvent& GetSessionOpenedEvent() = 0;
    // Raised by the host when the manager reports a session's connection lost.
    virtual SessionEvent& GetSessionLostEvent() = 0;
    // Raised by the host once, when it shuts down.
    virtual HostEvent& GetShutdownEvent() = 0;
};

struct IExtensionHost : virtual SmartPtrObj {
    // Raises the shutdown event, detaches from the manager and lets go of it
    // and of the event; a second call does nothing. Every other operation
    // then raises the null-pointer error.
    virtual void Shutdown() = 0;
    virtual SmartPtr<velix::network::ICommunicationManager> GetCommunicationManager() = 0;
    // The session of exactly that GUID, or null.
    virtual SmartPtr<velix::network::ISession> FindSession(qe::CGuid const& sessionGuid) = 0;
    // Every listed session, connected ones first, then bind sessions (on the
    // server each client session is a bind session).
    virtual velix::network::SessionList GetSessions() = 0;
    // A request channel to the port over the session of exactly that GUID
    // (never another one); no such session raises the argument error
    // "sessionID". The channel is Created: the caller opens it.
    virtual SmartPtr<velix::network::IRequestChannel> CreateRequestChannel(qe::CGuid const& sessionGuid,
                                                                           velix::network::CEndpointPort const& port) = 0;
    // Through the manager's endpoint dispatcher; the listener is open.
    virtual SmartPtr<velix::network::IReplyChannelListener> OpenPort(velix::network::CEndpointPort const& port) = 0;
    virtual void ClosePort(velix::network::CEndpointPort const& port) = 0;
    // The very object the host was created with.
    virtual SmartPtr<IExtensionHostEvent> GetHostEvent() = 0;
};

// How a server offers its extension host to extensions through its service
// locator.
struct IExtensionHostService : virtual qe::IService {
    static constexpr char const TypeName[] = "struct velix::extension::IExtensionHostService";

    virtual SmartPtr<IExtensionHost> GetExtensionHost() = 0;
};

// A host event whose six delegates share one lock; handlers run outside it.
SmartPtr<IExtensionHostEvent> CreateExtensionHostEvent();

// Null arguments raise the null-argument errors "spCommunicationManager" and
// "spHostEvent".
SmartPtr<IExtensionHost> CreateExtensionHost(SmartPtr<velix::network::ICommunicationManager> spCommunicationManager,
                                             SmartPtr<IExtensionHostEvent> spHostEvent);

} // namespace velix::extension
