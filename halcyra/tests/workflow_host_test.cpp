// The workflow test host itself: a request reaches its schema through the
// dispatcher and the reply reaches the client; internal commands run under
// their task context; the task context traces how each instance ended; a
// request that its instance never answers has its channel closed when the
// instance ends; many clients at once. With the server's registries and
// schema list linked in, an agent opens a session on the real schema.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/factories.h"
#include "drumlet/schema.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "ko/exceptions.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/communication_object.h"
#include "quornel/endpoint_port.h"
#include "quornel/messaging_factories.h"
#include "quornel/session.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/post_message_service.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using namespace Velix;
namespace messaging = velix::messaging;
using halcyra_test::Narrow;
using halcyra_test::ValueProperty;

// Makes the reply to its "Message": "<action>.Response" with the request's
// body inside "<Echo>".
class CEcho : public CActivity {
public:
    // Built at the first call and shared by all echo nodes. The constructor registers this same
    // object and Execute looks its value up by it, so both must go through this function.
    static SmartPtr<CDependencyProperty> const& MessageProperty()
    {
        static SmartPtr<CDependencyProperty> const p = ValueProperty(L"Message");
        return p;
    }
    static SmartPtr<CDependencyProperty> const& ReplyProperty()
    {
        static SmartPtr<CDependencyProperty> const p = ValueProperty(L"Reply");
        return p;
    }
    // Registering both here is what lets the schema links name them: "Message" is fed from the
    // root, "Reply" is read by the response node.
    CEcho() : CActivity(1)
    {
        RegisterProperty(MessageProperty());
        RegisterProperty(ReplyProperty());
    }
    // Finishes within the call, so the reply has to be set before Closed is returned. The action
    // HostTest.Echo with the body <Ping>1</Ping> becomes HostTest.Echo.Response with
    // <Echo><Ping>1</Ping></Echo>.
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        auto const request = value_cast<SmartPtr<messaging::IMessage>>(GetValue(MessageProperty()));
        std::wstring const action = request->GetHeaders()->GetWellKnownHeaders().GetAction();
        SetValue(ReplyProperty(), _value_t(messaging::CreateMessage(3, messaging::GetResponseActionName(action.c_str()),
                                                                    L"<Echo>" + request->GetBody() + L"</Echo>")));
        return Closed;
    }
};

// Fails its instance.
class CFail : public CActivity {
public:
    CFail() : CActivity(1) {}
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        // The text has to come through to the description of the ended instance, where the
        // internal command test searches for it; change both together.
        throw EGeneric(named_value("Text", std::string("the test schema fails here")));
    }
};

// The root of an internal command: the values the server's services hand it.
class CCommandRoot : public CSequenceActivity {
public:
    // Declares the three names under which StartInternalCommand is given its values. The test
    // reads the same names back from the outputs of the ended instance.
    CCommandRoot() : CSequenceActivity(2)
    {
        // Static, so the three property objects are made once and registered again with each new
        // root instead of being made anew.
        static SmartPtr<CDependencyProperty> const properties[] = {
            ValueProperty(L"ClientKey"), ValueProperty(L"ClientSessionId"), ValueProperty(L"Message")};
        for (auto const& property : properties)
            RegisterProperty(property);
    }
};

// Both the root's Name in the request schemas and the source named in their links, so the two
// cannot drift apart.
std::wstring const kRoot = L"RootNetworkActivity";

// The type must be one of the names registered in the host's activities; the name is what links of
// other nodes refer to. Children are added in the order given, so a node that reads another's
// result is listed after it.
SmartPtr<CSchemaNode> NamedNode(std::wstring const& type, std::wstring const& name,
                                std::vector<SmartPtr<CSchemaNode>> const& children = {})
{
    SmartPtr<CSchemaNode> node(new CSchemaNode(type));
    node->AddAttribute(L"Name", _value_t(name));
    for (auto const& child : children)
        node->AddChildNode(child);
    return node;
}

