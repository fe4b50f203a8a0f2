// The transport handover and the listeners: the network listener takes the
// reply channels of the server's port, the upstream listener those the parent
// server opens, and each request is admitted only while the server is healthy.

#include <cstdint>
#include <exception>
#include <utility>

#include "drumlet/runtime.h"
#include "channel_dispatcher_core.h"
#include "halcyra.h"
#include "message_ids.h"
#include "platform/catch_all.h"
#include "platform/wait.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_dispatcher.h"
#include "quornel/endpoint_port.h"
#include "quornel/messaging_factories.h"
#include "quornel/reply_channel.h"
#include "quornel/server/kwb_server.h"
#include "quornel/session.h"
#include "servicehost/zemp_net_transport.h"

namespace Halcyra {

namespace {

using velix::network::CEndpointPort;

CEndpointPort ServerPort() { return CEndpointPort(L"Halcyra", 443, L""); }
CEndpointPort UpstreamPort() { return CEndpointPort(L"ZemClient", 443, L""); }

} // namespace

void CHalcyra::SetServerTransport(IZempNetTransport* transport)
{
    SmartPtr<velix::network::IKWBService> kwb;
    {
        TLock lock(m_lock);
        if (!m_serverManager || m_stopped) {
            // Start did not get as far as the communication manager, or the
            // server stops: there is nothing to hand the transport to.
            qe::Guard::ThrowInvalidOperationException(L"SetServerTransport",
                                                      QE_THROW_PLACE("Halcyra::CHalcyra::SetServerTransport"));
        }
        kwb = velix::network::GetHttpServerKWBService(transport, SmartPtr<qe::IServiceLocator>(m_mainLocator));
        qe::TypeInfo const kwbType(typeid(velix::network::IKWBService));
        m_mainLocator->Add(kwbType, SmartPtr<qe::IService>(kwb));
        m_runtime->AddService(kwbType, SmartPtr<qe::IService>(kwb));
        transport->SetMaxMessageSize(m_systemSetting.GetMultiEventMaxSize());
        m_networkThread = SmartPtr<IThread>(new TThread_0<CHalcyra>(this, &CHalcyra::NetworkEvent));
    }
    m_listenerReady.WaitForSingleObject(INFINITE, FALSE);
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(m_listenerFailureLock);
        failure = m_listenerFailure;
    }
    // A listener that could not be made would otherwise leave the host
    // serving a server that takes no request.
    if (failure) {
        std::rethrow_exception(failure);
    }
    StartExtensions();
}

void CHalcyra::ReportListenerFailure(std::exception_ptr failure)
{
    {
        std::lock_guard<std::mutex> lock(m_listenerFailureLock);
        m_listenerFailure = std::move(failure);
    }
    m_listenerReady.SetEvent();
}

void CHalcyra::NetworkEvent()
{
    static constexpr char kPrefix[] = "[Halcyra::CHalcyra::NetworkEvent] ";
    SmartPtr<velix::network::IEndpointDispatcher> dispatcher;
    SmartPtr<velix::network::IReplyChannelListener> listener;
    try {
        TLock lock(m_lock);
        dispatcher = m_serverManager->GetEndpointDispatcher();
        listener = dispatcher->CreateReplyChannelListener(ServerPort());
    } catch (::platform::ThreadTermination const&) {
        // The waiting caller is not the thread asked to end: it learns only
        // that no listener was made.
        ReportListenerFailure(std::make_exception_ptr(qe::Guard::CInvalidOperationException(
            L"SetServerTransport", L"The network thread was ended before its listener was made.")));
        throw;
    } catch (...) {
        ReportListenerFailure(std::current_exception());
        throw;
    }
    m_listenerReady.SetEvent();

    while (!m_stopEvent.Signaled(0)) {
        SmartPtr<velix::network::IReplyChannel> channel;
        try {
            if (!listener) {
                dispatcher->RemoveReplyChannelListener(ServerPort());
                listener = dispatcher->CreateReplyChannelListener(ServerPort());
            }
            channel = listener->AcceptChannel();
        } catch (std::exception const& e) {
            if (m_stopEvent.Signaled(0)) {
                break;
            }
            WriteTraceEx("[Halcyra::CHalcyra::NetworkEvent] Listener failure: ", e);
            listener = nullptr;
            // A listener that cannot be made again is retried once a second,
            // not in a busy loop.
            m_stopEvent.Signaled(1000);
            continue;
        }
        if (!channel) {
            WriteTrace(qe::ITraceService::Error, "%sspReplyChannel = NULL", kPrefix);
            continue;
        }
        WriteTrace(qe::ITraceService::Information, "%sspReplyChannel: %X", kPrefix,
                   static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(channel.get())));
        AdmitRequest(channel, false);
    }
    try {
        dispatcher->RemoveReplyChannelListener(ServerPort());
    } catch (std::exception const& e) {
        WriteTraceEx(kPrefix, e);
    }
}

