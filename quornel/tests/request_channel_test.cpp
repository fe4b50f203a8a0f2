#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "qe/async_delete_file_service.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/messages.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/convert_message_request_channel.h"
#include "quornel/converter_messages.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_ids.h"
#include "quornel/messaging_factories.h"
#include "quornel/request_channel.h"
#include "quornel/session.h"

#include "messaging_peer.h"
#include "recording_trace.h"
#include "test_transport.h"

namespace quornel_test {
namespace {

using velix::AsyncCallback;
using velix::IAsyncHandle;
using velix::messaging::IMessage;
using velix::network::CCommunicationTimeout;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using velix::network::CHttpClientRequestChannel;
using velix::network::CSessionParameters;
using velix::network::ICommunicationManager;
using velix::network::IRequestChannel;
using velix::network::ISession;

// A session as the channels see it: its parameters, listed by the manager
// like a connected one.
class CListedTestSession final : public velix::network::CCommunicationObject<ISession> {
public:
    explicit CListedTestSession(CSessionParameters parameters) : m_parameters(std::move(parameters)) {}
    CSessionParameters const& GetSessionParameters() override { return m_parameters; }
    SmartPtr<velix::network::IRequestChannelFactory> GetRequestChannelFactory() override { return nullptr; }
    SmartPtr<velix::network::IEndpointDispatcher> GetEndpointDispatcher() override
    {
        qe::Guard::ThrowNullPointerException(L"m_spEndpointDispatcher",
                                             QE_THROW_PLACE("quornel_test::CListedTestSession::GetEndpointDispatcher"));
    }
    std::uint32_t GetPrivilege() override { return 0; }
    std::vector<std::uint8_t> GetSessionPublicKey() override { return {}; }
    std::vector<velix::network::CCryptoKeyInfo> GetCryptoKeys() override { return {}; }
    void Dispose() override {}

private:
    CSessionParameters const m_parameters;
};

// Waits, within a bound that only a fault reaches, until told.
class CSignal {
public:
    void Set()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
        m_cv.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_set; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

// What a callback saw.
struct ChannelCallback {
    std::thread::id thread;
    SmartPtr<IMessage> reply;
    std::string error;
    CSignal done;
    int throwKind = 0; // 0 none, 1 a framework error, 2 a standard exception, 3 anything else