// Adds to the node it was given and returns that same node, so a call can wrap NamedNode. A link
// is source node, source property, own property, and needs all three strings, as they are indexed
// unchecked: {"Echo", "Reply", "Message"} fills this node's Message from Echo's Reply.
SmartPtr<CSchemaNode> Linked(SmartPtr<CSchemaNode> node, std::vector<std::vector<std::wstring>> const& links)
{
    for (auto const& link : links)
        node->AddLink(CSchemaNode::CLink(link[0], link[1], link[2]));
    return node;
}

// Test schemas under names of their own, so they sit beside the server's.
HostOptions HostTestOptions()
{
    HostOptions options;
    // Off here; WorkflowHostSessions turns it on for the test that reads the session table.
    options.journal = false;
    // The keys are the node types that the schemas below use. Schemas are listed apart, so
    // HostTest.Echo and HostTest.Fail can each name an activity and a schema as well.
    options.activities = {
        {L"HostTest.Root", SmartPtr<IActivityFactory>(new CActivityFactory<VelixServer::CRootNetworkActivity>)},
        {L"HostTest.Response", SmartPtr<IActivityFactory>(new CActivityFactory<VelixServer::CResponseMessageActivity>)},
        {L"HostTest.FastResponse", SmartPtr<IActivityFactory>(new CActivityFactory<VelixServer::CFastResponseActivity>)},
        {L"HostTest.Echo", SmartPtr<IActivityFactory>(new CActivityFactory<CEcho>)},
        {L"HostTest.Fail", SmartPtr<IActivityFactory>(new CActivityFactory<CFail>)},
        {L"HostTest.CommandRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CCommandRoot>)},
    };
    // Takes the request straight from the root; its Reply is then picked up by the response node
    // below.
    SmartPtr<CSchemaNode> const echo = Linked(NamedNode(L"HostTest.Echo", L"Echo"), {{kRoot, L"Message", L"Message"}});
    // Takes what to send from Echo, and the request context and channel from the root. The link to
    // the root's Exception is how a failed send becomes visible in the instance's outputs.
    SmartPtr<CSchemaNode> const response = Linked(NamedNode(L"HostTest.Response", L"Response"),
                                                  {{L"Echo", L"Reply", L"Message"},
                                                   {kRoot, L"RequestContext", L"RequestContext"},
                                                   {kRoot, L"ReplyChannel", L"ReplyChannel"},
                                                   {kRoot, L"Exception", L"Exception"}});
    // Answered through the post service, then at its end at once.
    SmartPtr<CSchemaNode> const fast = Linked(NamedNode(L"HostTest.FastResponse", L"Fast"),
                                              {{kRoot, L"Message", L"Message"},
                                               {kRoot, L"ReplyChannel", L"ReplyChannel"},
                                               {kRoot, L"Exception", L"Exception"}});
    // The echo schema must stay first: the child server test takes it with schemas.front().
    // HostTest.Silent is a bare root, so it completes with no node that could answer, while
    // HostTest.Fail ends by an exception.
    options.schemas = {
        {L"HostTest.Echo", NamedNode(L"HostTest.Root", kRoot, {echo, response})},
        {L"HostTest.Fast", NamedNode(L"HostTest.Root", kRoot, {fast})},
        {L"HostTest.Silent", NamedNode(L"HostTest.Root", kRoot)},
        {L"HostTest.Fail", NamedNode(L"HostTest.Root", kRoot, {NamedNode(L"HostTest.Fail", L"Fail")})},
        {L"HostTest.Command", NamedNode(L"HostTest.CommandRoot", L"CommandRoot")},
        {L"HostTest.CommandFail",
         NamedNode(L"HostTest.CommandRoot", L"CommandRoot", {NamedNode(L"HostTest.Fail", L"Fail")})},
    };
    // Action and schema share one name here. The two command schemas get no route, as they are
    // started by StartInternalCommand, and HostTest.Nowhere is left out on purpose to test an
    // unrouted action.
    for (wchar_t const* schema : {L"HostTest.Echo", L"HostTest.Silent", L"HostTest.Fail", L"HostTest.Fast"})
        options.routes.emplace_back(schema, schema);
    return options;
}

std::wstring const kHostSession = L"6b29fc40-ca47-1067-b31d-00dd01066aa1";
// Differs from kHostSession in its last digit and is never added to the host, so a request that
// carries it is well formed but names no session.
std::wstring const kUnknownHostSession = L"6b29fc40-ca47-1067-b31d-00dd01066aa2";

// Googletest builds a new fixture for each test, so each has its own host with one agent and one
// session, and trace counts start from nothing.
class WorkflowHost : public ::testing::Test {
protected:
    // The default serves the plain tests; a derived fixture passes options of its own, since the
    // host takes them at construction.
    explicit WorkflowHost(HostOptions options = HostTestOptions()) : m_host(std::move(options))
    {
        // The agent comes first, because its key is needed to open the session under it.
        m_agent = m_host.AddAgent(m_host.DomainSid() + L"-1007", L"pc7.alpha.test");
        m_host.AddSession(m_agent, kHostSession);
    }

    // Sender name and id match the agent added by the constructor, so with the default session the
    // request is a valid one. A test that wants a refusal changes just the part it is about.
    ClientRequest AgentRequest(std::wstring const& action, std::wstring const& session = kHostSession) const
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = session;
        request.fromName = L"pc7.alpha.test";
        request.fromId = m_agent.GetInstanceID();
        request.body = L"<Ping>1</Ping>";
        return request;
    }

    // The whole trace line as expected, so a change to the wording of the trace has to be made
    // here too.
    static std::string Completed(std::wstring const& id, std::wstring const& command)
    {
        return "Instance " + Narrow(id) + " completed, command " + Narrow(command) + " successfully executed";
    }
    // Stops after the colon and space; the caller appends the description of the ended instance.
    static std::string Failed(std::wstring const& id, std::wstring const& command)
    {
        return "Instance " + Narrow(id) + " failed, command " + Narrow(command) + " not executed, error description: ";
    }

    CWorkflowHost m_host;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
};

