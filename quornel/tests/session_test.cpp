#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "quornel/message_ids.h"
#include "quornel/messaging_factories.h"
#include "quornel/channel_factory.h"
#include "quornel/endpoint_dispatcher_impl.h"
#include "quornel/request_channel.h"

#include "quornel_texts.h"
#include "session_fixture.h"

namespace quornel_test {
namespace {

using velix::network::CSession;
using velix::network::ICommunicationObject;
using velix::network::ISession;

std::string StringValue(EGeneric const& e, char const* name) { return e.get_value(name).as_string(); }

SmartPtr<CSession> AsSession(SmartPtr<ISession> const& session) { return SmartPtr<CSession>(session); }

TEST_F(SessionRuntime, OpensWithTheAnnouncedValuesAndClosesWithThePeer)
{
    auto const parameters = Parameters();
    SmartPtr<ISession> session = NewSession(parameters);
    session->Open();
    EXPECT_EQ(ICommunicationObject::Opened, session->GetState());
    EXPECT_EQ(7u, session->GetPrivilege()); // the plain peer's answer
    EXPECT_TRUE(Listed(session));
    EXPECT_EQ(ICommunicationObject::Opened, session->GetEndpointDispatcher()->GetState());
    EXPECT_EQ(ICommunicationObject::Opened, session->GetRequestChannelFactory()->GetState());

    auto const requests = m_peer.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(16, requests[0].command);
    // The body as the server reads it, element by element.
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(FromUtf8(requests[0].body))) << requests[0].body;
    xml::pnode const root = body.get_root();
    EXPECT_EQ("OpenSession", std::string(root.get_name()));
    EXPECT_NE(std::string::npos, requests[0].body.find("xmlns:dt=\"urn:schemas-microsoft-com:datatypes\""));
    EXPECT_EQ(std::string::npos, requests[0].body.find("<?xml"));
    xml::pnodelist children = root >> xml::nodelist(L"*");
    std::vector<std::string> names;
    for (xml::pnode n = children.nextnode(); n.valid(); n = children.nextnode())
        names.push_back(std::string(n.get_name()));
    EXPECT_EQ((std::vector<std::string>{"CommunicationTimeout", "DistributiveVersion", "CreateSessionKey"}), names);
    xml::pnode const version = root >> xml::node(L"DistributiveVersion");
    EXPECT_EQ("524296", std::string((version >> xml::attribute(L"version")).get_text()));
    EXPECT_EQ("1041432576", std::string((version >> xml::attribute(L"build")).get_text()));
    EXPECT_FALSE((version >> xml::attribute(L"productType")).valid());
    xml::pnode const key = root >> xml::node(L"CreateSessionKey");
    EXPECT_EQ("false", std::string(key.get_text()));
    EXPECT_EQ("string", std::string((key >> xml::attribute(L"dt:dt")).get_text()));
    EXPECT_EQ("180", std::string(((root >> xml::node(L"CommunicationTimeout")) >> xml::attribute(L"clientPollingTimeout")).get_text()));

