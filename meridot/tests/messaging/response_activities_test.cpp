// Replies go back to a client over the real messaging server side: the
// packet server under the host's transport, a client that posts its request
// packet and decodes the answer. Each request is handed to a workflow
// instance as the server's dispatcher hands it (channel opened, context
// received), and the response activity answers it from there.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drumlet/composite_activity.h"
#include "kwb_server_fixture.h"
#include "meridot/response_activities.h"
#include "message_helpers.h"
#include "outside_tools.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "quornel/data_streams.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/session.h"
#include "quornel/stream_factories.h"
#include "runtime_outputs.h"
#include "saffen/post_message_service.h"
#include "toys.h"
#include "trace_lines.h"

namespace {

using namespace Velix;
using meridot_test::kCap;
using meridot_test::ObjectOf;
using meridot_test::ReadAll;
using meridot_test::RuntimeMaker;
using quornel_test::CAnswer;
using velix::messaging::IMessage;
using velix::network::CEndpointPort;
using velix::network::ICommunicationObject;
using velix::network::IReplyChannel;
using velix::network::IReplyChannelListener;
using velix::network::IRequestContext;
using namespace VelixServer;

wchar_t const kAgentCallerSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";

// Every property a response activity has, so that one root serves them all.
std::vector<std::wstring> const kReplyRootProperties = {L"Message",   L"RequestContext", L"ReplyChannel",
                                                   L"Exception", L"File",           L"TempFiles",
                                                   L"TempFileUri", L"TempFileNamespaces"};

class CReplyRoot : public CSequenceActivity {
public:
    CReplyRoot() : CSequenceActivity(2)
    {
        for (auto const& property : Properties())
            RegisterProperty(property);
    }
    static std::vector<SmartPtr<CDependencyProperty>> const& Properties()
    {
        static std::vector<SmartPtr<CDependencyProperty>> const list = [] {
            std::vector<SmartPtr<CDependencyProperty>> made;
            for (auto const& name : kReplyRootProperties)
                made.push_back(CDependencyProperty::Register(name, new CValuePropertyMetadata, false));
            return made;
        }();
        return list;
    }
};

SmartPtr<qe::CExceptionHolder> HeldArgumentError()
{
    try {
        qe::Guard::ThrowArgumentException(L"count", L"too many", named_value("Param_Count", 7));
    } catch (EGeneric const& e) {
        return SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
    }
    return {};
}

// One request in flight: the client's pending answer and the server's side.
struct Exchange {
    std::future<CAnswer> answer;
    SmartPtr<IReplyChannel> channel;
    SmartPtr<IRequestContext> context;
    SmartPtr<IMessage> request;
};

class Replies : public quornel_test::KWBServerRuntime {
protected:
    void SetUp() override
    {
        KWBServerRuntime::SetUp();
        std::filesystem::create_directories(m_root.Path() + "/c/in");
        m_runtime = RuntimeMaker::MakeRuntime(m_probe, SmartPtr<drumlet_test::CRecordingTrace>(
                                                           new drumlet_test::CRecordingTrace));
        m_runtime->RemoveService(typeid(qe::ITraceService));
        m_runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_runtime->AddService(typeid(velix::network::ICommunicationManagerService), SmartPtr<qe::IService>(m_service));
        auto const activities = m_runtime->GetActivityFactoryLocatorService();
        activities->Add(L"ReplyRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CReplyRoot>));
        activities->Add(CResponseActivity::m_name, SmartPtr<IActivityFactory>(new CActivityFactory<CResponseActivity>));
        activities->Add(CResponseExceptionActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CResponseExceptionActivity>));
        activities->Add(CResponseMessageActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CResponseMessageActivity>));
        activities->Add(CFastResponseActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CFastResponseActivity>));
        activities->Add(CResponseFileMessageActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CResponseFileMessageActivity>));
        std::vector<std::pair<wchar_t const*, SmartPtr<CActivity>>> const kinds = {
            {CResponseActivity::m_name, SmartPtr<CActivity>(new CResponseActivity)},
            {CResponseExceptionActivity::m_name, SmartPtr<CActivity>(new CResponseExceptionActivity)},
            {CResponseMessageActivity::m_name, SmartPtr<CActivity>(new CResponseMessageActivity)},
            {CFastResponseActivity::m_name, SmartPtr<CActivity>(new CFastResponseActivity)},
            {CResponseFileMessageActivity::m_name, SmartPtr<CActivity>(new CResponseFileMessageActivity)}};
        for (auto const& [kind, sample] : kinds) {
            SmartPtr<CSchemaNode> const reply = drumlet_test::Node(kind, L"Reply");
            for (auto const& property : sample->GetProperties())
                drumlet_test::Linked(reply, L"Root", property->GetName(), property->GetName());
            // What the instance's queues look like once the reply is done.
            SmartPtr<CSchemaNode> const after = drumlet_test::Node(L"Hook", L"After");
            AddSchema(kind, drumlet_test::Node(L"ReplyRoot", L"Root", {reply, after}));
        }
        m_probe->hook = [this](CActivity&, SmartPtr<CActivityExecutionContext> const& context) {
            SmartPtr<IInstanceQueuingService> const queuing(context->Get(typeid(IInstanceQueuingService)));
            std::lock_guard lock(m_queuesMutex);
            for (wchar_t const* kind : {CResponseActivity::m_name, CResponseExceptionActivity::m_name,
                                        CResponseMessageActivity::m_name, CResponseFileMessageActivity::m_name})
                if (queuing->QueueExists(kind))
                    m_queuesLeft.push_back(kind);
        };

        m_listener = m_manager->GetEndpointDispatcher()->CreateReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
        m_session = OpenSession();
    }

    void TearDown() override
    {
        m_runtime->StopRuntime();
        if (m_post)
            m_post->Dispose();
        m_post = SmartPtr<CPostMessageService>();
        m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(CEndpointPort(L"Vantorel", 0, L""));
        KWBServerRuntime::TearDown();
    }

    void AddSchema(std::wstring const& name, SmartPtr<CSchemaNode> root)
    {
        SmartPtr<CSchema> schema(new CSchema);
        schema->SetName(name);
        schema->SetRootNode(std::move(root));
        m_runtime->GetInstanceSchemaLocatorService()->Add(name, schema);
    }

    qe::CGuid OpenSession()
    {
        std::thread server([this] {
            auto const context = m_listener->AcceptChannel()->ReceiveRequest();
            context->Reply(velix::messaging::CreateMessage(0, L"OpenSession.Response", L""));
        });
        qe::CGuid const session;
        CAnswer const answer =
            Request(session, ZEMP_COMMAND_OPEN_SESSION, ClientRequest(L"OpenSession", L"Vantorel"), m_agent.Get());
        server.join();
        EXPECT_EQ(0u, answer.code);
        return session;
    }

    // The client posts the request; the server takes it as its dispatcher does.
    Exchange Send(SmartPtr<IMessage> const& message, std::uint16_t command = ZEMP_COMMAND_MESSAGE,
                  qe::CGuid const* session = nullptr)
    {
        qe::CGuid const target = session ? *session : m_session;
        Exchange x;
        x.answer = std::async(std::launch::async,
                              [this, message, command, target] { return Request(target, command, message, m_agent.Get()); });
        try {
            x.channel = m_listener->AcceptChannel();
            x.channel->Open();
            x.context = x.channel->ReceiveRequest();
            x.request = x.context->GetRequestMessage();
        } catch (EGeneric const& e) {
            // The client's request would wait for its answer for ever.
            m_port->TerminateSession(target);
            ADD_FAILURE() << e.what();
        }
        return x;
    }

    // The client's decoding: received attachments become files below the
    // machine root, not in the test's folder.
    SmartPtr<IMessage> Decode(std::vector<BYTE> const& bytes)
    {
        auto const demultiplexer = Environment()->GetCSPMultiplexerFactories()->CreateDemultiplexer(
            Environment()->GetStreamFactories(), L"C:\\in\\");
        demultiplexer->Write(bytes.data(), bytes.size());
        return Environment()->GetMessageDecoder()->Execute(demultiplexer);
    }

    SmartPtr<CVelixInstance> Start(std::wstring const& kind, Exchange const& x, TPropertyMap properties = {})
    {
        properties.emplace(L"Message", _value_t(x.request));
        properties.emplace(L"RequestContext", _value_t(x.context));
        properties.emplace(L"ReplyChannel", _value_t(x.channel));
        SmartPtr<CVelixInstance> instance =
            m_runtime->CreateInstance(EExecutionPriority::Normal, kind, properties, CVelixRuntime::CreateNewInstanceID());
        instance->Start();
        return instance;
    }

    // Runs the activity on the exchange and returns how its instance ended.
    drumlet_test::Ending Answer(std::wstring const& kind, Exchange const& x, TPropertyMap properties = {})
    {
        std::size_t const before = m_probe->Endings().size();
        Start(kind, x, std::move(properties));
        return m_probe->WaitEndings(before + 1).at(before);
    }

    SmartPtr<IMessage> Reply(Exchange& x)
    {
        EXPECT_EQ(std::future_status::ready, x.answer.wait_for(kCap));
        CAnswer const answer = x.answer.get();
        EXPECT_EQ(0u, answer.code);
        return answer.code == 0 ? Decode(answer.body) : SmartPtr<IMessage>();
    }

    bool Traced(std::wstring const& part)
    {
        for (auto const& [category, text] : m_trace->Lines())
            if (text.find(part) != std::wstring::npos)
                return true;
        return false;
    }

    std::vector<std::wstring> QueuesLeft()
    {
        std::lock_guard lock(m_queuesMutex);
        return m_queuesLeft;
    }

    // A file below the machine root, readable by its owner only.
    std::wstring MakeFile(std::string const& name, std::string const& bytes)
    {
        std::string const path = m_root.Path() + "/c/" + name;
        {
            std::ofstream out(path, std::ios::binary);
            out << bytes;
        }
        ::chmod(path.c_str(), 0600);
        return L"C:\\" + as_wstring(name);
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<drumlet_test::CProbe> m_probe{new drumlet_test::CProbe};
    SmartPtr<meridot_test::CTraceLines> m_trace{new meridot_test::CTraceLines};
    SmartPtr<CVelixRuntime> m_runtime;
    SmartPtr<CPostMessageService> m_post;
    SmartPtr<IReplyChannelListener> m_listener;
    quornel_test::CCallerToken m_agent{kAgentCallerSid};
    qe::CGuid m_session;
    std::mutex m_queuesMutex;
    std::vector<std::wstring> m_queuesLeft;
};

} // namespace