TEST_F(WorkflowHost, RequestsReachTheirSchemaAndTheClientGetsTheAnswer)
{
    // An empty "contains" is found in any body, at position 0, so the row without a route checks
    // the action alone.
    struct Case {
        char const* what;
        ClientRequest request;
        std::wstring action;   // of the reply
        std::wstring contains; // in its body
    } const cases[] = {
        {"routed to its schema", AgentRequest(L"HostTest.Echo"), L"HostTest.Echo.Response", L"<Echo><Ping>1</Ping></Echo>"},
        {"a session the model does not hold", AgentRequest(L"HostTest.Echo", kUnknownHostSession), L"Exception",
         kUnknownHostSession},
        {"an action without a route", AgentRequest(L"HostTest.Nowhere"), L"Exception", L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const id = m_host.Send(c.request);
        ClientReply const reply = m_host.WaitReply(id);
        // A refusal is an answer as well: the rows that expect "Exception" also have to come back
        // as answered.
        EXPECT_TRUE(reply.answered);
        EXPECT_EQ(c.action, reply.action);
        EXPECT_NE(std::wstring::npos, reply.body.find(c.contains)) << Narrow(reply.body);
    }
    // The routed one ran under its task context, which traced its end and left.
    std::wstring const id = m_host.Send(AgentRequest(L"HostTest.Echo"));
    EXPECT_TRUE(m_host.WaitReply(id).answered);
    // Leads from the request's id to the instance that served it; the trace names the instance, so
    // end.id is used below and not id.
    InstanceEnd const end = m_host.WaitRequestEnd(id);
    EXPECT_FALSE(end.terminated);
    EXPECT_TRUE(m_host.WaitTrace(Completed(end.id, L"HostTest.Echo")));
    // Counts over the whole host, so the requests of the table above are covered too.
    EXPECT_EQ(0u, m_host.TraceCount("without answering"));
    m_host.WaitNoTaskContexts();
}

TEST_F(WorkflowHost, InternalCommandsRunUnderTheirTaskContextAndItTracesTheirEnd)
{
    Rix::CObjectKey const client = m_agent;
    // Message is passed without a value on purpose: the check below expects it to come out still
    // empty, neither dropped nor filled.
    Velix::TPropertyMap const values{{L"ClientKey", _value_t(Rix::MakePObjectKey(client))},
                                     {L"ClientSessionId", _value_t(kHostSession)},
                                     {L"Message", _value_t()}};
    _GUID const done = m_host.StartInternalCommand(L"HostTest.Command", values);
    InstanceEnd const completed = m_host.WaitInstanceEnd(done);
    // Stops the test here if the instance did not end, since the checks below read its outputs.
    ASSERT_TRUE(completed.ended);
    EXPECT_FALSE(completed.terminated);
    EXPECT_EQ(kHostSession, completed.outputs.at(L"ClientSessionId").as_wstring());
    EXPECT_EQ(client, *value_cast<SmartPtr<Rix::CObjectKey>>(completed.outputs.at(L"ClientKey")));
    EXPECT_FALSE(completed.outputs.at(L"Message").has_value());
    EXPECT_TRUE(m_host.WaitTrace(Completed(completed.id, L"ZEM\\InternalCommand\\HostTest.Command")));

    _GUID const failing = m_host.StartInternalCommand(L"HostTest.CommandFail", values);
    InstanceEnd const terminated = m_host.WaitInstanceEnd(failing);
    EXPECT_TRUE(terminated.terminated);
    std::string const line = Failed(terminated.id, L"ZEM\\InternalCommand\\HostTest.CommandFail");
    // Joins the fixed part and the instance's own description, so the trace must give the same
    // reason as the instance does.
    EXPECT_TRUE(m_host.WaitTrace(line + Narrow(terminated.description))) << line;
    EXPECT_NE(std::wstring::npos, terminated.description.find(L"the test schema fails here"));
    m_host.WaitNoTaskContexts();
}

// An instance that ends without answering, completed or terminated, has its
// request answered with the fault that names the command, and its channel
// closed: the client hears why instead of waiting.
TEST_F(WorkflowHost, ARequestItsInstanceNeverAnsweredIsClosedWhenTheInstanceEnds)
{
    // One schema for each way to end: Silent completes, Fail is terminated. The client must see
    // the same in both cases.
    for (wchar_t const* schema : {L"HostTest.Silent", L"HostTest.Fail"}) {
        SCOPED_TRACE(Narrow(schema));
        std::wstring const id = m_host.Send(AgentRequest(schema));
        ClientReply const reply = m_host.WaitReply(id);
        EXPECT_TRUE(reply.answered);
        // The fault must go out once, not again when the channel is closed.
        EXPECT_EQ(1, reply.replies);
        EXPECT_NE(std::wstring::npos,
                  reply.body.find(L"could not carry out the command " + std::wstring(schema) + L"."))
            << Narrow(reply.body);
        EXPECT_TRUE(m_host.WaitClosed(id));
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        // Expected to be true for HostTest.Fail and false for HostTest.Silent, which proves that
        // the loop covers both endings.
        EXPECT_EQ(std::wstring(schema) == L"HostTest.Fail", end.terminated);
        EXPECT_TRUE(m_host.WaitTrace("Instance " + Narrow(end.id) + " ended without answering command " +
                                     Narrow(schema) + "; its reply channel is closed"));
    }
    m_host.WaitNoTaskContexts();
}

// A session whose sends the post service starts only once the test lets it:
// the service's one thread waits in it, and what is posted after waits too.
class CHeldSession final : public velix::network::CCommunicationObject<velix::network::ISession> {
public:
    // The flag is set under the lock, so the waiting thread cannot miss the change between testing
    // it and going to sleep.
    void Release()
    {
        std::lock_guard lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    // False if the post service has not come into the session within kHostWait.
    bool WaitEntered()
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, halcyra_test::kHostWait, [&] { return m_entered; });
    }
    velix::network::CSessionParameters const& GetSessionParameters() override { return m_parameters; }
    // Reports its arrival, then blocks the calling thread until Release. That wait has no time
    // limit, so a test that got past WaitEntered must call Release. The exception afterwards ends
    // the send without a channel.
    SmartPtr<velix::network::IRequestChannelFactory> GetRequestChannelFactory() override
    {
        std::unique_lock lock(m_lock);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
        throw EGeneric(named_value("Text", std::string("the held session sends nothing")));
    }
    SmartPtr<velix::network::IEndpointDispatcher> GetEndpointDispatcher() override { return {}; }
    std::uint32_t GetPrivilege() override { return 0; }
    std::vector<std::uint8_t> GetSessionPublicKey() override { return {}; }
    std::vector<velix::network::CCryptoKeyInfo> GetCryptoKeys() override { return {}; }
    void Dispose() override {}

private:
    velix::network::CSessionParameters m_parameters{
        qe::CGuid(), velix::network::CEndpointAddress(velix::network::CEndpointComponent(L"Server", L"Vantorel", L"s", L"s")),
        velix::network::CEndpointAddress(velix::network::CEndpointComponent(L"Service", L"Vantorel", L"c", L"c"))};
    // Guards the two flags. One condition variable serves both waits, hence notify_all and a
    // predicate in each wait.
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// An instance that ends while the reply it handed to the post service still
// waits there leaves the channel to the service: the client gets the reply,
// not a close.
TEST_F(WorkflowHost, AReplyStillWaitingInThePostServiceIsNotClosedWhenTheInstanceEnds)
{
    SmartPtr<VelixServer::IPostMessageService> const post(
        m_host.Locator()->Get(typeid(VelixServer::IPostMessageService)));
    // Kept under its own type, so that the test can still call Release after the service was
    // handed it as a plain ISession.
    SmartPtr<CHeldSession> const held(new CHeldSession);
    post->Post(SmartPtr<velix::network::ISession>(held.get()), velix::network::CEndpointPort(L"ZemClient", 443, L""),
               messaging::CreateMessage(0, L"Ahead", L""));
    // The request may be sent only once the service is held; before that its reply could overtake
    // the message ahead and the test would prove nothing.
    ASSERT_TRUE(held->WaitEntered());

    std::wstring const id = m_host.Send(AgentRequest(L"HostTest.Fast"));
    InstanceEnd const end = m_host.WaitRequestEnd(id);
    EXPECT_FALSE(end.terminated) << Narrow(end.description);
    // Has to come before Release: the task context must be gone while the reply still waits, as
    // that is the moment at which the channel could be closed by mistake.
    m_host.WaitNoTaskContexts();
    held->Release();
    ClientReply const reply = m_host.WaitReply(id);
    EXPECT_TRUE(reply.answered);
    EXPECT_EQ(L"HostTest.Fast.Response", reply.action);
    EXPECT_EQ(0u, m_host.TraceCount("without answering"));
}

// A reply the transport fails: the response activity keeps the failure and
// closes the channel itself; the task context finds nothing left to close.
TEST_F(WorkflowHost, AReplyTheTransportFailsEndsTheExchange)
{
    // Set before the request is sent, so that its reply is sure to meet the failure.
    m_host.FailReplies(12030);
    std::wstring const id = m_host.Send(AgentRequest(L"HostTest.Echo"));
    ClientReply const reply = m_host.WaitReply(id);
    // WaitReply returns for a failed reply too, and the two flags tell the outcomes apart.
    EXPECT_TRUE(reply.failed);
    EXPECT_FALSE(reply.answered);
    InstanceEnd const end = m_host.WaitRequestEnd(id);
    // The failed send is kept as a value and not thrown on, so the instance completes normally.
    EXPECT_FALSE(end.terminated);
    EXPECT_TRUE(end.outputs.at(L"Exception").has_value()) << "the failed send is the request's exception";
    EXPECT_EQ(0u, m_host.TraceCount("without answering"));
    m_host.WaitNoTaskContexts();
}

TEST_F(WorkflowHost, ManyClientsAtOnceEachGetTheirAnswerOrTheirClose)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    // Sized before the threads start, so the outer vector never moves; each thread appends to its
    // own element alone and needs no lock.
    std::vector<std::vector<std::wstring>> ids(kThreads);
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t)
        clients.emplace_back([&, t] {
            // Every third request is a silent one, from i = 0 on: 0, 3, up to 24, which makes 9 of
            // a client's 25.
            for (int i = 0; i < kEach; ++i)
                ids[t].push_back(m_host.Send(AgentRequest(i % 3 == 0 ? L"HostTest.Silent" : L"HostTest.Echo")));
        });
    // The ids are read below without a lock, so all writers must have finished.
    for (auto& client : clients)
        client.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            ClientReply const reply = m_host.WaitReply(ids[t][i]);
            EXPECT_TRUE(reply.answered);
            // The silent ones with the fault naming their command.
            EXPECT_EQ(i % 3 == 0, reply.body.find(L"could not carry out the command HostTest.Silent") !=
                                      std::wstring::npos);
        }
    m_host.WaitNoTaskContexts();
    // Once every instance has ended, every channel is closed: the answered
    // ones by their response node, the others once their fault went out.
    for (auto const& ofOneClient : ids)
        for (std::wstring const& id : ofOneClient)
            EXPECT_TRUE(m_host.WaitClosed(id));
    // Rounds up the number of silent requests: (25 + 2) / 3 is 9 for each client, 36 for the four.
    EXPECT_EQ(static_cast<std::size_t>(kThreads * ((kEach + 2) / 3)), m_host.TraceCount("without answering"));
}