    session->Close();
    EXPECT_EQ(ICommunicationObject::Closed, session->GetState());
    EXPECT_FALSE(Listed(session));
    EXPECT_EQ((std::vector<std::string>{"OpenSession", "CloseSession"}), Actions(parameters));
    EXPECT_EQ(17, m_peer.Requests().back().command);
    // Closing disposes: the links are gone.
    try {
        session->GetEndpointDispatcher();
        ADD_FAILURE() << "no error";
    } catch (EGeneric const& e) {
        EXPECT_EQ("m_spEndpointDispatcher", StringValue(e, "PointerName"));
    }
}

TEST_F(SessionRuntime, KnownCryptoKeyIsAnnouncedOnlyWhenPresent)
{
    struct Case {
        char const* name;
        bool set;
        std::wstring key;
        char const* expected; // the element's markup, or null for none
    };
    Case const cases[] = {
        {"absent", false, L"", nullptr},
        {"empty", true, L"", "<KnownCryptoKey/>"},
        {"text", true, L"k<1>", "<KnownCryptoKey dt:dt=\"string\">k&lt;1&gt;</KnownCryptoKey>"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parameters = Parameters();
        if (c.set)
            parameters.SetKnownCryptoKey(c.key);
        std::wstring const body = AsSession(NewSession(parameters))->CreateOpenSessionBody();
        std::string const text = Utf8(body);
        if (!c.expected)
            EXPECT_EQ(std::string::npos, text.find("KnownCryptoKey")) << text;
        else
            EXPECT_NE(std::string::npos, text.find(c.expected)) << text;
    }
}

TEST_F(SessionRuntime, ReadsPrivilegeKeysAndDatesOfTheReply)
{
    // Date as the server writes it: UTC with milliseconds and a Z.
    std::string const reply =
        "<OpenSession.Response xmlns:dt='urn:schemas-microsoft-com:datatypes'>"
        "<Privilege dt:dt='ui4'>42</Privilege><Privilege dt:dt='ui4'>43</Privilege>"
        "<CryptoKeys>"
        "<CryptoKey id='k1' status='active'><Previous>k0</Previous><PublicCryptoKey>AQID</PublicCryptoKey>"
        "<PublicSignatureKey>BAU=</PublicSignatureKey><PckSign>Bg==</PckSign><PskSign>Bwg=</PskSign>"
        "<Date>2021-09-01T15:25:47.123Z</Date></CryptoKey>"
        "<CryptoKey id='k2' status='Active'/>"
        "</CryptoKeys>"
        "<SessionKey><PublicKey>CQoL</PublicKey></SessionKey>"
        "</OpenSession.Response>";
    std::string const json = "{\"open\": \"OpenSession.Response\", \"body\": \"" + reply + "\"}";
    SmartPtr<ISession> session = NewSession(Scripted(json));
    session->Open();
    EXPECT_EQ(42u, session->GetPrivilege());
    EXPECT_EQ((std::vector<std::uint8_t>{9, 10, 11}), session->GetSessionPublicKey());
    auto const keys = session->GetCryptoKeys();
    ASSERT_EQ(2u, keys.size());
    EXPECT_EQ(L"k1", keys[0].id);
    EXPECT_EQ(L"k0", keys[0].previous);
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), keys[0].publicCryptoKey);
    EXPECT_EQ((std::vector<std::uint8_t>{4, 5}), keys[0].publicSignatureKey);
    EXPECT_EQ((std::vector<std::uint8_t>{6}), keys[0].publicCryptoKeySignature);
    EXPECT_EQ((std::vector<std::uint8_t>{7, 8}), keys[0].publicSignatureKeySignature);
    EXPECT_EQ(1630509947LL, static_cast<long long>(keys[0].date)); // 2021-09-01 15:25:47 UTC
    EXPECT_TRUE(keys[0].active);
    EXPECT_EQ(L"k2", keys[1].id);
    EXPECT_FALSE(keys[1].active); // the letter case counts
    EXPECT_EQ(0LL, static_cast<long long>(keys[1].date));
    EXPECT_TRUE(Listed(session));
}