    void Done(SmartPtr<IAsyncHandle> handle)
    {
        thread = std::this_thread::get_id();
        auto* channel = dynamic_cast<CHttpClientRequestChannel*>(handle.get());
        try {
            reply = channel->EndRequest(handle);
        } catch (EGeneric const& e) {
            error = e.get_value("TypeName").as_string();
        }
        // The waiter may let this object go once told: nothing of it is touched after.
        int const kind = throwKind;
        done.Set();
        if (kind == 1)
            qe::Guard::ThrowInvalidOperationException(L"Callback", QE_THROW_PLACE("quornel_test::ChannelCallback::Done"));
        if (kind == 2)
            throw std::runtime_error("callback");
        if (kind == 3)
            throw 7;
    }
    AsyncCallback Delegate()
    {
        AsyncCallback callback;
        callback.Add(std::make_pair(this, &ChannelCallback::Done));
        return callback;
    }
};

class RequestChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(0, m_peer.Port()) << "the messaging peer did not start";
        // The replies' addresses are read back as the program reads them.
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        m_locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(m_trace));
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", CCommunicationTimeout());
        m_service = velix::network::CreateCommunicationManagerService(m_manager);
        m_locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                       SmartPtr<qe::IService>(m_service));
        m_manager->Open();
        m_transport = SmartPtr<CTestTransport>(new CTestTransport(m_peer.Port(), m_locator));
    }
    void TearDown() override
    {
        m_transport->Stop();
        EXPECT_EQ(0, m_transport->Escaped());
        m_service->Dispose();
        m_locator->RemoveAll();
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
    }

    static CSessionParameters Parameters(std::uint32_t pollingTimeout = 180)
    {
        CEndpointAddress const remote(CEndpointComponent(L"Server", L"Halcyra", L"SRV1", L"srv-id"),
                                      CEndpointPort(L"Halcyra", 8443, L"main"), L"");
        CEndpointAddress const local(CEndpointComponent(L"Service", L"Agent", L"HOST1", L"S-1-5-21-1"),
                                     CEndpointPort(L"ZemClient", 443, L"7"), L"");
        CSessionParameters parameters(qe::CGuid(), remote, local);
        CCommunicationTimeout timeout(31, 32, 33, 34, 2048, 4096, pollingTimeout, 35);
        parameters.SetCommunicationTimeout(timeout);
        parameters.GetServerData() = {1, 2, 3};
        return parameters;
    }

    SmartPtr<CHttpClientRequestChannel> Channel(CSessionParameters const& parameters, std::wstring const& taskId = L"",
                                                std::int32_t limit = 20000)
    {
        return SmartPtr<CHttpClientRequestChannel>(new CHttpClientRequestChannel(
            parameters, CEndpointPort(L"Tovrin", 9000, L"inst-2"), m_locator, taskId, m_transport.get(), limit));
    }

    static SmartPtr<IMessage> Message(std::wstring const& action, std::wstring const& body = L"")
    {
        return velix::messaging::CreateMessage(0, action, body);
    }

    static std::wstring Action(SmartPtr<IMessage> const& message)
    {
        return message->GetHeaders()->GetWellKnownHeaders().GetAction();
    }

    std::vector<std::string> CallNames(std::wstring const& session) const
    {
        std::vector<std::string> names;
        for (auto const& call : m_transport->Calls())
            if (call.session == session)
                names.push_back(call.name == "Send" ? "Send " + std::to_string(call.command) : call.name);
        return names;
    }

    xml::factory_callback m_previousFactory = nullptr;
    CMessagingPeer m_peer;
    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<ICommunicationManager> m_manager;
    SmartPtr<velix::network::ICommunicationManagerService> m_service;
    SmartPtr<CTestTransport> m_transport;
};

TEST_F(RequestChannel, FillsOnlyTheMissingSystemHeaders)
{
    struct Case {
        char const* name;
        std::wstring taskId;
        bool presetTo;
        bool presetIds; // MessageId, SessionID, TaskID given by the caller
    };
    Case const cases[] = {
        {"bare, no task", L"", false, false},
        {"bare, with a task", L"task-9", false, false},
        {"addressed and identified already", L"task-9", true, true},
    };
    CSessionParameters const parameters = Parameters();
    std::string const session = Utf8(parameters.GetSessionGuid().toString());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPtr<IMessage> const message = Message(L"Tasks.Get", L"<Get><Id>1</Id></Get>");
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        if (c.presetTo)
            known.SetTo(CEndpointAddress(CEndpointComponent(L"Server", L"Other", L"", L""),
                                         CEndpointPort(L"Elsewhere", 1, L"x"), L""));
        if (c.presetIds) {
            known.SetMessageID(L"message-given");
            known.SetSessionID(L"session-given");
            known.SetTaskID(L"task-given");
        }
        std::size_t const before = m_peer.Requests().size();
        Channel(parameters, c.taskId)->Request(message);
        auto const requests = m_peer.Requests();
        ASSERT_EQ(before + 1, requests.size());
        PeerRequest const& r = requests.back();

        EXPECT_EQ(15, r.command);
        EXPECT_EQ(session, r.session);
        EXPECT_EQ("Tasks.Get", r.Header("vq:Action"));
        EXPECT_EQ("<Get><Id>1</Id></Get>", r.body);
        EXPECT_EQ(c.presetTo ? "Component.Class=Server;Component.Type=Other;Port.Name=Elsewhere;Port.InstanceID=x"
                             : "Component.Class=Server;Component.Type=Halcyra;Component.Name=SRV1;Component.ID=srv-id;"
                               "Port.Name=Tovrin;Port.InstanceID=inst-2",
                  r.Header("vq:To"));
        EXPECT_EQ("Component.Class=Service;Component.Type=Agent;Component.Name=HOST1;Component.ID=S-1-5-21-1;"
                  "Port.Name=ZemClient;Port.InstanceID=7",
                  r.Header("vq:From"));
        if (c.presetIds) {
            EXPECT_EQ("message-given", r.Header("vq:MessageId"));
            EXPECT_EQ("session-given", r.Header("vq:SessionID"));
            EXPECT_EQ("task-given", r.Header("vq:TaskID"));
        } else {
            EXPECT_TRUE(qe::CGuid::IsValid(FromUtf8(r.Header("vq:MessageId")))) << r.Header("vq:MessageId");
            EXPECT_EQ(session, r.Header("vq:SessionID"));
            EXPECT_EQ(!c.taskId.empty(), r.Has("vq:TaskID"));
            if (!c.taskId.empty()) {
                EXPECT_EQ(Utf8(c.taskId), r.Header("vq:TaskID"));
            }
        }
    }
    // Each request has its own message id.
    auto const requests = m_peer.Requests();
    EXPECT_NE(requests[0].Header("vq:MessageId"), requests[1].Header("vq:MessageId"));
}