namespace {

// The reply body as Python's minidom reads it: the root's name, then each
// child element's qualified name, namespace ("-" for none) and text.
char const kReplyMinidom[] = R"(import sys
import xml.dom.minidom as m
root = m.parse(sys.argv[1]).documentElement
print(root.tagName, root.namespaceURI or '-')
for c in root.childNodes:
    if c.nodeType == c.ELEMENT_NODE:
        print(c.tagName, c.namespaceURI or '-', ''.join(t.data for t in c.childNodes if t.nodeType == t.TEXT_NODE))
)";

bool IsGuidText(std::wstring const& text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
        wchar_t const c = text[i];
        if (dash ? c != L'-' : !((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')))
            return false;
    }
    return true;
}

std::string TypeName(EGeneric const& e) { return e.get_value("TypeName").as_string(); }

} // namespace

TEST_F(Replies, ThePlainReplyIsTheActionWithResponseAndNothingElse)
{
    Exchange x = Send(ClientRequest(L"CloseSession", L"Vantorel"), ZEMP_COMMAND_CLOSE_SESSION);
    drumlet_test::Ending const end = Answer(CResponseActivity::m_name, x);
    SmartPtr<IMessage> const reply = Reply(x);
    ASSERT_TRUE(reply);
    auto& known = reply->GetHeaders()->GetWellKnownHeaders();
    EXPECT_EQ(L"CloseSession.Response", known.GetAction());
    EXPECT_EQ(L"", reply->GetBody());
    EXPECT_EQ(0u, reply->GetAttachments().GetCount());
    EXPECT_EQ(x.request->GetHeaders()->GetWellKnownHeaders().GetMessageID(), known.GetRelatesTo());

    EXPECT_FALSE(end.terminated) << end.description;
    EXPECT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    EXPECT_FALSE(ObjectOf<IRequestContext>(end.outputs, L"RequestContext"));
    EXPECT_FALSE(ObjectOf<IReplyChannel>(end.outputs, L"ReplyChannel"));
    EXPECT_EQ(ICommunicationObject::Closed, x.channel->GetState());
    EXPECT_TRUE(QueuesLeft().empty());
    // The reply to a close ends the client's session.
    EXPECT_FALSE(m_port->HasSession(m_session));
}

TEST_F(Replies, EachActivityAnswersAnExceptionWithItsNamedValues)
{
    m_post = SmartPtr<CPostMessageService>(new CPostMessageService(SmartPtr<qe::ITraceService>(m_trace)));
    m_runtime->AddService(typeid(IPostMessageService), SmartPtr<qe::IService>(m_post));
    struct Case {
        wchar_t const* kind;
        bool emptied; // "RequestContext" and "ReplyChannel" afterwards
        bool waits;   // the activity itself closes the channel
    };
    Case const cases[] = {{CResponseActivity::m_name, true, true},
                          {CResponseExceptionActivity::m_name, true, true},
                          {CResponseMessageActivity::m_name, false, true},
                          {CResponseFileMessageActivity::m_name, true, true},
                          {CFastResponseActivity::m_name, false, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(as_string(c.kind));
        SmartPtr<qe::CExceptionHolder> const held = HeldArgumentError();
        Exchange x = Send(ClientRequest(L"GetZemPolicies", L"Vantorel"));
        drumlet_test::Ending const end = Answer(c.kind, x, {{L"Exception", _value_t(held)}});
        SmartPtr<IMessage> const reply = Reply(x);
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"Exception", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        EGeneric const sent = velix::messaging::ParseMessageException(reply);
        EXPECT_EQ("ArgumentException", TypeName(sent));
        EXPECT_EQ(7, sent.get_value("Param_Count").as_int());
        EXPECT_EQ(L"too many", sent.get_value("Description").as_wstring());

        EXPECT_FALSE(end.terminated) << end.description;
        EXPECT_EQ(held, ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
        EXPECT_EQ(c.emptied, !ObjectOf<IReplyChannel>(end.outputs, L"ReplyChannel"));
        if (c.kind != std::wstring(CFastResponseActivity::m_name)) {
            EXPECT_EQ(c.emptied, !ObjectOf<IRequestContext>(end.outputs, L"RequestContext"));
        }
        if (c.waits) {
            EXPECT_EQ(ICommunicationObject::Closed, x.channel->GetState());
        }
    }
    EXPECT_TRUE(QueuesLeft().empty());
}

TEST_F(Replies, AMessageReplyIsSentAsBuiltAndTheRequestsObjectsStay)
{
    Exchange x = Send(ClientRequest(L"GetZemPolicies", L"Vantorel"));
    SmartPtr<IMessage> const built =
        velix::messaging::CreateMessage(0, L"GetZemPolicies.Response", L"<Policies><Policy id=\"1\"/></Policies>");
    built->GetAttachments().Add(L"extra", SmartPtr<velix::data::IReadStream>(velix::data::CreateMemoryReadStream("12345", 5)));
    drumlet_test::Ending const end = Answer(CResponseMessageActivity::m_name, x, {{L"Message", _value_t(built)}});
    SmartPtr<IMessage> const reply = Reply(x);
    ASSERT_TRUE(reply);
    EXPECT_EQ(L"GetZemPolicies.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(L"<Policies><Policy id=\"1\"/></Policies>", reply->GetBody());
    ASSERT_EQ(1u, reply->GetAttachments().GetCount());
    EXPECT_EQ(L"extra", reply->GetAttachments().GetAt(0).GetName());
    EXPECT_EQ("12345", ReadAll(reply->GetAttachments().GetAt(0).GetStream()));

    EXPECT_FALSE(end.terminated) << end.description;
    EXPECT_EQ(x.context, ObjectOf<IRequestContext>(end.outputs, L"RequestContext"));
    EXPECT_EQ(x.channel, ObjectOf<IReplyChannel>(end.outputs, L"ReplyChannel"));
    EXPECT_EQ(ICommunicationObject::Closed, x.channel->GetState());
}

TEST_F(Replies, AMessageReplyWithNothingToSendSendsNothingAndLeavesNoQueue)
{
    Exchange x = Send(ClientRequest(L"GetZemPolicies", L"Vantorel"));
    drumlet_test::Ending const end = Answer(CResponseMessageActivity::m_name, x, {{L"Message", _value_t()}});
    EXPECT_FALSE(end.terminated) << end.description;
    EXPECT_TRUE(QueuesLeft().empty());
    EXPECT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    EXPECT_EQ(x.context, ObjectOf<IRequestContext>(end.outputs, L"RequestContext"));
    EXPECT_EQ(ICommunicationObject::Opened, x.channel->GetState());
    // The exchange is still unanswered: the first reply the client gets is this one.
    x.context->Reply(velix::messaging::CreateMessage(0, L"Later.Response"));
    SmartPtr<IMessage> const reply = Reply(x);
    ASSERT_TRUE(reply);
    EXPECT_EQ(L"Later.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
}

// A reply of several frames is done only once the client has fetched the
// last one: the instance waits that long, and a client that goes away after
// the first frame is a send that failed after the hand-over. The transport
// takes small messages here, and the request carries a task id larger than
// one, which every reply to it repeats.
TEST_F(Replies, ASendThatFailsAfterTheHandOverIsRecordedAndTheChannelStillCloses)
{
    struct Case {
        char const* name;
        wchar_t const* kind;
        bool earlier;    // "Exception" held one before
        bool markedTrue; // the stored send error says so with a boolean
    };
    Case const cases[] = {{"plain", CResponseActivity::m_name, false, true},
                          {"plain after an error", CResponseActivity::m_name, true, false},
                          {"exception reply", CResponseExceptionActivity::m_name, true, false},
                          {"message", CResponseMessageActivity::m_name, false, false},
                          {"file", CResponseFileMessageActivity::m_name, false, false}};
    std::wstring big(256u << 10, L'a');
    std::mt19937 random(7);
    for (wchar_t& c : big)
        c = L"abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    std::wstring const file = MakeFile("answer.xml", "<Answer/>");
    DWORD const usual = m_transport.GetMaxMessageSize();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPtr<IMessage> const request = ClientRequest(L"GetEventLog", L"Vantorel");
        request->GetHeaders()->GetWellKnownHeaders().SetTaskID(big);
        Exchange x = Send(request);
        SmartPtr<qe::CExceptionHolder> const held = c.earlier ? HeldArgumentError() : SmartPtr<qe::CExceptionHolder>();
        TPropertyMap properties{{L"File", _value_t(file)}};
        if (held)
            properties[L"Exception"] = _value_t(held);
        if (c.kind == std::wstring(CResponseMessageActivity::m_name))
            properties[L"Message"] = _value_t(velix::messaging::CreateMessage(0, L"GetEventLog.Response"));
        std::size_t const before = m_probe->Endings().size();
        m_transport.SetMaxMessageSize(64u << 10);
        Start(c.kind, x, properties);

        ASSERT_EQ(std::future_status::ready, x.answer.wait_for(kCap));
        CAnswer const first = x.answer.get();
        ASSERT_EQ(0u, first.code);
        // The header is packed: its fields are copied out before they are compared.
        std::uint64_t const frame = first.header.m_dwBodyFrameSize;
        std::uint64_t const full = first.header.m_qwBodyFullSize;
        EXPECT_LT(frame, full);
        EXPECT_EQ(before, m_probe->Endings().size());
        EXPECT_NE(ICommunicationObject::Closed, x.channel->GetState());

        ASSERT_TRUE(m_port->TerminateSession(m_session));
        drumlet_test::Ending const end = m_probe->WaitEndings(before + 1).at(before);
        EXPECT_FALSE(end.terminated) << end.description;
        SmartPtr<qe::CExceptionHolder> const stored = ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
        ASSERT_TRUE(stored);
        if (held) {
            EXPECT_EQ(held, stored);
            EXPECT_FALSE(stored->IsNetworkException());
        } else {
            EXPECT_TRUE(stored->IsNetworkException()) << stored->GetException().what();
            _value_t const mark = stored->GetException().get_value(qe::Guard::Param_NetworkError);
            EXPECT_EQ(c.markedTrue, mark.type() == typeid(bool) && mark.as_bool());
        }
        EXPECT_EQ(ICommunicationObject::Closed, x.channel->GetState());
        m_transport.SetMaxMessageSize(usual);
        m_session = OpenSession();
    }
    EXPECT_TRUE(QueuesLeft().empty());
}

TEST_F(Replies, AHandOverThatRaisesClosesAtOnce)
{
    struct Case {
        char const* name;
        wchar_t const* kind;
        bool earlier;
        bool stored;      // the hand-over's error is in "Exception"
        bool markedTrue;
        char const* trace;
    };
    Case const cases[] = {
        {"plain", CResponseActivity::m_name, false, true, true, "[VelixServer::CResponseActivity::Execute] "},
        {"exception reply", CResponseExceptionActivity::m_name, true, false, false,
         "[VelixServer::CResponseExceptionActivity::Execute] "},
        {"message", CResponseMessageActivity::m_name, false, true, false,
         "[VelixServer::CResponseMessageActivity::Execute] "},
        {"file", CResponseFileMessageActivity::m_name, false, true, false,
         "[VelixServer::CResponseFileMessageActivity::Execute] "}};
    std::wstring const file = MakeFile("answer.xml", "<Answer/>");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x = Send(ClientRequest(L"GetEventLog", L"Vantorel"));
        // Answered already: the request context refuses a second reply.
        x.context->Reply(velix::messaging::CreateMessage(0, L"First.Response"));
        SmartPtr<IMessage> const first = Reply(x);
        ASSERT_TRUE(first);
        EXPECT_EQ(L"First.Response", first->GetHeaders()->GetWellKnownHeaders().GetAction());

        SmartPtr<qe::CExceptionHolder> const held = c.earlier ? HeldArgumentError() : SmartPtr<qe::CExceptionHolder>();
        TPropertyMap properties{{L"File", _value_t(file)}};
        if (held)
            properties[L"Exception"] = _value_t(held);
        if (c.kind == std::wstring(CResponseMessageActivity::m_name))
            properties[L"Message"] = _value_t(velix::messaging::CreateMessage(0, L"GetEventLog.Response"));
        drumlet_test::Ending const end = Answer(c.kind, x, properties);

        EXPECT_FALSE(end.terminated) << end.description;
        EXPECT_TRUE(Traced(as_wstring(c.trace)));
        SmartPtr<qe::CExceptionHolder> const stored = ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
        if (c.stored) {
            ASSERT_TRUE(stored);
            EXPECT_TRUE(stored->IsInvalidOperationException());
            _value_t const mark = stored->GetException().get_value(qe::Guard::Param_NetworkError);
            EXPECT_EQ(c.markedTrue, mark.has_value() && mark.as_bool());
        } else {
            EXPECT_EQ(held, stored);
        }
        EXPECT_EQ(ICommunicationObject::Closed, x.channel->GetState());
    }
    EXPECT_TRUE(QueuesLeft().empty());
}

// A file the reply would carry that is not there is no file to send: the
// client gets the exception reply, which names the file unless the instance
// holds an exception of its own, and the channel closes as after any reply.
TEST_F(Replies, AFileThatIsNotThereIsAnsweredWithTheExceptionThatNamesIt)
{
    struct Case {
        char const* name;
        bool mainThere;                // "File" names a file that exists
        std::vector<bool> tempsThere;  // one entry of "TempFiles" each
        bool earlier;                  // "Exception" held one before
        wchar_t const* named;          // the missing file the reply names
    };
    Case const cases[] = {{"the file", false, {}, false, L"C:\\missing.xml"},
                          {"the file, with a further one there", false, {true}, false, L"C:\\missing.xml"},
                          {"the second further file", true, {true, false}, false, L"C:\\missing-temp2.xml"},
                          {"the file, an exception held", false, {}, true, nullptr}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const file = c.mainThere ? MakeFile("main.xml", "<EventLog/>") : L"C:\\missing.xml";
        std::list<std::wstring> temps, prefixes, uris;
        for (std::size_t i = 0; i < c.tempsThere.size(); ++i) {
            std::string const name = "temp" + std::to_string(i + 1) + ".xml";
            temps.push_back(c.tempsThere[i] ? MakeFile(name, "<T/>") : L"C:\\missing-" + as_wstring(name));
            prefixes.push_back(L"vtl");
            uris.push_back(L"urn:t");
        }
        SmartPtr<qe::CExceptionHolder> const held = c.earlier ? HeldArgumentError() : SmartPtr<qe::CExceptionHolder>();
        TPropertyMap properties{{L"File", _value_t(file)},
                                {L"TempFiles", _value_t(temps)},
                                {L"TempFileUri", _value_t(prefixes)},
                                {L"TempFileNamespaces", _value_t(uris)}};
        if (held)
            properties[L"Exception"] = _value_t(held);
        Exchange x = Send(ClientRequest(L"GetEventLog", L"Vantorel"));
        drumlet_test::Ending const end = Answer(CResponseFileMessageActivity::m_name, x, properties);
        SmartPtr<IMessage> const reply = Reply(x);
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"Exception", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        EXPECT_EQ(0u, reply->GetAttachments().GetCount());
        EGeneric const sent = velix::messaging::ParseMessageException(reply);
        SmartPtr<qe::CExceptionHolder> const stored = ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
        ASSERT_TRUE(stored);
        if (held) {
            EXPECT_EQ("ArgumentException", TypeName(sent));
            EXPECT_EQ(held, stored);
        } else {
            EXPECT_EQ("InvalidOperationException", TypeName(sent));
            std::wstring const description = sent.get_value("Description").as_wstring();
            EXPECT_NE(std::wstring::npos, description.find(c.named)) << as_string(description);
            EXPECT_TRUE(stored->IsInvalidOperationException());
            EXPECT_FALSE(stored->IsNetworkException());
        }
        EXPECT_TRUE(Traced(L"[VelixServer::CResponseFileMessageActivity::Execute] "));
        EXPECT_FALSE(end.terminated) << end.description;
        EXPECT_FALSE(ObjectOf<IRequestContext>(end.outputs, L"RequestContext"));
        EXPECT_EQ(ICommunicationObject::Closed, x.channel->GetState());
    }
    EXPECT_TRUE(QueuesLeft().empty());
}

TEST_F(Replies, AFileReplyNamesEachAttachmentByTheGuidItsElementHolds)
{
    struct Case {
        char const* name;
        std::vector<std::string> temp; // contents of "TempFiles"
        bool exception;                // "Exception" set as well
    };
    Case const cases[] = {{"the file alone, an exception beside it", {}, true},
                          {"two more files", {"first temp", "second temp"}, false}};
    int made = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const file = MakeFile("main" + std::to_string(++made), "<EventLog/>");
        std::list<std::wstring> temps, prefixes{L"vtl", L"vtx", L"unused"}, uris{L"urn:a", L"urn:b", L"urn:c"};
        for (auto const& content : c.temp)
            temps.push_back(MakeFile("temp" + std::to_string(++made), content));
        SmartPtr<qe::CExceptionHolder> const held = c.exception ? HeldArgumentError() : SmartPtr<qe::CExceptionHolder>();
        TPropertyMap properties{{L"File", _value_t(file)},
                                {L"TempFiles", _value_t(temps)},
                                {L"TempFileUri", _value_t(prefixes)},
                                {L"TempFileNamespaces", _value_t(uris)}};
        if (held)
            properties[L"Exception"] = _value_t(held);
        Exchange x = Send(ClientRequest(L"GetEventLog", L"Vantorel"));
        drumlet_test::Ending const end = Answer(CResponseFileMessageActivity::m_name, x, properties);
        SmartPtr<IMessage> const reply = Reply(x);
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"GetEventLog.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());

        std::string const body = m_root.Path() + "/body.xml";
        std::string const script = m_root.Path() + "/minidom.py";
        quornel_test::WriteFile(body, quornel_test::Utf8(reply->GetBody()));
        quornel_test::WriteFile(script, kReplyMinidom);
        int status = 0;
        std::istringstream lines(quornel_test::Run(
            quornel_test::Python() + " " + quornel_test::Quoted(script) + " " + quornel_test::Quoted(body), status));
        ASSERT_EQ(0, status) << quornel_test::Utf8(reply->GetBody());
        std::vector<std::vector<std::string>> read;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            read.emplace_back();
            for (std::string word; words >> word;)
                read.back().push_back(word);
        }

        std::size_t const count = 1 + c.temp.size();
        ASSERT_EQ(1 + count, read.size());
        EXPECT_EQ((std::vector<std::string>{"GetEventLog.Response", "-"}), read[0]);
        std::vector<std::pair<std::string, std::string>> const names = {
            {"Reference", "-"}, {"vtl:Reference", "urn:a"}, {"vtx:Reference", "urn:b"}};
        ASSERT_EQ(count, reply->GetAttachments().GetCount());
        std::set<std::wstring> distinct;
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(3u, read[1 + i].size());
            EXPECT_EQ(names[i].first, read[1 + i][0]);
            EXPECT_EQ(names[i].second, read[1 + i][1]);
            std::wstring const guid = quornel_test::FromUtf8(read[1 + i][2]);
            EXPECT_TRUE(IsGuidText(guid)) << read[1 + i][2];
            distinct.insert(guid);
            auto const& attachment = reply->GetAttachments().GetAt(i);
            EXPECT_EQ(guid, attachment.GetName());
            EXPECT_EQ(i == 0 ? std::string("<EventLog/>") : c.temp[i - 1], ReadAll(attachment.GetStream()));
        }
        EXPECT_EQ(count, distinct.size());

        EXPECT_FALSE(end.terminated) << end.description;
        EXPECT_EQ(held, ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
        EXPECT_FALSE(ObjectOf<IRequestContext>(end.outputs, L"RequestContext"));
        EXPECT_FALSE(ObjectOf<IReplyChannel>(end.outputs, L"ReplyChannel"));
        EXPECT_EQ(ICommunicationObject::Closed, x.channel->GetState());
    }
}