void CHalcyra::AdmitRequest(SmartPtr<velix::network::IReplyChannel> const& channel, bool fromParentLink)
{
    // One request that cannot be answered leaves the listener serving.
    try {
        std::wstring reason;
        // Cleared here too: a reconnect that the directory poll asked for has
        // no waiter that would clear it, and every later request would be
        // refused for a database that is back.
        SetHealthProblem(6, !m_dbSubsystem.IsConnected());
        if (IsHealthy()) {
            if (SmartPtr<CChannelDispatcherCore> const dispatcher = GetChannelDispatcher()) {
                dispatcher->Dispatch(channel, fromParentLink);
                return;
            }
            // A healthy server without its dispatcher has no one to hand the
            // request to.
            reason = LoadResourceString(msg::UnknownProcessingError);
        } else {
            reason = GetHealthReason();
        }
        channel->Open();
        SmartPtr<velix::network::IRequestContext> const context = channel->ReceiveRequest();
        if (!context) {
            qe::Guard::ThrowNullPointerException(L"spReplyChannel",
                                                 QE_THROW_PLACE("Halcyra::CHalcyra::AdmitRequest"));
        }
        EGeneric const answer(named_value("Description", _value_t(reason)));
        SmartPtr<velix::messaging::IMessagingFactories> const factories = velix::messaging::CreateMessagingFactories();
        context->Reply(factories->CreateExceptionMessage(factories->GetMessageDefaultVersion(), answer));
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CHalcyra::AdmitRequest] ", e);
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Exception, "[Halcyra::CHalcyra::AdmitRequest] Unknown exception\n");
    }
}

void CHalcyra::ClientNetworkEvent()
{
    if (m_stopEvent.Signaled(0)) {
        return;
    }
    SmartPtr<velix::network::IEndpointDispatcher> dispatcher;
    try {
        SmartPtr<velix::network::ICommunicationManagerService> const service(
            m_transportLocator->Get(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService))));
        dispatcher = service->GetCommunicationManager()->GetEndpointDispatcher();
        SmartPtr<velix::network::IReplyChannelListener> const listener =
            dispatcher->CreateReplyChannelListener(UpstreamPort());
        while (!m_stopEvent.Signaled(0)) {
            SmartPtr<velix::network::IReplyChannel> const channel = listener->AcceptChannel();
            if (!channel) {
                WriteTrace(qe::ITraceService::Error, "[Halcyra::CHalcyra::ClientNetworkEvent] spReplyChannel = NULL");
                continue;
            }
            AdmitRequest(channel, true);
        }
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CHalcyra::ClientNetworkEvent] Listener failure: ", e);
        m_parentLinkWake.SetEvent();
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Exception, "[Halcyra::CHalcyra::ClientNetworkEvent]  Listener unknown failure");
        m_parentLinkWake.SetEvent();
    }
    if (dispatcher) {
        try {
            dispatcher->RemoveReplyChannelListener(UpstreamPort());
        } catch (std::exception const& e) {
            WriteTraceEx("[Halcyra::CHalcyra::ClientNetworkEvent] ", e);
        }
    }
}

void CHalcyra::NetworkErrorEvent(SmartPtr<velix::network::ICommunicationManager> /*manager*/,
                                 SmartPtr<velix::network::ISession> session)
{
    if (!session) {
        return;
    }
    std::wstring id;
    try {
        id = session->GetSessionParameters().GetSessionGuid().toString();
    } catch (EGeneric const& e) {
        WriteTraceEx("[Halcyra::CHalcyra::NetworkErrorEvent] ", e);
        return;
    }
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<qe::IServiceLocator> locator;
    {
        TLock lock(m_lock);
        runtime = m_runtime;
        locator = SmartPtr<qe::IServiceLocator>(m_mainLocator);
    }
    if (!runtime || !locator) {
        return;
    }
    TerminateLostSession(*this, runtime, locator, id);
}

} // namespace Halcyra
