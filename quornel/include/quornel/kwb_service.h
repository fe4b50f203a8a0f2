#pragma once
// The KWB service: the one object of a process through which the messaging
// runtime reaches the network. Its listener side opens and closes the logical
// ports on which the server starts requests; its request side gives each
// session the factory of its request channels. On the client both sides are
// one bridge object over the client transport, which the bridge creates
// through the process's transport factory and owns alone.

#include <functional>
#include <string>

#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "qe/service.h"
#include "quornel/client_transport.h"
#include "quornel/endpoint_port.h"
#include "quornel/session_parameters.h"

// The account the transport's HTTPS requests are made under. The transport
// sends "domain\user" when the domain is not empty, the user name alone
// otherwise; the password stays protected until the one call that needs it.
struct Logon {
    Logon(std::wstring userName, qe::SecureBuf<wchar_t> password, std::wstring domain)
        : m_userName(std::move(userName)), m_domain(std::move(domain)), m_password(std::move(password))
    {
    }

    std::wstring m_userName;
    std::wstring m_domain;
    qe::SecureBuf<wchar_t> m_password;
};

namespace velix::network {

struct IReplyChannelListener;
struct IRequestChannelFactory;

struct IKWBListener : virtual SmartPtrObj {
    // The port's channel listener, not yet open. A port equal to an open one
    // (name and instance id, any letter case) raises the argument error "port".
    virtual SmartPtr<IReplyChannelListener> OpenPort(CEndpointPort const& port) = 0;
    // A port that is not open is ignored.
    virtual void ClosePort(CEndpointPort const& port) = 0;
    // Not on the client: always the not-implemented error.
    virtual void TerminateZempSession(qe::CGuid const& zempSession) = 0;
};

struct IKWBRequestFactory : virtual SmartPtrObj {
    // A new factory on every call, all over the one transport.
    virtual SmartPtr<IRequestChannelFactory> CreateRequestChannelFactory(CSessionParameters const& parameters) = 0;
};

// Registered in the locator under this type (unnamed).
struct IKWBService : qe::IService {
    // The bridge under its two faces; null after Dispose.
    virtual SmartPtr<IKWBListener> GetListener() = 0;
    virtual SmartPtr<IKWBRequestFactory> GetRequestFactory() = 0;
};

// Makes the client transport of a bridge from the kind, the server, the
// logon, the request path and the locator, in that order.
using KWBTransportFactory = std::function<SmartPtr<zemclienttransport::IKWBClientTransport>(
    std::wstring const& clientKind, std::wstring const& server, ::Logon const& logon,
    std::wstring const& requestPath, SmartPtr<qe::IServiceLocator> const& spLocator)>;

// Replaces the process's transport factory and returns the one it replaces;
// an empty function puts the default back: the framework client transport
// (quornel/kwb_client_transport.h) over HTTPS.
KWBTransportFactory SetKWBTransportFactory(KWBTransportFactory factory);

// The client's KWB service: a Logon of the user name with an empty password
// and domain. The locator must already hold the communication manager's
// service; the transport's errors reach the caller unchanged.
SmartPtr<IKWBService> GetHttpClientKWBService(std::wstring const& clientKind, std::wstring const& server,
                                              std::wstring const& requestPath,
                                              SmartPtr<qe::IServiceLocator> const& spLocator,
                                              std::wstring const& userName);
// The same under a whole account: user name, password and domain.
SmartPtr<IKWBService> GetHttpClientKWBService(std::wstring const& clientKind, std::wstring const& server,
                                              std::wstring const& requestPath,
                                              SmartPtr<qe::IServiceLocator> const& spLocator,
                                              ::Logon const& logon);

} // namespace velix::network