// With nothing to answer with, the client still hears why; "Exception" of
// the activity stays empty.
TEST_F(Replies, WithNothingToAnswerWithTheClientHearsWhy)
{
    struct Case {
        wchar_t const* kind;
        char const* type;
        char const* function;
    };
    Case const cases[] = {{CResponseFileMessageActivity::m_name, "InvalidOperationException",
                           "VelixServer::CResponseFileMessageActivity::Execute"},
                          {CResponseExceptionActivity::m_name, "NullArgumentException",
                           "VelixServer::CResponseExceptionActivity::Execute"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.function);
        Exchange x = Send(ClientRequest(L"GetEventLog", L"Vantorel"));
        drumlet_test::Ending const end = Answer(c.kind, x);
        SmartPtr<IMessage> const reply = Reply(x);
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"Exception", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        EGeneric const sent = velix::messaging::ParseMessageException(reply);
        EXPECT_EQ(c.type, TypeName(sent));
        // The place of the throw stays in the server: the reply leaves without it.
        EXPECT_FALSE(sent.get_value("SourceFunction").has_value()) << c.function;
        EXPECT_FALSE(sent.get_value("SourceFile").has_value());
        EXPECT_FALSE(end.terminated) << end.description;
        EXPECT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
        EXPECT_EQ(ICommunicationObject::Closed, x.channel->GetState());
    }
}