TEST_F(SessionRuntime, ReplyBodiesThatYieldNothingOrRaise)
{
    struct Case {
        char const* name;
        std::wstring body;
        std::uint32_t privilege;
        std::size_t keys;
        bool raises;
    };
    Case const cases[] = {
        {"empty body", L"", 0, 0, false},
        {"another root", L"<Other><Privilege>5</Privilege></Other>", 0, 0, false},
        {"no privilege", L"<OpenSession.Response><CryptoKeys><CryptoKey/></CryptoKeys></OpenSession.Response>", 0, 1,
         false},
        {"not well-formed", L"<OpenSession.Response><Privilege>", 0, 0, true},
    };
    SmartPtr<CSession> session = AsSession(NewSession(Parameters()));
    auto const factories = m_manager->GetEnvironment()->GetMessagingFactories();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Left over from the case before: every reading starts afresh.
        session->ProcessBody(factories->CreateMessage(
            0, std::wstring(L"OpenSession.Response"),
            std::wstring(L"<OpenSession.Response><Privilege>9</Privilege></OpenSession.Response>")));
        ASSERT_EQ(9u, session->GetPrivilege());
        try {
            session->ProcessBody(factories->CreateMessage(0, std::wstring(L"OpenSession.Response"), c.body));
            EXPECT_FALSE(c.raises);
        } catch (EGeneric const& e) {
            EXPECT_TRUE(c.raises) << StringValue(e, "TypeName");
            EXPECT_EQ("InvalidOperationException", StringValue(e, "TypeName"));
            EXPECT_EQ(Utf8(QuornelText(velix::msg::EnvelopeNotValid)), StringValue(e, "InvalidOperationName"));
        }
        EXPECT_EQ(c.privilege, session->GetPrivilege());
        EXPECT_EQ(c.keys, session->GetCryptoKeys().size());
    }
    try {
        session->ProcessBody(nullptr);
        ADD_FAILURE() << "no error";
    } catch (EGeneric const& e) {
        EXPECT_EQ("spMessage", StringValue(e, "ArgumentName"));
    }
}

TEST_F(SessionRuntime, RefusedOpenSessionLeavesTheSessionOpeningAndUnlisted)
{
    struct Case {
        char const* name;
        char const* json;
        char const* typeName;
    };
    Case const cases[] = {
        {"an exception reply", "{\"open\": \"Exception\"}", "InvalidOperationException"},
        {"the request's own action", "{\"open\": \"OpenSession\"}", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPtr<ISession> session = NewSession(Scripted(c.json));
        try {
            session->Open();
            ADD_FAILURE() << "no error";
        } catch (EGeneric const& e) {
            if (c.typeName) {
                EXPECT_EQ(c.typeName, StringValue(e, "TypeName"));
            }
        }
        EXPECT_EQ(ICommunicationObject::Opening, session->GetState());
        EXPECT_FALSE(Listed(session));
        // Its dispatcher and factory stay until Dispose lets go of them.
        EXPECT_EQ(ICommunicationObject::Opened, session->GetRequestChannelFactory()->GetState());
        session->Dispose();
        EXPECT_THROW(session->GetRequestChannelFactory(), EGeneric);
    }
}

TEST_F(SessionRuntime, CloseSessionAnsweredWrongStillCloses)
{
    auto const parameters = Scripted("{\"close\": \"Something.Else\"}");
    SmartPtr<ISession> session = NewSession(parameters);
    session->Open();
    session->Close();
    EXPECT_EQ(ICommunicationObject::Closed, session->GetState());
    EXPECT_FALSE(Listed(session));
    EXPECT_EQ(1u, m_trace->CountStarting("[velix::network::CSession::CloseInner] Disconnect Exception"));
    EXPECT_EQ(1u, m_trace->CountStarting("[velix::network::CSession::Disconnect] responceAction: Something.Else"));
}

TEST_F(SessionRuntime, BindSessionSendsNothing)
{
    auto const parameters = Parameters();
    SmartPtr<ISession> session = Manager()->AddSession(parameters);
    EXPECT_EQ(ICommunicationObject::Opened, session->GetState());
    EXPECT_NE(nullptr, dynamic_cast<velix::network::CBindSession*>(session.get()));
    session->Close();
    EXPECT_EQ(ICommunicationObject::Closed, session->GetState());
    EXPECT_TRUE(Actions(parameters).empty());
}

// A transport thread that reports a lost connection while a strict close
// waits for the transport must not be held up by the session's lock.
TEST_F(SessionRuntime, StrictCloseWaitsWithoutTheLockUntilTheTransportCloses)
{
    auto const parameters = Parameters(); // default limit: 901 s, never reached here
    SmartPtr<ISession> session = Manager()->AddSession(parameters);
    std::wstring const guid = parameters.GetSessionGuid().toString();
    std::atomic<bool> done{false};
    std::thread closer([&] {
        session->CloseStrict();
        done = true;
    });
    // Until the event is with the transport.
    auto const registered = [&] {
        for (auto const& call : m_transport->Calls())
            if (call.name == "SetSessionListener" && call.session == guid)
                return true;
        return false;
    };
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!registered() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(registered());
    // The manager's lost-connection report, as a transport thread makes it.
    std::thread reporter([&] {
        velix::network::IKWBConnectionEvent* receiver = Manager().get();
        receiver->OnConnectionEvent(parameters.GetSessionGuid());
        session->MarkClosed();
    });
    reporter.join();
    EXPECT_FALSE(done.load());
    EXPECT_EQ(ICommunicationObject::Closed, session->GetState());
    m_transport->Stop(); // signals the session's event
    closer.join();
    EXPECT_TRUE(done.load());
}

TEST_F(SessionRuntime, StrictCloseOfAClientSessionEndsWithItsCloseSession)
{
    auto const parameters = Parameters(); // 901 s if it waited for the transport
    SmartPtr<ISession> session = NewSession(parameters);
    session->Open();
    session->CloseStrict();
    EXPECT_EQ(ICommunicationObject::Closed, session->GetState());
    EXPECT_EQ((std::vector<std::string>{"OpenSession", "CloseSession"}), Actions(parameters));
    EXPECT_EQ(1u, m_trace->CountStarting("[velix::network::CSession::DisconnectStrict] Begin"));
}

class CLostSignal {
public:
    void Lost(SmartPtr<velix::network::ICommunicationManager>, SmartPtr<ISession> session)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session = session;
        m_cv.notify_all();
    }
    SmartPtr<ISession> Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return static_cast<bool>(m_session); });
        return m_session;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    SmartPtr<ISession> m_session;
};