TEST_F(RequestChannel, OpensAndClosesTheSessionInTheTransport)
{
    CSessionParameters const parameters = Parameters();
    qe::CGuid const guid = parameters.GetSessionGuid();

    SmartPtr<IMessage> const opened = Channel(parameters)->Request(Message(L"OpenSession", L"<OpenSession/>"));
    EXPECT_EQ(L"OpenSession.Response", Action(opened));
    EXPECT_NE(std::wstring::npos, opened->GetBody().find(L"<Privilege"));
    EXPECT_TRUE(m_transport->IsPinging(guid));

    // Anything else leaves the ping alone, and an exception comes back as a message.
    SmartPtr<IMessage> const refused = Channel(parameters)->Request(Message(L"Policies.Get"));
    ASSERT_TRUE(velix::messaging::IsMessageException(refused));
    EXPECT_EQ("Policies.Get",
              velix::messaging::ParseMessageException(refused).get_value("InvalidOperationName").as_string());
    EXPECT_TRUE(m_transport->IsPinging(guid));

    SmartPtr<IMessage> const closed = Channel(parameters)->Request(Message(L"CloseSession"));
    EXPECT_EQ(L"CloseSession.Response", Action(closed));
    EXPECT_FALSE(m_transport->IsPinging(guid));

    EXPECT_EQ((std::vector<std::string>{"SetSessionOptions", "Send 16", "StartPing", "Send 15", "StopPing",
                                        "Send 17"}),
              CallNames(guid.toString()));
    auto const calls = m_transport->Calls();
    zemclienttransport::ClientTimeouts const expected{31, 32, 33, 180, 2048, 4096};
    EXPECT_EQ(expected, calls[0].timeouts);
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), calls[0].serverData);
    EXPECT_EQ(8443, calls[0].remotePort);

    auto const requests = m_peer.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ((std::vector<int>{16, 15, 17}),
              (std::vector<int>{requests[0].command, requests[1].command, requests[2].command}));
    // The session's own time-outs for its requests.
    EXPECT_EQ(1u, m_trace->CountStarting("Remote Port: 8443"));
    EXPECT_EQ(3u, m_trace->CountStarting("ClientTimeouts:31000;32000;33000;900000"));
}

TEST_F(RequestChannel, AnOpenSessionAnsweredWithAnExceptionStartsNoPing)
{
    CSessionParameters const parameters = Parameters();
    SmartPtr<IMessage> const reply = Channel(parameters)->Request(Message(L"OpenSession", L"<Peer.Refuse/>"));
    EXPECT_EQ(L"Exception", Action(reply));
    EXPECT_FALSE(m_transport->IsPinging(parameters.GetSessionGuid()));
    EXPECT_EQ((std::vector<std::string>{"SetSessionOptions", "Send 16"}),
              CallNames(parameters.GetSessionGuid().toString()));
}

