#pragma once
// The client transport's port registry: one channel listener per open logical
// port, and the delivery of the requests the server starts to the listener of
// the port named by their "vq:To" header. Ports are the same when name and
// instance id are equal without regard to letter case. The registry's lock is
// taken before a listener's, never after.

#include <map>
#include <memory>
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
    // The reach, when given, is handed to every reply channel.
    CKWBClientListener(SmartPtr<qe::IServiceLocator> const& spLocator, IKWBClientTransport* pTransport,
                       std::shared_ptr<CTransportReach> spReach = {});
    ~CKWBClientListener() override;

    // A new listener (Created: the caller opens it) recorded under the port.
    SmartPtr<velix::network::IReplyChannelListener> OpenPort(velix::network::CEndpointPort const& port) override;
    // Closes an opened listener, disposes it and forgets the port.
    void ClosePort(velix::network::CEndpointPort const& port) override;
    // To the listener of the request's "vq:To" port, handed over under the
    // registry's lock; no open port raises the abort error, which the
    // transport handles. The listener's acceptor is told after the lock is
    // released.
    void PushRequest(std::wstring const& taskId, SmartPtr<velix::messaging::IMessage> const& spRequest) override;

    // Disposes every listener and forgets every port, for a transport that
    // closes; the destructor lets them go without closing them.
    void CloseAll();

private:
    TCriticalSection m_lock;
    qe::CTraceObject m_trace;
    SmartPtr<qe::IServiceLocator> m_spLocator;
    IKWBClientTransport* m_pTransport;
    std::shared_ptr<CTransportReach> m_spReach;
    std::map<velix::network::CEndpointPort, SmartPtr<velix::network::CHttpClientChannelListener>> m_ports;
};

} // namespace zemclienttransport