TEST_F(SessionRuntime, LostConnectionClosesAndDetachesTheSession)
{
    CLostSignal signal;
    m_manager->GetConnectionLostEvent().Add(std::make_pair(&signal, &CLostSignal::Lost));
    auto const parameters = Parameters();
    SmartPtr<ISession> session = NewSession(parameters);
    session->Open();
    // The peer drops the connection on this request: the transport judges it lost.
    SmartPtr<velix::network::IRequestChannel> channel =
        session->GetRequestChannelFactory()->CreateChannel(parameters.GetRemoteAddress().GetPort());
    channel->Open();
    EXPECT_THROW(channel->Request(velix::messaging::CreateMessage(0, std::wstring(L"Peer.Drop"))), EGeneric);
    EXPECT_EQ(session.get(), signal.Wait().get());
    EXPECT_EQ(ICommunicationObject::Closed, session->GetState());
    EXPECT_FALSE(Listed(session));
    channel->Close();
    m_manager->GetConnectionLostEvent().Clear();
    EXPECT_EQ((std::vector<std::string>{"OpenSession", "Peer.Drop"}), Actions(parameters));
}

// Sessions open and close on many threads while others walk the manager's
// lists and the manager itself closes at the end: no deadlock, no race.
TEST_F(SessionRuntime, ConcurrentSessionsAndTheManagersLockOrder)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    std::vector<SmartPtr<ISession>> kept(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                SmartPtr<ISession> session = NewSession(Parameters());
                session->Open();
                ++opened;
                EXPECT_EQ(7u, session->GetPrivilege());
                if (r + 1 < kRounds)
                    session->Close();
                else
                    kept[t] = session; // left for the manager's close
            }
        });
    }
    std::thread walker([&] {
        while (!stop) {
            for (auto const& s : m_manager->GetSessions())
                m_manager->FindSession(s->GetSessionParameters().GetSessionGuid());
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads)
        thread.join();
    stop = true;
    walker.join();
    EXPECT_EQ(kThreads * kRounds, opened.load());
    EXPECT_EQ(static_cast<std::size_t>(kThreads), m_manager->GetSessions().size());
    // The manager's close walk closes the rest while their lists change under it.
    std::thread closer([&] { m_manager->Close(); });
    for (auto const& session : kept)
        session->CloseIfOpened();
    closer.join();
    for (auto const& session : kept)
        EXPECT_EQ(ICommunicationObject::Closed, session->GetState());
    EXPECT_TRUE(m_manager->GetSessions().empty());
}

GUID Binary(qe::CGuid const& guid) { return static_cast<GUID>(guid); }

TEST_F(SessionRuntime, DispatcherKeepsPortsAsASetAndClosesThem)
{
    using velix::network::CEndpointPort;
    auto dispatcher = SmartPtr<velix::network::CEndpointDispatcher>(m_manager->GetEndpointDispatcher());
    ASSERT_TRUE(dispatcher);
    SmartPtr<velix::network::IReplyChannelListener> listener =
        dispatcher->CreateReplyChannelListener(CEndpointPort(L"Tovrin", 9000, L"Inst"));
    EXPECT_EQ(ICommunicationObject::Opened, listener->GetState());
    // Equal ignoring case: refused by the port registry, the set unchanged.
    try {
        dispatcher->CreateReplyChannelListener(CEndpointPort(L"TOVRIN", 1, L"inst"));
        ADD_FAILURE() << "no error";
    } catch (EGeneric const& e) {
        EXPECT_EQ("port", StringValue(e, "ArgumentName"));
    }
    dispatcher->CreateReplyChannelListener(CEndpointPort(L"Other", 1, L""));
    EXPECT_EQ(2u, dispatcher->GetOpenPorts().size());
    dispatcher->RemoveReplyChannelListener(CEndpointPort(L"never", 1, L"")); // nothing happens
    dispatcher->RemoveReplyChannelListener(CEndpointPort(L"other", 5, L""));
    EXPECT_EQ(1u, dispatcher->GetOpenPorts().size());

    // A strict close leaves the ports open; a close without the KWB service
    // says so and keeps them; a close with it closes them.
    auto const own = SmartPtr<velix::network::CEndpointDispatcher>(new velix::network::CEndpointDispatcher(Manager()));
    own->Open();
    SmartPtr<velix::network::IReplyChannelListener> kept = own->CreateReplyChannelListener(CEndpointPort(L"Strict", 1, L""));
    own->CloseStrict();
    EXPECT_EQ(1u, own->GetOpenPorts().size());
    EXPECT_EQ(ICommunicationObject::Opened, kept->GetState());
    own->Dispose();

    m_locator->Remove(qe::TypeInfo(typeid(velix::network::IKWBService)));
    m_manager->Close();
    EXPECT_EQ(1u, m_trace->CountStarting("Service IKWBService must be"));
    EXPECT_EQ(1u, dispatcher->GetOpenPorts().size());
    m_locator->Add(qe::TypeInfo(typeid(velix::network::IKWBService)), SmartPtr<qe::IService>(m_kwb));
    auto const again = SmartPtr<velix::network::CEndpointDispatcher>(new velix::network::CEndpointDispatcher(Manager()));
    again->Open();
    SmartPtr<velix::network::IReplyChannelListener> closing = again->CreateReplyChannelListener(CEndpointPort(L"Plain", 1, L""));
    again->Close();
    EXPECT_TRUE(again->GetOpenPorts().empty());
    EXPECT_EQ(ICommunicationObject::Closed, closing->GetState());
    again->Dispose();
    // After Dispose only a port it never opened is quietly ignored.
    again->RemoveReplyChannelListener(CEndpointPort(L"Plain", 1, L""));
    EXPECT_THROW(again->OnReceiveRequest(Binary(qe::CGuid())), EGeneric);
}

// A handler woken by a request for its port that looks at the ports open.
struct CPortsSeen {
    SmartPtr<velix::network::CEndpointDispatcher> dispatcher;
    std::atomic<int> calls{0};
    std::thread::id thread;
    std::size_t open = 0;

    void OnAccepted(SmartPtr<velix::IAsyncHandle>)
    {
        thread = std::this_thread::get_id();
        open = dispatcher->GetOpenPorts().size();
        ++calls;
    }
    velix::AsyncCallback Delegate()
    {
        velix::AsyncCallback callback;
        callback.Add(std::make_pair(this, &CPortsSeen::OnAccepted));
        return callback;
    }
};

// The transport's threads hand the server's requests to the port registry,
// whose lock comes after the dispatcher's: the acceptor's callback runs on the
// delivering thread, once for each accept however many requests arrive at
// once, and with the registry's lock released, while another thread opens
// and closes ports through the dispatcher.
TEST_F(SessionRuntime, AnAcceptCallbackRunsOnceWithThePortRegistryUnlocked)
{
    using velix::network::CEndpointAddress;
    using velix::network::CEndpointComponent;
    using velix::network::CEndpointPort;
    constexpr int kRounds = 10;
    constexpr int kDeliverers = 4;
    auto const dispatcher = SmartPtr<velix::network::CEndpointDispatcher>(m_manager->GetEndpointDispatcher());
    CEndpointPort const port(L"Tasks", 0, L"t-1");
    SmartPtr<velix::network::IReplyChannelListener> const listener = dispatcher->CreateReplyChannelListener(port);
    SmartPtr<zemclienttransport::IKWBClientListener> const registry = Registry();
    ASSERT_TRUE(registry);
    auto const request = [&](std::wstring const& body) {
        SmartPtr<velix::messaging::IMessage> message = velix::messaging::CreateMessage(0, L"Peer.Ask", body);
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        known.SetSessionID(qe::CGuid().toString());
        known.SetMessageID(qe::CGuid().toString());
        known.SetTo(CEndpointAddress(CEndpointComponent(L"Service", L"Agent", L"HOST1", L"S-1-5-21-1"), port, L""));
        return message;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        CPortsSeen seen;
        seen.dispatcher = dispatcher;
        SmartPtr<velix::IAsyncHandle> const handle =
            listener->BeginAcceptChannel(seen.Delegate(), SmartPtr<SmartPtrObj>());
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (int k = 0; k < kDeliverers; ++k) {
                CEndpointPort const other(L"Other", 0, std::to_wstring(k));
                dispatcher->CreateReplyChannelListener(other);
                dispatcher->RemoveReplyChannelListener(other);
            }
        });
        std::vector<std::thread::id> deliverers;
        for (int d = 0; d < kDeliverers; ++d) {
            threads.emplace_back([&, d] {
                registry->PushRequest(qe::CGuid().toString(), request(std::to_wstring(d)));
            });
            deliverers.push_back(threads.back().get_id());
        }
        for (auto& thread : threads)
            thread.join();

        EXPECT_EQ(1, seen.calls.load());
        EXPECT_NE(deliverers.end(), std::find(deliverers.begin(), deliverers.end(), seen.thread));
        EXPECT_LE(1u, seen.open);
        std::set<std::wstring> bodies;
        bodies.insert(listener->EndAcceptChannel(handle)->ReceiveRequest()->GetRequestMessage()->GetBody());
        for (int d = 1; d < kDeliverers; ++d)
            bodies.insert(listener->AcceptChannel()->ReceiveRequest()->GetRequestMessage()->GetBody());
        EXPECT_EQ(static_cast<std::size_t>(kDeliverers), bodies.size());
    }
    dispatcher->RemoveReplyChannelListener(port);
}

