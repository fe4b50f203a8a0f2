// A staging server module over the server's KWB service: the nine exports
// the service host binds, a communication manager with one port ("Vantorel")
// and an acceptor that answers by action:
//   "OpenSession"   "OpenSession.Response" granting privilege 128
//   "CloseSession"  "CloseSession.Response"
//   "Push"          the body is a count N: N requests "InvokeCommand" are
//                   queued for the client's poll before "Push.Response"
//                   goes back; each answer the client gives is recorded as
//                   "Answered <action> <body>"
//   other           "<action>.Response" with the request's body
// Stop closes the port, then the manager, then the KWB service: the manager
// closes its ports through the service, so the service goes last.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ko/exceptions.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/catch_all.h"
#include "qe/locator.h"
#include "qe/type_info.h"
#include "quornel/channel_factory.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/messaging_factories.h"
#include "quornel/reply_channel.h"
#include "quornel/request_channel.h"
#include "quornel/server/kwb_server.h"
#include "servicehost/zemp_net_transport.h"
#include "test_record.h"

namespace {

using host_test::Record;
using velix::messaging::IMessage;
using velix::network::CEndpointPort;

std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

CEndpointPort ServerPort() { return CEndpointPort(L"Vantorel", 0, L""); }

class CStagingServer {
public:
    void Start()
    {
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        m_service = velix::network::CreateCommunicationManagerService(m_manager);
        m_locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                       SmartPtr<qe::IService>(m_service));
        m_started = true;
    }

    void Attach(IZempNetTransport* transport)
    {
        m_kwb = velix::network::GetHttpServerKWBService(transport, m_locator);
        m_locator->Add(qe::TypeInfo(typeid(velix::network::IKWBService)), SmartPtr<qe::IService>(m_kwb));
        m_manager->Open();
        m_listener = m_manager->GetEndpointDispatcher()->CreateReplyChannelListener(ServerPort());
        m_acceptor = std::thread([this] { Accept(); });
        Record("Serving");
    }

    void Stop()
    {
        if (!m_started) {
            return;
        }
        if (m_acceptor.joinable()) {
            m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(ServerPort());
            m_acceptor.join();
        }
        m_service->Dispose();
        if (m_kwb) {
            m_kwb->Dispose(); // fails the server requests still waiting
        }
        std::vector<std::thread> waiters;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            waiters.swap(m_waiters);
        }
        for (std::thread& waiter : waiters) {
            waiter.join();
        }
        m_listener = nullptr;
        m_kwb = nullptr;
        m_service = nullptr;
        m_manager = nullptr;
        m_locator->RemoveAll();
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
        m_started = false;
        Record("Stopped");
    }

private:
    void Accept()
    {
        for (;;) {
            SmartPtr<velix::network::IReplyChannel> channel;
            try {
                channel = m_listener->AcceptChannel();
            } catch (EGeneric const& e) {
                Record("Accepting ended " + e.get_value("TypeName").as_string());
                return;
            }
            // A request that cannot be answered leaves the port serving.
            try {
                auto const context = channel->ReceiveRequest();
                context->Reply(Answer(context->GetRequestMessage()));
            } VELIX_CATCH_ALL {
                Record("Request unanswered");
            }
        }
    }

    SmartPtr<IMessage> Answer(SmartPtr<IMessage> const& request)
    {
        auto& known = request->GetHeaders()->GetWellKnownHeaders();
        std::wstring const action = known.GetAction();
        Record("Request " + Narrow(action));
        if (action == L"OpenSession") {
            return velix::messaging::CreateMessage(
                0, L"OpenSession.Response",
                L"<OpenSession.Response xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"
                L"<Privilege dt:dt=\"ui4\">128</Privilege></OpenSession.Response>");
        }
        if (action == L"CloseSession") {
            return velix::messaging::CreateMessage(0, L"CloseSession.Response", L"");
        }
        if (action == L"Push") {
            Push(request, std::stoi(request->GetBody()));
            return velix::messaging::CreateMessage(0, L"Push.Response", request->GetBody());
        }
        return velix::messaging::CreateMessage(0, action + L".Response", request->GetBody());
    }

    // Queues the requests at once, so that the client's next poll finds all
    // of them; their answers are awaited on a thread of their own.
    void Push(SmartPtr<IMessage> const& request, int count)
    {
        auto& known = request->GetHeaders()->GetWellKnownHeaders();
        velix::network::CSessionParameters const parameters(qe::CGuid(known.GetSessionID()), *known.GetFrom(),
                                                            *known.GetTo());
        SmartPtr<velix::network::IRequestChannelFactory> const factory =
            m_kwb->GetRequestFactory()->CreateRequestChannelFactory(parameters);
        std::vector<SmartPtr<velix::network::IRequestChannel>> channels;
        std::vector<SmartPtr<velix::IAsyncHandle>> handles;
        for (int i = 0; i < count; ++i) {
            SmartPtr<velix::network::IRequestChannel> channel = factory->CreateChannel(CEndpointPort(L"ZemClient", 443, L""));
            channel->Open();
            handles.push_back(
                channel->BeginRequest(velix::messaging::CreateMessage(0, L"InvokeCommand", L"run " + std::to_wstring(i))));
            channels.push_back(channel);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiters.emplace_back([channels, handles] {
            for (std::size_t i = 0; i < channels.size(); ++i) {
                try {
                    SmartPtr<IMessage> const reply = channels[i]->EndRequest(handles[i]);
                    Record("Answered " + Narrow(reply->GetHeaders()->GetWellKnownHeaders().GetAction()) + " " +
                           Narrow(reply->GetBody()));
                } catch (EGeneric const& e) {
                    Record("Unanswered " + e.get_value("TypeName").as_string());
                } VELIX_CATCH_ALL {
                    Record("Unanswered");
                }
            }
        });
    }

    xml::factory_callback m_previousFactory = nullptr;
    bool m_started = false;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<velix::network::ICommunicationManagerService> m_service;
    SmartPtr<velix::network::IKWBService> m_kwb;
    SmartPtr<velix::network::IReplyChannelListener> m_listener;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_waiters;
};

CStagingServer g_server;

} // namespace

extern "C" wchar_t const* GetServiceName() { return L"Halcyra"; }

extern "C" wchar_t const* GetDisplayName() { return L"Staging server module over the KWB service"; }

extern "C" wchar_t const* GetDescription() { return L"Staging server module over the KWB service"; }

extern "C" int RegisterService() { return 0; }

extern "C" int UnRegisterService() { return 0; }

extern "C" void ServiceControlHandler(int control) { Record("ServiceControlHandler " + std::to_string(control)); }

extern "C" int Start()
{
    Record("Start");
    try {
        g_server.Start();
    } VELIX_CATCH_ALL {
        return 1;
    }
    return 0;
}

extern "C" void SetServerTransport(IZempNetTransport* transport)
{
    Record("SetServerTransport");
    g_server.Attach(transport);
}

extern "C" void Stop()
{
    Record("Stop");
    g_server.Stop();
}
