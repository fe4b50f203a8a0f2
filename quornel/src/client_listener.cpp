#include "quornel/client_listener.h"

#include <exception>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_ids.h"

namespace zemclienttransport {

CKWBClientListener::CKWBClientListener(SmartPtr<qe::IServiceLocator> const& spLocator,
                                       IKWBClientTransport* pTransport, std::shared_ptr<CTransportReach> spReach)
    : m_trace(spLocator, nullptr), m_spLocator(spLocator), m_pTransport(pTransport), m_spReach(std::move(spReach))
{
}

// The listeners are let go, not closed: their owners close them.
CKWBClientListener::~CKWBClientListener() = default;

SmartPtr<velix::network::IReplyChannelListener>
CKWBClientListener::OpenPort(velix::network::CEndpointPort const& port)
{
    TLock lock(m_lock);
    if (m_ports.count(port) != 0)
        qe::Guard::ThrowArgumentException(L"port", LoadResourceString(velix::msg::PortAlreadyOpen),
                                          QE_THROW_PLACE("zemclienttransport::CKWBClientListener::OpenPort"));
    SmartPtr<velix::network::CHttpClientChannelListener> listener(
        new velix::network::CHttpClientChannelListener(m_spLocator, m_pTransport, m_spReach));
    m_ports.emplace(port, listener);
    return SmartPtr<velix::network::IReplyChannelListener>(listener);
}

void CKWBClientListener::ClosePort(velix::network::CEndpointPort const& port)
{
    TLock lock(m_lock);
    auto const found = m_ports.find(port);
    if (found == m_ports.end())
        return;
    SmartPtr<velix::network::CHttpClientChannelListener> const listener = found->second;
    if (listener->GetState() == velix::network::ICommunicationObject::Opened)
        listener->Close();
    listener->Dispose();
    m_ports.erase(found);
}

void CKWBClientListener::CloseAll()
{
    std::map<velix::network::CEndpointPort, SmartPtr<velix::network::CHttpClientChannelListener>> ports;
    {
        TLock lock(m_lock);
        ports.swap(m_ports);
    }
    for (auto& [port, listener] : ports) {
        try {
            listener->Dispose();
        } catch (std::exception const& e) {
            m_trace.WriteTraceEx("[zemclienttransport::CKWBClientListener::CloseAll] ", e);
        }
    }
}

void CKWBClientListener::PushRequest(std::wstring const& taskId, SmartPtr<velix::messaging::IMessage> const& spRequest)
{
    if (!spRequest)
        qe::Guard::ThrowNullArgumentException(L"spRequest",
                                              QE_THROW_PLACE("zemclienttransport::CKWBClientListener::PushRequest"));
    velix::network::CEndpointPort const port = spRequest->GetHeaders()->GetWellKnownHeaders().GetTo()->GetPort();
    SmartPtr<velix::network::CHttpClientChannelListener> listener;
    bool queued = false;
    {
        // Held across the hand-over, so that the port cannot close meanwhile.
        TLock lock(m_lock);
        auto const found = m_ports.find(port);
        if (found == m_ports.end())
            qe::Guard::ThrowAbortOperationException(
                LoadResourceString(velix::msg::ServerRequestDelivery),
                FormatResourceMessage(velix::msg::PortNotOpen, port.GetName()),
                QE_THROW_PLACE("zemclienttransport::CKWBClientListener::PushRequest"));
        listener = found->second;
        queued = listener->Enqueue(taskId, spRequest);
    }
    // The acceptor's callback runs here, with the registry's lock released:
    // it may take the lock of one who opens or closes ports under its own.
    if (queued)
        listener->NotifyAcceptor();
}

} // namespace zemclienttransport