TEST_F(RequestChannel, ActionsMapToCommandIdsExactly)
{
    std::pair<wchar_t const*, std::uint16_t> const cases[] = {
        {L"OpenSession", 16}, {L"CloseSession", 17}, {L"openSession", 15},
        {L"CloseSession.Response", 15}, {L"", 15}, {L"OpenSession ", 15},
    };
    for (auto const& [action, command] : cases)
        EXPECT_EQ(command, velix::network::GetCommandId(action)) << Utf8(action);
}

TEST_F(RequestChannel, WaitsTheSessionsPollingTimeOutFiveTimesOver)
{
    std::pair<std::uint32_t, std::int32_t> const cases[] = {{30, 150000}, {180, 900000}, {1000, 5000000},
                                                            {10, 150000}, {5000, 5000000}};
    for (auto const& [polling, limit] : cases) {
        CSessionParameters const parameters = Parameters(polling);
        SmartPtr<CHttpClientRequestChannel> const channel(new CHttpClientRequestChannel(
            parameters, CEndpointPort(L"p", 1, L""), m_locator, L"", m_transport.get()));
        EXPECT_EQ(limit, channel->GetWaitLimit()) << polling;
    }
    // Defaults: 180 s of polling, and the transport's default time-outs for a
    // session it has no options of.
    CSessionParameters const plain{qe::CGuid(), CEndpointAddress(CEndpointComponent()),
                                   CEndpointAddress(CEndpointComponent())};
    EXPECT_EQ(900000, CHttpClientRequestChannel::WaitLimitOf(plain.GetCommunicationTimeout()));
    Channel(plain)->Request(Message(L"Any"));
    EXPECT_EQ(1u, m_trace->CountStarting("ClientTimeouts:60000;60000;60000;900000"));
}

