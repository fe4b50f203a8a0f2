#include "quornel/endpoint_dispatcher_impl.h"

#include <utility>

#include "ko/lock.h"
#include "ko/type_name.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/message_ids.h"
#include "quornel/reply_channel.h"

namespace velix::network {

namespace {


char const kDispatcherConstructor[] = "velix::network::CEndpointDispatcher::CEndpointDispatcher";
char const kDispatcherCheckState[] = "velix::network::CEndpointDispatcher::CheckState";
char const kDispatcherPush[] = "velix::network::CEndpointDispatcher::PushRequestMessageItem";
char const kDispatcherPop[] = "velix::network::CEndpointDispatcher::PopRequestMessageItem";

SmartPtr<qe::IServiceLocator> DispatcherLocatorOf(SmartPtr<CCommunicationManager> const& spManager)
{
    if (!spManager)
        qe::Guard::ThrowNullArgumentException(L"m_spCommunicationManager", QE_THROW_PLACE(kDispatcherConstructor));
    return spManager->GetServiceLocator();
}

} // namespace

CEndpointDispatcher::CEndpointDispatcher(SmartPtr<CCommunicationManager> const& spCommunicationManager,
                                         bool holdManager)
    : qe::CTraceObject(DispatcherLocatorOf(spCommunicationManager), nullptr),
      m_pCommunicationManager(spCommunicationManager.get()),
      m_spCommunicationManager(holdManager ? spCommunicationManager : SmartPtr<CCommunicationManager>())
{
}

CCommunicationManager* CEndpointDispatcher::Manager()
{
    CheckState();
    return m_pCommunicationManager;
}

CEndpointDispatcher::~CEndpointDispatcher() = default;

void CEndpointDispatcher::CheckState()
{
    TLock lock(GetLock());
    if (!m_pCommunicationManager)
        qe::Guard::ThrowNullPointerException(L"m_spCommunicationManager", QE_THROW_PLACE(kDispatcherCheckState));
}

SmartPtr<IKWBListener> CEndpointDispatcher::Listener()
{
    SmartPtr<qe::IServiceLocator> const locator = Manager()->GetServiceLocator();
    if (!locator)
        qe::Guard::ThrowNullPointerException(L"m_spLocator", QE_THROW_PLACE(kDispatcherCheckState));
    return locator->Get<IKWBService>()->GetListener();
}

SmartPtr<IReplyChannelListener> CEndpointDispatcher::CreateReplyChannelListener(CEndpointPort const& port)
{
    TLock lock(GetLock());
    CheckState();
    SmartPtr<IReplyChannelListener> listener = Listener()->OpenPort(port);
    m_ports.insert(port);
    listener->Open();
    return listener;
}

void CEndpointDispatcher::RemoveReplyChannelListener(CEndpointPort const& port)
{
    TLock lock(GetLock());
    auto const it = m_ports.find(port);
    if (it == m_ports.end())
        return;
    m_ports.erase(it);
    CheckState();
    Listener()->ClosePort(port);
}

std::vector<CEndpointPort> CEndpointDispatcher::GetOpenPorts()
{
    TLock lock(GetLock());
    return std::vector<CEndpointPort>(m_ports.begin(), m_ports.end());
}

SmartPtr<velix::data::ICSPDemultiplexer> CEndpointDispatcher::OnReceiveRequest(GUID const& correlationId)
{
    TLock lock(GetLock());
    CheckState();
    return PushRequestMessageItem(correlationId);
}

void CEndpointDispatcher::OnReceiveError(GUID const& correlationId, EGeneric const& error)
{
    TLock lock(GetLock());
    CheckState();
    WriteTraceEx("Receiving request error", error);
    SmartPtr<velix::data::ICSPDemultiplexer> dropped = PopRequestMessageItem(correlationId);
    lock.Unlock();
}

SmartPtr<velix::data::ICSPDemultiplexer> CEndpointDispatcher::PushRequestMessageItem(GUID const& correlationId)
{
    TLock lock(GetLock());
    CheckState();
    qe::CGuid const key(correlationId);
    if (m_items.count(key) != 0)
        qe::Guard::ThrowArgumentException(L"correlationID", LoadResourceString(velix::msg::CorrelationIdHeld),
                                          QE_THROW_PLACE(kDispatcherPush));
    SmartPtr<velix::data::ICSPDemultiplexer> item =
        Manager()->GetEnvironment()->GetCSPMultiplexerFactories()->CreateDemultiplexer();
    m_items.emplace(key, item);
    return item;
}

SmartPtr<velix::data::ICSPDemultiplexer> CEndpointDispatcher::PopRequestMessageItem(GUID const& correlationId)
{
    TLock lock(GetLock());
    CheckState();
    auto const it = m_items.find(qe::CGuid(correlationId));
    if (it == m_items.end())
        qe::Guard::ThrowArgumentException(L"correlationID", LoadResourceString(velix::msg::CorrelationIdNotHeld),
                                          QE_THROW_PLACE(kDispatcherPop));
    SmartPtr<velix::data::ICSPDemultiplexer> item = std::move(it->second);
    m_items.erase(it);
    return item;
}

void CEndpointDispatcher::OnClose() { ClosePorts(); }

void CEndpointDispatcher::OnCloseIfOpened() { ClosePorts(); }

void CEndpointDispatcher::ClosePorts()
{
    TLock lock(GetLock());
    CheckState();
    SmartPtr<qe::IServiceLocator> const locator = Manager()->GetServiceLocator();
    if (!locator || !locator->IsContains(qe::TypeInfo(typeid(IKWBService)))) {
        WriteTrace(qe::ITraceService::Information, "Service IKWBService must be\n");
        return;
    }
    SmartPtr<IKWBListener> const listener = locator->Get<IKWBService>()->GetListener();
    if (!listener) {
        // The service was disposed first and closed its ports with it.
        m_ports.clear();
        return;
    }
    for (CEndpointPort const& port : m_ports) {
        // One port that cannot be closed keeps none of the others open.
        try {
            listener->ClosePort(port);
        } VELIX_CATCH_ALL {
        }
    }
    m_ports.clear();
}

void CEndpointDispatcher::Dispose()
{
    TLock lock(GetLock());
    if (GetState() == ICommunicationObject::Opened) {
        try {
            CloseIfOpened();
        } catch (EGeneric const& e) {
            WriteTraceEx("[velix::network::CEndpointDispatcher::Dispose] ", e);
        }
    }
    m_pCommunicationManager = nullptr;
    SmartPtr<CCommunicationManager> manager = std::move(m_spCommunicationManager);
    lock.Unlock();
}

} // namespace velix::network
