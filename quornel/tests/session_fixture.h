#pragma once
// The runtime as the agent sets it up, over the test transport and the
// session peer: a locator with the trace, the communication manager's service
// and the KWB service, whose bridge gets its transport from the factory
// pointed at the test transport. The test transport has no port registry of
// its own, so the bridge's transport here adds the real one in front of it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "qe/locator.h"
#include "qe/type_info.h"
#include "quornel/client_listener.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/endpoint_address.h"
#include "quornel/kwb_service.h"
#include "quornel/session_impl.h"

#include "messaging_peer.h"
#include "recording_trace.h"
#include "test_transport.h"

namespace quornel_test {

// The test transport with the client's port registry in front.
class CListeningTransport final : public zemclienttransport::IKWBClientTransport {
public:
    CListeningTransport(SmartPtr<CTestTransport> inner, SmartPtr<qe::IServiceLocator> const& spLocator)
        : m_inner(std::move(inner)), m_spLocator(spLocator),
          m_listener(new zemclienttransport::CKWBClientListener(spLocator, this))
    {
    }
    ~CListeningTransport() override { m_listener->CloseAll(); }

    void Send(SmartPtr<velix::data::IReadStream> const& spStream,
              SmartPtr<velix::network::ITransportRequestChannel> const& spChannel, std::uint16_t commandId) override
    {
        m_inner->Send(spStream, spChannel, commandId);
    }
    void SendReply(std::wstring const& taskId, SmartPtr<velix::data::IReadStream> const& spStream,
                   SmartPtr<velix::network::ITransportReplyChannel> const& spChannel, std::uint16_t commandId) override
    {
        m_inner->SendReply(taskId, spStream, spChannel, commandId);
    }
    void SetSessionOptions(qe::CGuid const& sessionGuid, zemclienttransport::ClientTimeouts const& timeouts,
                           std::vector<std::uint8_t> const& serverData, std::uint16_t remotePort) override
    {
        m_inner->SetSessionOptions(sessionGuid, timeouts, serverData, remotePort);
    }
    void StartPing(qe::CGuid const& sessionGuid) override { m_inner->StartPing(sessionGuid); }
    void StopPing(qe::CGuid const& sessionGuid) override { m_inner->StopPing(sessionGuid); }
    void SetSessionListener(HANDLE event, qe::CGuid const& sessionGuid) override
    {
        m_inner->SetSessionListener(event, sessionGuid);
    }
    SmartPtr<zemclienttransport::IKWBClientListener> GetListener() override { return m_listener; }
    zemclienttransport::CKWBTransportContext GetTransport() override
    {
        zemclienttransport::CKWBTransportContext context;
        context.m_pTransport = this;
        context.m_spLocator = m_spLocator;
        return context;
    }

private:
    SmartPtr<CTestTransport> m_inner;
    SmartPtr<qe::IServiceLocator> m_spLocator;
    SmartPtr<zemclienttransport::CKWBClientListener> m_listener;
};

// What the transport factory was asked for.
struct FactoryCall {
    std::wstring kind;
    std::wstring server;
    std::wstring path;
    std::wstring user;
    std::wstring domain;
    bool passwordEmpty = false;
};

class SessionRuntime : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(0, m_peer.Port()) << "the session peer did not start";
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        m_locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(m_trace));
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        m_service = velix::network::CreateCommunicationManagerService(m_manager);
        m_locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                       SmartPtr<qe::IService>(m_service));
        m_transport = SmartPtr<CTestTransport>(new CTestTransport(m_peer.Port(), m_locator));
        m_previousTransportFactory = velix::network::SetKWBTransportFactory(
            [this](std::wstring const& kind, std::wstring const& server, Logon const& logon, std::wstring const& path,
                   SmartPtr<qe::IServiceLocator> const& spLocator) {
                std::lock_guard<std::mutex> lock(m_factoryMutex);
                m_factoryCalls.push_back(
                    {kind, server, path, logon.m_userName, logon.m_domain, logon.m_password.IsEmpty()});
                SmartPtr<zemclienttransport::IKWBClientTransport> const made(
                    new CListeningTransport(m_transport, spLocator));
                m_registry = made->GetListener();
                return made;
            });
        m_kwb = velix::network::GetHttpClientKWBService(L"Console", L"server.test", L"/Peltro/Peltro.dll", m_locator,
                                                        L"agent");
        m_locator->Add(qe::TypeInfo(typeid(velix::network::IKWBService)), SmartPtr<qe::IService>(m_kwb));
        m_manager->Open();
    }

    void TearDown() override
    {
        // Sessions still open say goodbye over the transport: it goes last.
        m_service->Dispose();
        m_kwb->Dispose();
        m_transport->Stop();
        SmartPtr<zemclienttransport::IKWBClientListener> registry;
        {
            std::lock_guard<std::mutex> lock(m_factoryMutex);
            registry = std::move(m_registry);
        }
        EXPECT_EQ(0, m_transport->Escaped());
        m_locator->RemoveAll();
        velix::network::SetKWBTransportFactory(m_previousTransportFactory);
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
    }

    static velix::network::CSessionParameters Parameters(std::uint32_t pollingTimeout = 180)
    {
        using namespace velix::network;
        CEndpointAddress const remote(CEndpointComponent(L"Server", L"Halcyra", L"SRV1", L"srv-id"),
                                      CEndpointPort(L"Halcyra", 8443, L"main"), L"");
        CEndpointAddress const local(CEndpointComponent(L"Service", L"Agent", L"HOST1", L"S-1-5-21-1"),
                                     CEndpointPort(L"ZemClient", 443, L"7"), L"");
        CSessionParameters parameters(qe::CGuid(), remote, local);
        CCommunicationTimeout timeout;
        timeout.SetClientPollingTimeout(pollingTimeout);
        parameters.SetCommunicationTimeout(timeout);
        return parameters;
    }

    // Parameters whose OpenSession the peer answers as the script says.
    static velix::network::CSessionParameters Scripted(std::string const& json, std::uint32_t pollingTimeout = 180)
    {
        velix::network::CSessionParameters parameters = Parameters(pollingTimeout);
        parameters.SetKnownCryptoKey(FromUtf8("Peer.Script:" + json));
        return parameters;
    }

    SmartPtr<velix::network::ISession> NewSession(velix::network::CSessionParameters const& parameters)
    {
        return m_manager->CreateSession(parameters);
    }

    SmartPtr<velix::network::CCommunicationManager> Manager() const
    {
        return SmartPtr<velix::network::CCommunicationManager>(m_manager);
    }

    // The peer's requests of one session, by their action.
    std::vector<std::string> Actions(velix::network::CSessionParameters const& parameters) const
    {
        std::string const session = Utf8(parameters.GetSessionGuid().toString());
        std::vector<std::string> actions;
        for (auto const& request : m_peer.Requests())
            if (request.session == session)
                actions.push_back(request.Header("vq:Action"));
        return actions;
    }

    // The port registry of the transport the factory made last, where the
    // transport hands over the requests the server starts.
    SmartPtr<zemclienttransport::IKWBClientListener> Registry()
    {
        std::lock_guard<std::mutex> lock(m_factoryMutex);
        return m_registry;
    }

    bool Listed(SmartPtr<velix::network::ISession> const& session)
    {
        for (auto const& s : m_manager->GetSessions())
            if (s.get() == session.get())
                return true;
        return false;
    }

    xml::factory_callback m_previousFactory = nullptr;
    CMessagingPeer m_peer{VELIX_SESSION_PEER};
    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<velix::network::ICommunicationManagerService> m_service;
    SmartPtr<CTestTransport> m_transport;
    SmartPtr<velix::network::IKWBService> m_kwb;
    velix::network::KWBTransportFactory m_previousTransportFactory;
    std::mutex m_factoryMutex;
    std::vector<FactoryCall> m_factoryCalls;
    SmartPtr<zemclienttransport::IKWBClientListener> m_registry;
};

} // namespace quornel_test