TEST_F(RequestChannel, TransportFailuresBecomeFrameworkErrors)
{
    enum How { FailTask, DropHere, DropByPeer };
    struct Case {
        char const* name;
        How how;
        std::uint32_t code;
        char const* typeName;
    };
    Case const cases[] = {
        {"cannot connect", FailTask, 12029, "TransportException"},
        {"invalid certificate", FailTask, 12169, "IncorrectCertificateException"},
        {"untrusted chain", FailTask, 0x80090325, "IncorrectCertificateException"},
        {"time-out", FailTask, 12002, "TransportException"},
        {"connection dropped", DropHere, 12030, "TransportException"},
        {"connection dropped by the server", DropByPeer, 12152, "TransportException"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CSessionParameters const parameters = Parameters();
        SmartPtr<CHttpClientRequestChannel> const channel = Channel(parameters);
        SmartPtr<IMessage> message = Message(L"Events.Put");
        if (c.how == FailTask)
            m_transport->FailNextTask(c.code);
        if (c.how == DropHere)
            m_transport->HoldReports();
        if (c.how == DropByPeer) {
            m_transport->SetLostConnectionCode(c.code);
            message = Message(L"Peer.Drop");
        }
        SmartPtr<IAsyncHandle> const handle = channel->BeginRequest(message);
        if (c.how == DropHere) {
            m_transport->DropConnection(c.code);
            m_transport->ReleaseReports();
        }
        try {
            channel->EndRequest(handle);
            ADD_FAILURE() << "no error";
        } catch (qe::Guard::CVelixBaseException const& e) {
            EXPECT_EQ(c.typeName, e.get_value("TypeName").as_string());
            EXPECT_EQ("velix::network::CHttpClientRequestChannel::EndRequest",
                      e.get_value("SourceFunction").as_string());
            if (std::string(c.typeName) == "TransportException") {
                EXPECT_EQ(c.code, static_cast<std::uint32_t>(e.get_value("Param_NetworkError").as_ulong()));
            }
        }
        EXPECT_EQ(0u, m_transport->Waiting());
    }
}

// The manager's side of a lost connection.
struct LostListener {
    std::thread::id thread;
    SmartPtr<ISession> session;
    CSignal heard;
    void OnLost(SmartPtr<ICommunicationManager>, SmartPtr<ISession> lost)
    {
        thread = std::this_thread::get_id();
        session = lost;
        heard.Set();
    }
};

TEST_F(RequestChannel, ALostConnectionFailsEveryWaitingChannelAndTellsTheManager)
{
    CSessionParameters const parameters = Parameters();
    SmartPtr<CListedTestSession> const session(new CListedTestSession(parameters));
    session->Open();
    SmartPtr<velix::network::CCommunicationManager>(m_manager)->AttachSession(SmartPtr<ISession>(session));
    LostListener listener;
    m_manager->GetConnectionLostEvent().Add(std::make_pair(&listener, &LostListener::OnLost));

    Channel(parameters)->Request(Message(L"OpenSession"));
    ASSERT_TRUE(m_transport->IsPinging(parameters.GetSessionGuid()));
    m_transport->HoldReports();
    std::vector<std::pair<SmartPtr<CHttpClientRequestChannel>, SmartPtr<IAsyncHandle>>> waiting;
    for (int i = 0; i < 3; ++i) {
        auto channel = Channel(parameters);
        auto handle = channel->BeginRequest(Message(L"Events.Put"));
        waiting.emplace_back(channel, handle);
    }
    m_transport->DropConnection(12030);
    ASSERT_TRUE(listener.heard.Wait());
    m_transport->ReleaseReports();
    for (auto& [channel, handle] : waiting) {
        try {
            channel->EndRequest(handle);
            ADD_FAILURE() << "no error";
        } catch (qe::Guard::CTransportException const& e) {
            EXPECT_EQ(12030u, static_cast<std::uint32_t>(e.get_value("Param_NetworkError").as_ulong()));
        }
    }
    EXPECT_TRUE(m_transport->IsTransportThread(listener.thread));
    EXPECT_EQ(session.get(), dynamic_cast<CListedTestSession*>(listener.session.get()));
    EXPECT_EQ(ISession::Closed, session->GetState());
    EXPECT_FALSE(m_transport->IsPinging(parameters.GetSessionGuid()));
    EXPECT_EQ(1u, m_trace->CountStarting("Reconnect required"));

    // The next request connects again.
    EXPECT_EQ(L"CloseSession.Response", Action(Channel(parameters)->Request(Message(L"CloseSession"))));
    m_manager->GetConnectionLostEvent().Clear();
}

TEST_F(RequestChannel, AReplyLaterThanTheLimitIsAnErrorAndStaysUnread)
{
    CSessionParameters const parameters = Parameters();
    SmartPtr<CHttpClientRequestChannel> const channel = Channel(parameters, L"", 50);
    m_transport->HoldReports();
    SmartPtr<IAsyncHandle> const handle = channel->BeginRequest(Message(L"OpenSession"));
    try {
        channel->EndRequest(handle);
        ADD_FAILURE() << "no time-out";
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ("velix::network::CAsyncOperation::WaitCompleted", e.get_value("SourceFunction").as_string());
    }
    m_transport->ReleaseReports();
    // The late reply is taken by the channel and starts nothing.
    m_transport->Stop();
    EXPECT_EQ(0u, m_transport->Waiting());
    EXPECT_FALSE(m_transport->IsPinging(parameters.GetSessionGuid()));
}

TEST_F(RequestChannel, RefusalsBeforeSendingReachTheCaller)
{
    CSessionParameters const parameters = Parameters();
    SmartPtr<CHttpClientRequestChannel> const empty = Channel(parameters);
    try {
        empty->BeginRequest(SmartPtr<IMessage>());
        ADD_FAILURE() << "no error";
    } catch (qe::Guard::CNullArgumentException const& e) {
        EXPECT_EQ("spMessage", e.get_value("ArgumentName").as_string());
        EXPECT_EQ("velix::network::CHttpClientRequestChannel::SetSystemHeaders",
                  e.get_value("SourceFunction").as_string());
    }
    EXPECT_TRUE(m_transport->Calls().empty());

    SmartPtr<CHttpClientRequestChannel> const refused = Channel(parameters);
    m_transport->RefuseNextSend(1236);
    ChannelCallback callback;
    EXPECT_THROW(refused->BeginRequest(Message(L"Events.Put"), callback.Delegate(), SmartPtr<SmartPtrObj>()),
                 ESystemException);
    // Nobody holds the channel now but this test: no handle kept it alive.
    EXPECT_EQ(1u, refused->RefCount());
    EXPECT_EQ(0u, m_transport->Waiting());
    EXPECT_TRUE(m_peer.Requests().empty());
}

TEST_F(RequestChannel, CallbacksRunOnTransportThreadsAndTheirErrorsStayThere)
{
    struct Case {
        int throwKind;
        bool fail;
        char const* context;
    };
    Case const cases[] = {
        {0, false, nullptr},
        {1, false, "[velix::network::CHttpClientRequestChannel::OnResponse] invoke Exception"},
        {2, false, "[velix::network::CHttpClientRequestChannel::OnResponse] invoke Exception"},
        {3, false, "[velix::network::CHttpClientRequestChannel::OnResponse] invoke Exception"},
        {1, true, "[velix::network::CHttpClientRequestChannel::OnError] invoke Exception"},
        {3, true, "[velix::network::CHttpClientRequestChannel::OnError] invoke Exception"},
    };
    CSessionParameters const parameters = Parameters();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.throwKind * 10 + c.fail);
        std::size_t const traced = c.context ? m_trace->CountStarting(c.context) : 0;
        ChannelCallback callback;
        callback.throwKind = c.throwKind;
        if (c.fail)
            m_transport->FailNextTask(12029);
        SmartPtr<CHttpClientRequestChannel> const channel = Channel(parameters);
        channel->BeginRequest(Message(L"Events.Put"), callback.Delegate(), SmartPtr<SmartPtrObj>());
        ASSERT_TRUE(callback.done.Wait());
        m_transport->Stop(); // joins the threads, so the callback has ended
        EXPECT_TRUE(m_transport->IsTransportThread(callback.thread));
        EXPECT_EQ(c.fail ? "TransportException" : "", callback.error);
        if (!c.fail) {
            EXPECT_TRUE(callback.reply && velix::messaging::IsMessageException(callback.reply));
        }
        if (c.context) {
            EXPECT_EQ(traced + 1, m_trace->CountStarting(c.context));
        }
        EXPECT_EQ(0, m_transport->Escaped());
        m_transport = SmartPtr<CTestTransport>(new CTestTransport(m_peer.Port(), m_locator));
    }
}

