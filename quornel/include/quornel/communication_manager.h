#pragma once
// The root object of the messaging runtime in a process: it owns the shared
// encoder, decoder and factories (the environment), the endpoint dispatcher
// and the bookkeeping of every session. The client transport finds it through
// ICommunicationManagerService in the service locator and reports lost
// connections to it (IKWBConnectionEvent).
//
// Session lists are handed out as copies: callers iterate without holding the
// manager.

#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "qe/delegate.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/service.h"
#include "quornel/communication_object.h"
#include "quornel/communication_timeout.h"
#include "quornel/csp_container.h"
#include "quornel/endpoint_address.h"
#include "quornel/endpoint_dispatcher.h"
#include "quornel/message_codec.h"
#include "quornel/messaging_factories.h"
#include "quornel/session.h"
#include "quornel/session_parameters.h"
#include "quornel/stream_factories.h"

namespace velix::network {

using SessionList = std::vector<SmartPtr<ISession>>;

// The process's shared codec objects: each is made on first use and then the
// same object is handed out on every call, from any thread, until Dispose.
struct ICommunicationManagerEnvironment : virtual SmartPtrObj {
    virtual SmartPtr<velix::data::IMessageEncoder> GetMessageEncoder() = 0;
    virtual SmartPtr<velix::data::IMessageDecoder> GetMessageDecoder() = 0;
    virtual SmartPtr<velix::messaging::IMessagingFactories> GetMessagingFactories() = 0;
    virtual SmartPtr<velix::data::ICSPMultiplexerFactories> GetCSPMultiplexerFactories() = 0;
    virtual SmartPtr<velix::data::IStreamFactories> GetStreamFactories() = 0;
    // The copies made at construction.
    virtual CCommunicationTimeout const& GetCommunicationTimeout() = 0;
    virtual std::wstring const& GetWorkFolder() = 0;
};

struct ICommunicationManager : ICommunicationObject, qe::IDisposable {
    // Handlers run on the transport's thread without the manager's lock.
    using ConnectionLostEvent = qe::CDelegate<void(SmartPtr<ICommunicationManager>, SmartPtr<ISession>)>;

    // A new session, neither opened nor listed, with the manager's time-outs.
    virtual SmartPtr<ISession> CreateSession(qe::CGuid const& sessionGuid, CEndpointAddress const& remoteAddress,
                                             CEndpointAddress const& localAddress) = 0;
    // Parameters without time-outs of their own get the manager's.
    virtual SmartPtr<ISession> CreateSession(CSessionParameters parameters) = 0;
    // The connected or bind session of that GUID; raises the argument error
    // "sessionID" when there is none.
    virtual SmartPtr<ISession> GetSession(qe::CGuid const& sessionGuid) = 0;
    // Connected sessions first, then bind sessions; null when none matches.
    virtual SmartPtr<ISession> FindSession(qe::CGuid const& sessionGuid) = 0;
    // Bind sessions whose local address's component has exactly this class (and type).
    virtual SessionList GetBindSessions(std::wstring const& componentClass, std::wstring const& componentType) = 0;
    virtual SessionList GetBindSessions(std::wstring const& componentClass) = 0;
    virtual SessionList GetBindSessions() = 0;
    // Connected sessions whose remote address's component has exactly this class (and type).
    virtual SessionList GetSessions(std::wstring const& componentClass, std::wstring const& componentType) = 0;
    virtual SessionList GetSessions(std::wstring const& componentClass) = 0;
    virtual SessionList GetSessions() = 0;
    virtual SmartPtr<IEndpointDispatcher> GetEndpointDispatcher() = 0;
    // Raises the null-pointer error "m_spEnvironment" after Dispose.
    virtual SmartPtr<ICommunicationManagerEnvironment> GetEnvironment() = 0;
    virtual ConnectionLostEvent& GetConnectionLostEvent() = 0;
};

// Announced sessions coming and going.
struct ICommunicationManagerEventSink : virtual SmartPtrObj {
    virtual void OnSessionCreated(CSessionParameters const& parameters) = 0;
    virtual void OnSessionClosed(CSessionParameters const& parameters) = 0;
};

// What the client transport reports to its connection-event receiver, on a
// transport thread.
struct IKWBConnectionEvent : virtual SmartPtrObj {
    // The connection of the session is lost; it must reconnect.
    virtual void OnConnectionEvent(qe::CGuid const& sessionGuid) = 0;
    // Reserved by the transport; the manager does nothing with it.
    virtual void OnConnectionEventReserved(qe::CGuid const& sessionGuid) = 0;
};

// The manager as a service of a locator, registered under this type.
struct ICommunicationManagerService : qe::IService {
    // Raises the null-pointer error "m_spCommunicationManager" after Dispose.
    virtual SmartPtr<ICommunicationManager> GetCommunicationManager() = 0;
    virtual bool IsCreated() = 0;
};

// The two entry points that the server's modules bind by name.
// A new manager in state Created; a null locator raises the null-argument
// error "spLocator".
SmartPtr<ICommunicationManager> CreateCommunicationManager(SmartPtr<qe::IServiceLocator> const& spLocator,
                                                           std::wstring const& workFolder,
                                                           CCommunicationTimeout const& timeout);
// Raises the null-argument error "spCommunicationManager" for a null manager.
// Its Dispose disposes the manager and lets go of it.
SmartPtr<ICommunicationManagerService>
CreateCommunicationManagerService(SmartPtr<ICommunicationManager> const& spCommunicationManager);

} // namespace velix::network
