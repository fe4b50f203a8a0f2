#include "quornel/client_listener.h"

#include <exception>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_ids.h"

namespace zemclienttransport {

CKWBClientListener::CKWBClientListener(SmartPtr<qe::IServiceLocator> const& spLocator,
                                       IKWBClientTransport* pTransport)
    : m_trace(spLocator, nullptr), m_spLocator(spLocator), m_pTransport(pTransport)
{
}

CKWBClientListener::~CKWBClientListener() { CloseAll(); }

SmartPtr<velix::network::IReplyChannelListener>
CKWBClientListener::OpenPort(velix::network::CEndpointPort const& port)
{
    TLock lock(m_lock);
    if (m_ports.count(port) != 0)
        qe::Guard::ThrowArgumentException(L"port", LoadResourceString(velix::msg::PortAlreadyOpen),
                                          QE_THROW_PLACE("zemclienttransport::CKWBClientListener::OpenPort"));
    SmartPtr<velix::network::CHttpClientChannelListener> listener(
        new velix::network::CHttpClientChannelListener(m_spLocator, m_pTransport));
    m_ports.emplace(port, listener);
    return SmartPtr<velix::network::IReplyChannelListener>(listener);
}

void CKWBClientListener::ClosePort(velix::network::CEndpointPort const& port)
{
    SmartPtr<velix::network::CHttpClientChannelListener> listener;
    {
        TLock lock(m_lock);
        auto const found = m_ports.find(port);
        if (found == m_ports.end())
            return;
        listener = std::move(found->second);
        m_ports.erase(found);
    }
    // Outside the registry's lock: closing takes the listener's lock, which a
    // transport thread delivering to it may hold while it asks the registry.
    if (listener->GetState() == velix::network::ICommunicationObject::Opened)
        listener->Close();
    listener->Dispose();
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
    // A transport thread calls: nothing may leave here.
    try {
        if (!spRequest)
            qe::Guard::ThrowNullArgumentException(
                L"spRequest", QE_THROW_PLACE("zemclienttransport::CKWBClientListener::PushRequest"));
        SmartPtr<velix::network::CEndpointAddress> const to = spRequest->GetHeaders()->GetWellKnownHeaders().GetTo();
        if (!to)
            qe::Guard::ThrowArgumentException(L"vq:To",
                                              QE_THROW_PLACE("zemclienttransport::CKWBClientListener::PushRequest"));
        SmartPtr<velix::network::CHttpClientChannelListener> listener;
        {
            TLock lock(m_lock);
            auto const found = m_ports.find(to->GetPort());
            if (found != m_ports.end())
                listener = found->second;
        }
        if (!listener)
            qe::Guard::ThrowArgumentException(
                L"vq:To", FormatResourceMessage(velix::msg::PortNotOpen, to->GetPort().GetName()),
                QE_THROW_PLACE("zemclienttransport::CKWBClientListener::PushRequest"));
        listener->OnRequest(taskId, spRequest);
    } catch (std::exception const& e) {
        m_trace.WriteTraceEx("[zemclienttransport::CKWBClientListener::PushRequest] ", e);
    } VELIX_CATCH_ALL {
        m_trace.WriteTrace(qe::ITraceService::Exception, "%s Exception\n%s\n",
                           "[zemclienttransport::CKWBClientListener::PushRequest] ", "unknown exception");
    }
}

} // namespace zemclienttransport