TEST_F(RequestChannel, ManyRequestsAtOnceWithEndRacingTheReply)
{
    constexpr int kThreads = 6;
    constexpr int kRequests = 8;
    CSessionParameters const parameters = Parameters();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                std::wstring const action = (i % 2 == 0) ? L"OpenSession" : L"Work." + std::to_wstring(t);
                SmartPtr<CHttpClientRequestChannel> const channel = Channel(parameters, L"task");
                channel->Open();
                if (i % 3 == 0) {
                    // A callback on a transport thread ends it while this thread closes the channel.
                    ChannelCallback callback;
                    channel->BeginRequest(Message(action), callback.Delegate(), SmartPtr<SmartPtrObj>());
                    channel->Close();
                    if (callback.done.Wait() && callback.reply && Action(callback.reply) != L"")
                        ++good;
                } else {
                    SmartPtr<IAsyncHandle> const handle = channel->BeginRequest(Message(action));
                    SmartPtr<IMessage> const reply = channel->EndRequest(handle);
                    channel->Close();
                    if (Action(reply) == (i % 2 == 0 ? L"OpenSession.Response" : L"Exception"))
                        ++good;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(kThreads * kRequests, good.load());
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kRequests), m_peer.Requests().size());
    EXPECT_EQ(0u, m_transport->Waiting());
}