TEST_F(Replies, TheFastReplyGoesThroughThePostServiceOrIsRecordedAsNotSent)
{
    {
        SCOPED_TRACE("no post service");
        Exchange x = Send(ClientRequest(L"PutUALog", L"Vantorel"));
        drumlet_test::Ending const end = Answer(CFastResponseActivity::m_name, x);
        EXPECT_FALSE(end.terminated) << end.description;
        EXPECT_TRUE(Traced(L"[VelixServer::CFastResponseActivity::Execute] "));
        SmartPtr<qe::CExceptionHolder> const stored = ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->IsServiceNotFoundException());
        EXPECT_TRUE(stored->GetException().get_value(qe::Guard::Param_NetworkError).as_bool());
        EXPECT_EQ(ICommunicationObject::Closed, x.channel->GetState());
        ASSERT_EQ(std::future_status::ready, x.answer.wait_for(std::chrono::seconds(30)));
        EXPECT_NE(0u, x.answer.get().code);
        ASSERT_TRUE(m_port->TerminateSession(m_session));
        m_session = OpenSession();
    }
    {
        SCOPED_TRACE("posted");
        m_post = SmartPtr<CPostMessageService>(new CPostMessageService(SmartPtr<qe::ITraceService>(m_trace)));
        m_runtime->AddService(typeid(IPostMessageService), SmartPtr<qe::IService>(m_post));
        Exchange x = Send(ClientRequest(L"PutUALog", L"Vantorel"));
        drumlet_test::Ending const end = Answer(CFastResponseActivity::m_name, x);
        SmartPtr<IMessage> const reply = Reply(x);
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"PutUALog.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        EXPECT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
        EXPECT_EQ(x.channel, ObjectOf<IReplyChannel>(end.outputs, L"ReplyChannel"));
    }
}