TEST_F(SessionRuntime, DispatcherCorrelationIds)
{
    auto dispatcher = SmartPtr<velix::network::CEndpointDispatcher>(m_manager->GetEndpointDispatcher());
    qe::CGuid const id;
    EXPECT_TRUE(dispatcher->OnReceiveRequest(Binary(id)));
    struct Case {
        char const* name;
        std::function<void()> call;
        unsigned int text;
    };
    Case const cases[] = {
        {"second push", [&] { dispatcher->PushRequestMessageItem(Binary(id)); }, velix::msg::CorrelationIdHeld},
        {"pop of another", [&] { dispatcher->PopRequestMessageItem(Binary(qe::CGuid())); },
         velix::msg::CorrelationIdNotHeld},
        {"error for another", [&] {
             dispatcher->OnReceiveError(Binary(qe::CGuid()), EGeneric(named_value("TypeName", std::string("X"))));
         }, velix::msg::CorrelationIdNotHeld},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (EGeneric const& e) {
            EXPECT_EQ("correlationID", StringValue(e, "ArgumentName"));
            EXPECT_EQ(Utf8(QuornelText(c.text)), StringValue(e, "Description"));
        }
    }
    EXPECT_EQ(1u, m_trace->CountStarting("Receiving request error Exception"));
    // Taken out, the id may come again.
    EXPECT_TRUE(dispatcher->PopRequestMessageItem(Binary(id)));
    EXPECT_TRUE(dispatcher->PushRequestMessageItem(Binary(id)));
    dispatcher->OnReceiveError(Binary(id), EGeneric(named_value("TypeName", std::string("X"))));
    EXPECT_TRUE(dispatcher->OnReceiveRequest(Binary(id)));
}