// A request ended in its callback through the converting channel, as the
// post-message service ends what it sends to a client; the converting
// channel's lock comes before the request channel's.
struct CRequestEndedInCallback {
    SmartPtr<IRequestChannel> channel;
    std::thread::id sender;
    std::thread::id endedOn;
    std::string raised;
    std::atomic<int> ended{0};

    void OnSent(SmartPtr<IAsyncHandle> handle)
    {
        endedOn = std::this_thread::get_id();
        try {
            channel->EndRequest(handle);
        } catch (EGeneric const& e) {
            raised = e.get_value("TypeName").as_string();
        }
        ++ended;
    }
    AsyncCallback Delegate()
    {
        AsyncCallback callback;
        callback.Add(std::make_pair(this, &CRequestEndedInCallback::OnSent));
        return callback;
    }
};

// A transport that fails a request inside Send runs the callback on the
// sending thread: it must find the request channel's lock free, while another
// thread ends the same request through the converting channel too.
TEST_F(RequestChannel, ARequestFailedAtOnceCallsBackWithNoChannelLockHeld)
{
    constexpr int kChannels = 16;
    m_transport->FailAtOnce(12029);
    CSessionParameters const parameters = Parameters();
    SmartPtr<velix::network::IConverterMessages> const converter(new velix::network::CZlibConverterMessages(
        m_locator, velix::network::CZlibConverterMessages::kArchiverSize));
    std::vector<std::unique_ptr<CRequestEndedInCallback>> requests;
    for (int i = 0; i < kChannels; ++i) {
        requests.push_back(std::make_unique<CRequestEndedInCallback>());
        requests.back()->channel = SmartPtr<IRequestChannel>(new velix::network::CConvertMessageRequestChannel(
            SmartPtr<IRequestChannel>(Channel(parameters)), converter, SmartPtr<qe::IAsyncDeleteFileService>()));
        requests.back()->channel->Open();
    }
    std::vector<std::promise<SmartPtr<IAsyncHandle>>> begun(kChannels);
    std::vector<std::string> endedAfter(kChannels);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChannels; ++i) {
        CRequestEndedInCallback& request = *requests[i];
        threads.emplace_back([&request, &begun, i] {
            request.sender = std::this_thread::get_id();
            begun[i].set_value(
                request.channel->BeginRequest(Message(L"Work"), request.Delegate(), SmartPtr<SmartPtrObj>()));
        });
        threads.emplace_back([&request, &begun, &endedAfter, i] {
            SmartPtr<IAsyncHandle> const handle = begun[i].get_future().get();
            try {
                request.channel->EndRequest(handle);
            } catch (EGeneric const& e) {
                endedAfter[i] = e.get_value("TypeName").as_string();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    for (int i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i);
        CRequestEndedInCallback const& request = *requests[i];
        EXPECT_EQ(1, request.ended.load());
        EXPECT_EQ(request.sender, request.endedOn);
        EXPECT_EQ("TransportException", request.raised);
        EXPECT_EQ("TransportException", endedAfter[i]);
        request.channel->Close();
    }
    EXPECT_EQ(0u, m_transport->Waiting());
}

TEST_F(RequestChannel, ClosingWhileHeldRepliesArrive)
{
    CSessionParameters const parameters = Parameters();
    m_transport->HoldReports();
    std::vector<std::pair<SmartPtr<CHttpClientRequestChannel>, SmartPtr<IAsyncHandle>>> channels;
    for (int i = 0; i < 10; ++i) {
        auto channel = Channel(parameters);
        channel->Open();
        auto handle = channel->BeginRequest(Message(L"CloseSession"));
        channels.emplace_back(channel, handle);
    }
    std::thread closer([&] {
        for (auto& entry : channels)
            entry.first->Close();
    });
    m_transport->ReleaseReports();
    closer.join();
    for (auto& [channel, handle] : channels) {
        EXPECT_EQ(ICommunicationManager::Closed, channel->GetState());
        EXPECT_EQ(L"CloseSession.Response", Action(channel->EndRequest(handle)));
    }
}

} // namespace
} // namespace quornel_test