// Many instances answer at once, their sends completing on the transport's
// threads while other instances start: each client gets its own reply.
TEST_F(Replies, ManyRepliesAtOnce)
{
    constexpr int kSessions = 6;
    constexpr int kEach = 5;
    std::vector<qe::CGuid> sessions{m_session};
    while (sessions.size() < kSessions)
        sessions.push_back(OpenSession());
    std::size_t const before = m_probe->Endings().size();

    std::thread server([&] {
        for (int n = 0; n < kSessions * kEach; ++n) {
            SmartPtr<IReplyChannel> const channel = m_listener->AcceptChannel();
            channel->Open();
            Exchange x;
            x.channel = channel;
            x.context = channel->ReceiveRequest();
            x.request = x.context->GetRequestMessage();
            Start(n % 2 ? CResponseActivity::m_name : CResponseExceptionActivity::m_name, x,
                  n % 2 ? TPropertyMap{} : TPropertyMap{{L"Exception", _value_t(HeldArgumentError())}});
        }
    });
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int s = 0; s < kSessions; ++s) {
        clients.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                std::wstring const action = L"Do" + std::to_wstring(s) + L"_" + std::to_wstring(i);
                SmartPtr<IMessage> const request = ClientRequest(action, L"Vantorel");
                CAnswer const answer = Request(sessions[s], ZEMP_COMMAND_MESSAGE, request, m_agent.Get());
                std::string problem;
                if (answer.code != 0) {
                    problem = "code " + std::to_string(answer.code);
                } else {
                    SmartPtr<IMessage> const reply = Decode(answer.body);
                    auto& known = reply->GetHeaders()->GetWellKnownHeaders();
                    if (known.GetRelatesTo() != request->GetHeaders()->GetWellKnownHeaders().GetMessageID())
                        problem = "another request's reply";
                    else if (known.GetAction() != action + L".Response" && known.GetAction() != L"Exception")
                        problem = "action " + as_string(known.GetAction());
                }
                if (!problem.empty()) {
                    std::lock_guard lock(mutex);
                    failures.push_back(as_string(action) + ": " + problem);
                }
            }
        });
    }
    for (auto& client : clients)
        client.join();
    server.join();
    std::vector<drumlet_test::Ending> const endings = m_probe->WaitEndings(before + kSessions * kEach);
    EXPECT_TRUE(failures.empty()) << failures.front();
    for (std::size_t i = before; i < endings.size(); ++i)
        EXPECT_FALSE(endings[i].terminated) << endings[i].description;
    EXPECT_TRUE(QueuesLeft().empty());
}