TEST_F(SessionRuntime, KWBServiceIsOneBridgeOverOneTransport)
{
    ASSERT_EQ(1u, m_factoryCalls.size());
    EXPECT_EQ(L"Console", m_factoryCalls[0].kind);
    EXPECT_EQ(L"server.test", m_factoryCalls[0].server);
    EXPECT_EQ(L"/Peltro/Peltro.dll", m_factoryCalls[0].path);
    EXPECT_EQ(L"agent", m_factoryCalls[0].user);
    EXPECT_EQ(L"", m_factoryCalls[0].domain);
    EXPECT_TRUE(m_factoryCalls[0].passwordEmpty);

    SmartPtr<velix::network::IKWBListener> listener = m_kwb->GetListener();
    SmartPtr<velix::network::IKWBRequestFactory> factory = m_kwb->GetRequestFactory();
    EXPECT_EQ(dynamic_cast<void*>(listener.get()), dynamic_cast<void*>(factory.get()));
    auto const parameters = Parameters();
    EXPECT_NE(factory->CreateRequestChannelFactory(parameters).get(),
              factory->CreateRequestChannelFactory(parameters).get());
    try {
        listener->TerminateZempSession(qe::CGuid());
        ADD_FAILURE() << "no error";
    } catch (EGeneric const& e) {
        EXPECT_EQ("velix::network::CHttpClientKWBService::CKWBBridge::TerminateZempSession",
                  StringValue(e, "NotImplementedItemName"));
    }

    // Without a factory of its own the bridge makes the framework client
    // transport, whose port registry its listener face opens ports in.
    velix::network::KWBTransportFactory const ours = velix::network::SetKWBTransportFactory(nullptr);
    {
        SmartPtr<velix::network::IKWBService> const framework =
            velix::network::GetHttpClientKWBService(L"Console", L"s", L"/p", m_locator, L"u");
        velix::network::CEndpointPort const port(L"Halcyra", 443, L"");
        EXPECT_TRUE(framework->GetListener()->OpenPort(port));
        EXPECT_THROW(framework->GetListener()->OpenPort(port), qe::Guard::CArgumentException);
        framework->GetListener()->ClosePort(port);
        framework->Dispose();
    }
    velix::network::SetKWBTransportFactory(ours);

    SmartPtr<velix::network::IKWBService> other =
        velix::network::GetHttpClientKWBService(L"Console", L"s", L"/p", m_locator, L"u");
    other->Dispose();
    EXPECT_FALSE(other->GetListener());
}

} // namespace
} // namespace quornel_test