// A child server in a host of its own below this one: it knows its parent,
// takes the parent's requests without a session and answers them.
TEST_F(WorkflowHost, AChildServerAnswersItsParentsHierarchyRequest)
{
    HostOptions options = HostTestOptions();
    // A plain pointer to the fixture's host. The child is local to the test and so is destroyed
    // before its parent.
    options.parent = &m_host;
    options.computerSid = m_host.DomainSid() + L"-1200";
    // Until the server's own hierarchy schema exists, the echo stands in.
    options.schemas.emplace_back(L"GetZemHierarchy", options.schemas.front().second);
    CWorkflowHost child(std::move(options));
    // Built from the same SID as computerSid above, so it must equal the key the child gives
    // itself. The parent's model has to hold it too.
    Rix::CObjectKey const childKey = Rix::MakeObjectKey(L"Server", L"Vantorel", m_host.DomainSid() + L"-1200");
    EXPECT_EQ(childKey, child.SelfKey());
    EXPECT_TRUE(m_host.HasObject(childKey));
    // Gives null if the child does not hold its own object, hence the ASSERT before its parent key
    // is read.
    SmartPtr<Rix::CRixObject> const own = child.Model()->TrySelect(childKey);
    ASSERT_TRUE(own);
    EXPECT_EQ(m_host.SelfKey(), own->GetParentKey());

    ClientReply const reply = child.Request(child.FromParent(L"GetZemHierarchy", L"<GetZemHierarchy/>"));
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"GetZemHierarchy.Response", reply.action) << Narrow(reply.body);
    // Anyone else needs a session there.
    ClientRequest stranger = child.FromParent(L"GetZemHierarchy", L"<GetZemHierarchy/>");
    // Just the sender's id changes; the link stays the parent's, so being on that link is not
    // enough.
    stranger.fromId = m_host.DomainSid() + L"-1300";
    EXPECT_EQ(L"Exception", child.Request(stranger).action);
    // The parent's From is no pass through the front.
    ClientRequest forged = child.FromParent(L"GetZemHierarchy", L"<GetZemHierarchy/>");
    // The reverse case: the sender is still the parent, but the request no longer comes over the
    // parent's link.
    forged.parentLink = false;
    ClientReply const refused = child.Request(forged);
    EXPECT_EQ(L"Exception", refused.action);
    // Shows that the session check refused it, and not some later step.
    EXPECT_NE(std::wstring::npos, refused.body.find(L"CheckSessionExist")) << Narrow(refused.body);
    child.WaitNoTaskContexts();
}

