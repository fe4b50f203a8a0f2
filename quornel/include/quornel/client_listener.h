#pragma once
// The client transport's port registry: one channel listener per open logical
// port, and the delivery of the requests the server starts to the listener of
// the port named by their "vq:To" header. Ports are the same when name and
// instance id are equal without regard to letter case.

#include <map>
#include <string>

#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "quornel/client_transport.h"
#include "quornel/endpoint_port.h"
#include "quornel/reply_channel.h"

namespace zemclienttransport {

class CKWBClientListener : public IKWBClientListener {
public:
    CKWBClientListener(SmartPtr<qe::IServiceLocator> const& spLocator, IKWBClientTransport* pTransport);
    ~CKWBClientListener() override;

    // A new listener (Created: the caller opens it) recorded under the port.
    SmartPtr<velix::network::IReplyChannelListener> OpenPort(velix::network::CEndpointPort const& port) override;
    // Closes an opened listener, disposes it and forgets the port.
    void ClosePort(velix::network::CEndpointPort const& port) override;
    // A request for no open port (or without "vq:To") is traced and dropped.
    void PushRequest(std::wstring const& taskId, SmartPtr<velix::messaging::IMessage> const& spRequest) override;

    // Closes and disposes every listener; the transport calls it on closing.
    void CloseAll();

private:
    TCriticalSection m_lock;
    qe::CTraceObject m_trace;
    SmartPtr<qe::IServiceLocator> m_spLocator;
    IKWBClientTransport* m_pTransport;
    std::map<velix::network::CEndpointPort, SmartPtr<velix::network::CHttpClientChannelListener>> m_ports;
};

} // namespace zemclienttransport