// The server's own session schemas.
class WorkflowHostSessions : public WorkflowHost {
protected:
    // Static because it runs to make the base's argument, before there is a fixture object to call
    // it on.
    static HostOptions WithJournal()
    {
        HostOptions options = HostTestOptions();
        options.journal = true;
        options.debugMode = true;
        return options;
    }
    WorkflowHostSessions() : WorkflowHost(WithJournal()) {}
};

TEST_F(WorkflowHostSessions, AnAgentOpensASessionInDebugModeAndTheServerEndsItWhenItIsLost)
{
    // Not known to the host beforehand; the OpenSession request brings it along, and the server
    // must adopt it as the session's key.
    std::wstring const session = L"6b29fc40-ca47-1067-b31d-00dd010662da";
    ClientRequest request = AgentRequest(L"OpenSession", session);
    request.body = L"<OpenSession><DistributiveVersion version=\"8\" build=\"1234\"/></OpenSession>";
    // The SID ending in -500 is the user that the session row must show later, as
    // ALPHA\Administrator.
    request.token = CWorkflowHost::Token(m_host.DomainSid() + L"-500", {m_host.DomainSid() + L"-513"});
    ClientReply const reply = m_host.Request(request);
    ASSERT_TRUE(reply.answered);
    ASSERT_EQ(L"OpenSession.Response", reply.action) << Narrow(reply.body);
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(reply.body)) << Narrow(reply.body);
    // The privilege is checked twice: as text in the reply, and below as the access mask of the
    // session in the model.
    EXPECT_EQ(L"128", (body >> xml::node(L"/OpenSession.Response/Privilege")).get_text().wstr());

    SmartPtr<VelixServer::CSession> const opened(
        m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(m_agent, opened->GetParentKey());
    EXPECT_EQ(128u, opened->GetAccessMask());
    // Reads the session's row as one string: name, SID, exit code and whether it has an end date.
    // The coalesce is needed because in SQL a null makes the whole concatenation null, and an open
    // session has no exit code yet; it shows "-" and false.
    auto const tracking = [&](std::wstring const& id) {
        return m_host.Psql("select uname || '|' || usid || '|' || coalesce(exitcode::text, '-') || '|' || "
                           "(dateend is not null) from dbo.clientsession where sessionguid = '" + Narrow(id) + "'");
    };
    EXPECT_EQ("ALPHA\\Administrator|" + Narrow(m_host.DomainSid()) + "-500|-|false", tracking(session));
    // The agent's earlier session was closed by the new opening.
    EXPECT_FALSE(m_host.HasObject(Rix::MakeObjectKey(L"Session", L"Logic", kHostSession)));
    // Looks at the part after the last bar, whether an end date is set. With no row there is no
    // bar, rfind gives npos, npos + 1 is 0, and the whole string is compared, which is not "true".
    EXPECT_EQ("true", tracking(kHostSession).substr(tracking(kHostSession).rfind('|') + 1));
    m_host.WaitNoTaskContexts();

    // The messaging layer loses the new session: the server ends it itself.
    InstanceEnd const end = m_host.WaitInstanceEnd(m_host.TerminateSession(m_agent, session));
    EXPECT_FALSE(end.terminated) << Narrow(end.description);
    EXPECT_TRUE(m_host.WaitTrace(Completed(end.id, L"ZEM\\InternalCommand\\TerminateSession")));
    EXPECT_FALSE(m_host.HasObject(Rix::MakeObjectKey(L"Session", L"Logic", session)));
    // The same row as before, now with exit code 1 and an end date in place of "-" and false.
    EXPECT_EQ("ALPHA\\Administrator|" + Narrow(m_host.DomainSid()) + "-500|1|true", tracking(session));
    m_host.WaitNoTaskContexts();
}

} // namespace
