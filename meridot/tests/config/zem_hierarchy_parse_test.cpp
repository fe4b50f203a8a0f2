// A child server's hierarchy document fed back into this server's object
// model: the child's own objects written by the object XML writers, then
// applied through the activity. What the report may change (its sender and
// what lies below it) changes; this server, its siblings' branches and
// anything a forged sender names do not.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ko/lock.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/put_zem_configuration_activity.h"
#include "meridot/config/zem_hierarchy_parse_activity.h"
#include "meridot/message_ids.h"
#include "meridot/operation_context.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/nt_system_service.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CPutZemConfigurationActivity;
using VelixServer::CZemHierarchyParseActivity;
using VelixServer::CZemObject;
using VelixServer::CZemService;
using Context = VelixServer::CSendMessage2ClientsActivity::COperationContext;

// These values differ from the default state that InsertAgent stores, so a test can tell a
// reported agent from one left alone. ExpectReported looks for session 1, lock reason 5 and Gina
// mode 2, while ExpectUntouched wants session 0.
CZemService::CState OnlineState()
{
    CZemService::CState state;
    state.m_session = 1;
    state.m_lock = true;
    state.m_lockReason = 5;
    state.m_functionCheck = false;
    state.m_functionCheckReason = 9;
    state.m_productEnabled = true;
    state.m_ginaMode = 2;
    state.m_teReady = L"ready";
    state.m_teReadyDescription = L"te ok";
    return state;
}

// The parent's model: this server (P) with two child servers C1 and C2, a
// grandchild server G below C1, and agents below each of them.
class ChildState : public ::testing::Test {
protected:
    // The order matters. The services go into the locator before GetSelfServerKey asks the
    // provider for this server's key, that key is known before it is used as a parent, and a
    // parent is inserted before what lies below it.
    void SetUp() override
    {
        RegisterXmlFactories();
        // A failed ASSERT leaves SetUp, and googletest then skips the test body, so no test runs
        // against a half-built model.
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                         SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        // The activity traces into the same object that TracesWith reads, which is what lets the
        // tests count and compare trace lines.
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_serverInfo));
        m_selfKey = CActivityHelper::GetSelfServerKey(m_provider);
        m_self = InsertServer(Rix::g_NullKey, m_selfKey);
        m_c1 = InsertServer(m_selfKey, Server(L"11"));
        m_c2 = InsertServer(m_selfKey, Server(L"12"));
        // G hangs below C1 rather than below this server, so a report from C1 has to be matched
        // against a branch two levels deep and not just against the sender's direct children.
        m_g = InsertServer(Server(L"11"), Server(L"21"));
        m_a1 = InsertAgent(Server(L"11"), Agent(L"1001"));
        m_ag = InsertAgent(Server(L"21"), Agent(L"2001"));
        m_a2 = InsertAgent(Server(L"12"), Agent(L"1201"));
        m_as = InsertAgent(m_selfKey, Agent(L"501"));
        // This folder is what the path C:\in stands for under the test's machine root. It has to
        // exist before Reply runs, because an ofstream does not create missing directories.
        std::filesystem::create_directories(m_root.Path() + "/c/in");
    }

    // Sets the baseline that ExpectUntouched compares with: state On and the reason "as before".
    // The pointer returned is the object placed in the model, so a test sees what a run changed
    // without selecting the server again.
    SmartPtr<CHalcyra> InsertServer(Rix::CObjectKey const& parent, Rix::CObjectKey const& key)
    {
        SmartPtr<CHalcyra> const server(new CHalcyra(parent, key));
        server->SetState(CHalcyra::On);
        server->SetServerHealthReason(L"as before");
        SmartPtr<Rix::CRixObject> node(server);
        m_rix->Insert(node);
        return server;
    }

    // Stores an agent with the default state and marker 0, the baseline for agents. The host name
    // is built just as in ChildAgent, so a report agrees with the stored agent about it.
    SmartPtr<CZemService> InsertAgent(Rix::CObjectKey const& parent, Rix::CObjectKey const& key)
    {
        SmartPtr<CZemService> const agent(new CZemService(parent, key, false));
        agent->SetHostName(L"pc" + key.GetInstanceID() + L".alpha.test");
        agent->SetState(CZemService::CState{}, 0, CZemService::KeepMarker);
        SmartPtr<Rix::CRixObject> node(agent);
        m_rix->Insert(node);
        return agent;
    }

    // The child server's view of the same objects, as its own model holds
    // them after its agents reported.
    struct ChildModel {
        // The flag goes with the server into Written, which picks the section mask by it. The
        // order of the vector is the order of the elements in the document.
        std::vector<std::pair<SmartPtr<CHalcyra>, bool>> servers; // server, the answering one
        std::vector<SmartPtr<CZemService>> agents;
    };

    // Fills a server with the opposite of InsertServer's baseline: unhealthy, SSL on, database
    // connection lost, one patch. The reasons contain the server's own ID, so data applied to the
    // wrong server would fail in ExpectReported. The flag sets just the On or Off state; health is
    // bad in both cases.
    static SmartPtr<CHalcyra> ChildServer(Rix::CObjectKey const& parent, Rix::CObjectKey const& key, bool on)
    {
        SmartPtr<CHalcyra> const server(new CHalcyra(parent, key));
        server->SetState(on ? CHalcyra::On : CHalcyra::Off);
        server->SetServerHealth(false);
        server->SetServerHealthReason(L"disk " + key.GetInstanceID());
        server->SetLdsSsl(true);
        server->SetProperties(L"<Properties/>");
        // Build 9 and version 0x60008. The version also decides how the database state is read
        // back: with an older or missing version the reported code is not used and the result is
        // DBFull, as the rows of ServerStepsInOrderAndTheirFailures show. ConnectionLost therefore
        // survives the round trip because of this 0x60008.
        server->SetProductInfo(
            SmartPtr<CZemObject::CProductInfo>(new CZemObject::CProductInfo(9, 0x60008, 0, 0, 0, true)));
        server->SetDbState(CHalcyra::DbState::ConnectionLost, L"lost " + key.GetInstanceID());
        SmartPtr<CZemObject::CPatchesInfo> const patches(new CZemObject::CPatchesInfo());
        patches->m_patches.insert({0x00010002, 0x00060008, L"fix", L"Critical"});
        server->SetPatchesInfo(patches);
        return server;
    }

    // Each value that ExpectReported checks differs from what InsertAgent leaves: marker 7 instead
    // of 0, user marker 40 instead of 0, a hardware change text where there was none. A step that
    // was skipped when the report was applied therefore shows up as a failed check.
    static SmartPtr<CZemService> ChildAgent(Rix::CObjectKey const& parent, Rix::CObjectKey const& key)
    {
        SmartPtr<CZemService> const agent(new CZemService(parent, key, false));
        agent->SetHostName(L"pc" + key.GetInstanceID() + L".alpha.test");
        agent->SetProperties(L"<Properties/>");
        agent->SetState(OnlineState(), 7, CZemService::SenderMarker);
        agent->SetProductInfo(
            SmartPtr<CZemObject::CProductInfo>(new CZemObject::CProductInfo(77, 0x00050002, 1, 0x100, 4, true)));
        agent->SetHWConfigurationChange(L"disk added", 3, CZemService::SenderMarker);
        agent->SetUaMarker(40);
        SmartPtr<CZemObject::CUaCounters> const counters(new CZemObject::CUaCounters());
        // Two entries, 1 with 4 and 3 with 2. ExpectReported compares the number of entries, which
        // must be 2 after the way through XML and back.
        counters->m_counts = {{1, 4}, {3, 2}};
        agent->SetUaCounters(counters);
        agent->SetLastActivity(_time_t(1700000000));
        return agent;
    }

    // The document the child answers with, in the shape of the hierarchy
    // query: servers, then agents, each written by the object XML writers.
    std::wstring Written(ChildModel const& child)
    {
        xml::pdocument document;
        xml::pnode root = document << xml::element(L"ZemConfiguration");
        root << xml::attribute(L"version") << L"1.0";
        xml::pnode objects = root << xml::element(L"ZemObjects");
        // The answering server is written with mask 0x2367 and the others with 0x365. No entry is
        // filtered here, so the forged ones of FullReport reach the document in the same form as
        // the real ones and it is left to the activity to reject them.
        for (auto const& [server, answering] : child.servers)
            CActivityHelper::SaveServer(m_serverInfo, objects, server,
                                        static_cast<VelixServer::EObjectSection>(answering ? 0x2367 : 0x365), answering,
                                        VelixServer::PolicyDetailOmitted, {});
        std::list<CActivityHelper::EXmlParsingError> errors;
        for (auto const& agent : child.agents)
            CActivityHelper::SaveService(m_provider, objects, agent, static_cast<VelixServer::EObjectSection>(0x5FF),
                                         errors, {});
        return document.get_xml_text();
    }

    // A reply from the sender's address whose "//Reference" names the file.
    SmartPtr<messaging::IMessage> Reply(Rix::CObjectKey const& from, std::wstring const& text)
    {
        // The counter gives each reply of a test its own file, so replies prepared in advance do
        // not overwrite one another. googletest builds a new fixture for each test, so the first
        // file of a test is report1.vtcfg, the name ChildReportChangesItsOwnBranchOnly expects.
        std::string const name = "report" + std::to_string(++m_files) + ".vtcfg";
        std::string const path = m_root.Path() + "/c/in/" + name;
        xml::pdocument document;
        // Text that does not parse, such as "not xml", still has to reach the activity. It is
        // written to the file as raw bytes, so that it is the activity and not this helper that
        // meets the bad document.
        if (document.put_xml_text(text)) {
            EXPECT_TRUE(document.save_xml("C:\\in\\" + name));
        } else {
            // Narrows the text character by character, which is enough for the plain ASCII used by
            // the tests. It goes to the host path of the same file that the other branch names as
            // C:\in.
            std::ofstream(path, std::ios::binary) << std::string(text.begin(), text.end());
        }
        // The "h" in the Reference element is the key under which the attachment is added below.
        // If the two differed, the reference would name no attachment.
        SmartPtr<messaging::IMessage> const message =
            messaging::CreateMessage(3, L"GetZemHierarchy.Response", std::wstring(L"<R><Reference>h</Reference></R>"));
        // The sender is made up from the key passed in: class, type and instance ID, with the same
        // name "child" for all senders. A test forges a sender simply by passing another key,
        // while the document stays the same.
        message->GetHeaders()->GetWellKnownHeaders().SetFrom(network::CEndpointAddress(network::CEndpointComponent(
            GetClassValue(from), from.GetObjectType().GetTypeValue(), L"child", from.GetInstanceID())));
        message->GetAttachments().Add(L"h", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(
                                                L"C:\\in\\" + std::wstring(name.begin(), name.end()))));
        return message;
    }

    // Closed is expected for good and bad reports alike, since a run that fails, for example on
    // "not xml", also ends as Closed. Callers must look at the model or at the traces to learn
    // what happened. EXPECT is used, so the writer threads of the concurrency test can call this
    // too.
    void Apply(SmartPtr<messaging::IMessage> const& message)
    {
        CZemHierarchyParseActivity activity;
        activity.SetValue(CZemHierarchyParseActivity::m_dpMessage, _value_t(message));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
    }

    // Matches part of a line and ignores the category. The lines pile up during a test, so a count
    // covers all runs so far: after a second failing run the expected number is 2 and not 1.
    std::vector<std::wstring> TracesWith(std::wstring const& part)
    {
        std::vector<std::wstring> found;
        for (auto const& [category, line] : m_lines->Lines())
            if (line.find(part) != std::wstring::npos)
                found.push_back(line);
        return found;
    }

    // The full report of C1: itself on, its grandchild G, their agents, and
    // forged entries for this server, the sibling C2 and agents outside C1.
    ChildModel FullReport()
    {
        ChildModel child;
        // C1 has no parent here because it is the root of its own model. This server and C2 are
        // reported as Off, the change that would do the most damage if it were taken over.
        child.servers = {{ChildServer(Rix::g_NullKey, Server(L"11"), true), true},
                         {ChildServer(Server(L"11"), Server(L"21"), true), false},
                         {ChildServer(Rix::g_NullKey, m_selfKey, false), false},
                         {ChildServer(m_selfKey, Server(L"12"), false), false}};
        // The agents name the parents they have in this server's model. The two outside C1's
        // branch can therefore be refused for their place alone, and not because the connection
        // server differs.
        child.agents = {ChildAgent(Server(L"11"), Agent(L"1001")), ChildAgent(Server(L"21"), Agent(L"2001")),
                        ChildAgent(Server(L"12"), Agent(L"1201")), ChildAgent(m_selfKey, Agent(L"501"))};
        return child;
    }

    // Checks what ChildServer set, with the reasons rebuilt from this server's own ID. The state
    // is left to the caller. The pointers are asserted before they are used; a failed ASSERT
    // leaves this helper but not the test that called it.
    static void ExpectReported(SmartPtr<CHalcyra> const& server)
    {
        EXPECT_FALSE(server->IsServerHealthy());
        EXPECT_EQ(L"disk " + server->GetKey().GetInstanceID(), server->GetServerHealthReason());
        EXPECT_TRUE(server->IsLdsSsl());
        ASSERT_TRUE(server->GetProductInfo());
        EXPECT_EQ(0x60008u, server->GetProductInfo()->m_version);
        EXPECT_EQ(9u, server->GetProductInfo()->m_build);
        EXPECT_EQ(CHalcyra::DbState::ConnectionLost, server->GetDbState()->GetHealthCode());
        EXPECT_EQ(L"lost " + server->GetKey().GetInstanceID(), server->GetDbState()->GetReason());
        ASSERT_TRUE(server->GetPatchesInfo());
        EXPECT_EQ(1u, server->GetPatchesInfo()->m_patches.size());
    }

    // The counterpart for a server that must still hold InsertServer's values. Absent patch
    // information and an empty patch list both count as untouched.
    static void ExpectUntouched(SmartPtr<CHalcyra> const& server)
    {
        EXPECT_EQ(CHalcyra::On, server->GetState());
        EXPECT_TRUE(server->IsServerHealthy());
        EXPECT_EQ(L"as before", server->GetServerHealthReason());
        EXPECT_FALSE(server->IsLdsSsl());
        EXPECT_TRUE(!server->GetPatchesInfo() || server->GetPatchesInfo()->m_patches.empty());
    }

    static void ExpectReported(SmartPtr<CZemService> const& agent)
    {
        // The state is fetched once, so the checks of its fields and of its marker look at one and
        // the same result.
        auto const state = agent->GetState();
        EXPECT_EQ(1u, state->m_value.m_session);
        EXPECT_TRUE(state->m_value.m_lock);
        EXPECT_EQ(5u, state->m_value.m_lockReason);
        EXPECT_EQ(2, state->m_value.m_ginaMode);
        EXPECT_EQ(L"ready", state->m_value.m_teReady);
        // The relayed marker is taken as it came.
        EXPECT_EQ(7u, state->m_marker);
        EXPECT_EQ(L"disk added", agent->GetHWConfigurationChange()->m_value);
        ASSERT_TRUE(agent->GetProductInfo());
        EXPECT_EQ(77u, agent->GetProductInfo()->m_build);
        EXPECT_EQ(40u, agent->GetUaMarker());
        ASSERT_TRUE(agent->GetUaCounters());
        EXPECT_EQ(2u, agent->GetUaCounters()->m_counts.size());
        EXPECT_EQ(_time_t(1700000000), agent->GetLastActivity());
    }

    // Session 0 and marker 0 are what InsertAgent left behind. The hardware change may be absent
    // or hold an empty text; both mean that nothing was reported.
    static void ExpectUntouched(SmartPtr<CZemService> const& agent)
    {
        EXPECT_EQ(0u, agent->GetState()->m_value.m_session);
        EXPECT_EQ(0u, agent->GetUaMarker());
        EXPECT_FALSE(agent->GetHWConfigurationChange() && !agent->GetHWConfigurationChange()->m_value.empty());
    }

    // Members are built in the order of declaration and destroyed in reverse, so the machine root
    // is there before the services and the model and goes away after them. The provider below
    // likewise needs the locator declared before it.
    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CTraceLines> m_lines{new CTraceLines};
    SmartPtr<CServerInfoFake> m_serverInfo{new CServerInfoFake};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    Rix::CObjectKey m_selfKey = Rix::g_NullKey;
    // These share the objects stored in m_rix, so the tests read the outcome of a run straight
    // from them.
    SmartPtr<CHalcyra> m_self, m_c1, m_c2, m_g;
    SmartPtr<CZemService> m_a1, m_ag, m_a2, m_as;
    int m_files = 0;
};

TEST_F(ChildState, ChildReportChangesItsOwnBranchOnly)
{
    SmartPtr<messaging::IMessage> const reply = Reply(Server(L"11"), Written(FullReport()));
    // The activity is run here by hand and not through Apply, because its list of temporary files
    // is read after the run.
    CZemHierarchyParseActivity activity;
    activity.SetValue(CZemHierarchyParseActivity::m_dpMessage, _value_t(reply));
    EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));

    // The sender and what lies below it take the reported state.
    EXPECT_EQ(CHalcyra::On, m_c1->GetState());
    ExpectReported(m_c1);
    ExpectReported(m_g);
    ExpectReported(m_a1);
    ExpectReported(m_ag);
    // This server, its sibling branch and its own agents keep theirs: a
    // child cannot switch this server off (which would reset the model).
    ExpectUntouched(m_self);
    ExpectUntouched(m_c2);
    ExpectUntouched(m_a2);
    ExpectUntouched(m_as);
    // Four lines in all, one for each forged entry: two servers and two agents. The checks that
    // follow tie each line to its key, so one entry refused twice could not hide another that was
    // missed.
    EXPECT_EQ(4u, TracesWith(L"state ignored: it is not below the reporting server").size());
    EXPECT_EQ(1u, TracesWith(L"Server [" + m_selfKey.toString() + L"] state ignored").size());
    EXPECT_EQ(1u, TracesWith(L"Server [" + Server(L"12").toString() + L"] state ignored").size());
    EXPECT_EQ(1u, TracesWith(L"Agent [" + Agent(L"1201").toString() + L"] state ignored").size());
    EXPECT_EQ(1u, TracesWith(L"Agent [" + Agent(L"501").toString() + L"] state ignored").size());

    // The attachment is left for the schema to delete.
    std::vector<std::wstring> const files = activity.GetValue(CZemHierarchyParseActivity::m_dpTempFiles);
    // The size is asserted first because the next line reads element 0.
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(L"C:\\in\\report1.vtcfg", files[0]);
}

// The report names C1 alone, as Off. G and the agents are not in it, so their change must come
// from the sender's state being passed down its branch, and it must stop there: this server and C2
// stay On.
TEST_F(ChildState, ChildGoingOffSwitchesOffItsBranch)
{
    ChildModel child;
    child.servers = {{ChildServer(Rix::g_NullKey, Server(L"11"), false), true}};
    // Both agents are put online first. With the default session 0 the checks below would hold
    // even if nothing had been switched off.
    m_a1->SetState(OnlineState(), 1, CZemService::KeepMarker);
    m_ag->SetState(OnlineState(), 1, CZemService::KeepMarker);
    Apply(Reply(Server(L"11"), Written(child)));
    EXPECT_EQ(CHalcyra::Off, m_c1->GetState());
    EXPECT_EQ(CHalcyra::Off, m_g->GetState());
    EXPECT_EQ(0u, m_a1->GetState()->m_value.m_session);
    EXPECT_EQ(0u, m_ag->GetState()->m_value.m_session);
    EXPECT_EQ(CHalcyra::On, m_self->GetState());
    EXPECT_EQ(CHalcyra::On, m_c2->GetState());
}

TEST_F(ChildState, ForgedOrMisplacedSendersChangeNothing)
{
    // An isolated server known through federation, not below this server.
    SmartPtr<CHalcyra> const outsider = InsertServer(Rix::g_NullKey, Server(L"90"));
    // Each case sends the same full report and changes just the sender. The expected trace tells
    // the two refusals apart: a sender that may not report at all, and a permitted sender whose
    // report speaks of servers outside its branch.
    struct Case {
        char const* what;
        Rix::CObjectKey from;
        std::wstring trace;
    } const cases[] = {
        {"this server itself", m_selfKey, L"the sender is not a server below this server"},
        {"a server outside the hierarchy", Server(L"90"), L"the sender is not a server below this server"},
        {"an agent", Agent(L"1001"), L"the sender is not a server below this server"},
        // The sibling is below this server, but C1's branch is not below it.
        {"the sibling", Server(L"12"), L"not below the reporting server"},
    };
    // The cases share one model without a reset, which works because none of them may change what
    // is checked. C2 and its agent are not among the checks: in the last case C2 is itself the
    // sender, and the report has entries for both.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Apply(Reply(c.from, Written(FullReport())));
        ExpectUntouched(m_c1);
        ExpectUntouched(m_g);
        ExpectUntouched(m_a1);
        ExpectUntouched(m_ag);
        ExpectUntouched(m_self);
        ExpectUntouched(m_as);
        EXPECT_FALSE(TracesWith(c.trace).empty());
    }
    ExpectUntouched(outsider);
}

TEST_F(ChildState, ReplyMustComeFromTheServerAsked)
{
    ChildModel child;
    child.servers = {{ChildServer(Rix::g_NullKey, Server(L"11"), true), true}};
    child.agents = {ChildAgent(Server(L"11"), Agent(L"1001"))};

    // Four contexts with different outcomes: a reply from C1 to a request sent to C2, a request
    // that failed, one with neither reply nor exception, and one answered with an exception
    // message. None of them may alter the model.
    SmartPtr<Context> const askedC2(new Context(Server(L"12")));
    askedC2->SetReply(Reply(Server(L"11"), Written(child)));
    SmartPtr<Context> const failed(new Context(Server(L"11")));
    failed->SetException(
        SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(EGeneric(named_value("Text", "down")))));
    SmartPtr<Context> const pending(new Context());
    SmartPtr<Context> const exceptionReply(new Context());
    exceptionReply->SetReply(
        messaging::CreateExceptionMessage(3, EGeneric(named_value("Text", std::string("refused")))));

    CZemHierarchyParseActivity activity;
    activity.SetValue(CZemHierarchyParseActivity::m_dpResults,
                      _value_t(std::list<SmartPtr<SmartPtrObj>>{askedC2, failed, pending, exceptionReply}));
    // Four results go in and one message comes out. Results without a usable reply are dropped
    // here and do not stop the run.
    EXPECT_EQ(1u, activity.Messages(SmartPtr<Velix::CActivityExecutionContext>()).size());
    activity.Run(m_provider);
    ExpectUntouched(m_a1);
    // The trace names C2, the server the request went to, although the sender of the reply is C1.
    EXPECT_EQ(1u, TracesWith(L"the request went to [" + Server(L"12").toString() + L"]").size());
    EXPECT_EQ(1u, TracesWith(L"[VelixServer::CZemHierarchyParseActivity::Messages] ").size());

    // The same reply, from the server asked, is applied.
    SmartPtr<Context> const askedC1(new Context(Server(L"11")));
    // The document is the one refused above and just the server asked has changed. That proves the
    // first refusal came from the mismatch and not from the content.
    askedC1->SetReply(Reply(Server(L"11"), Written(child)));
    CZemHierarchyParseActivity second;
    second.SetValue(CZemHierarchyParseActivity::m_dpResults, _value_t(std::list<SmartPtr<SmartPtrObj>>{askedC1}));
    second.Run(m_provider);
    ExpectReported(m_a1);
}

TEST_F(ChildState, NothingToHandleAndUnknownSender)
{
    // Neither property is set, which is no error: the run closes and leaves no trace. An empty
    // result list behaves the same.
    CZemHierarchyParseActivity empty;
    EXPECT_EQ(Velix::CActivity::Closed, empty.Run(m_provider));
    empty.SetValue(CZemHierarchyParseActivity::m_dpResults, _value_t(std::list<SmartPtr<SmartPtrObj>>{}));
    EXPECT_EQ(Velix::CActivity::Closed, empty.Run(m_provider));
    // This has to be checked before the runs below, since some of them trace and the lines are not
    // cleared.
    EXPECT_TRUE(m_lines->Lines().empty());
    // A bound but null "Message" decides alone: "Results" is not looked at.
    SmartPtr<Context> const ignored(new Context());
    ignored->SetReply(Reply(Server(L"11"), Written(FullReport())));
    CZemHierarchyParseActivity nullMessage;
    // A null message that was set differs from one that was not set at all. Without "Message" the
    // activity reads "Results", as most tests here rely on; with a null one it finds no messages,
    // although the result list holds a good reply.
    nullMessage.SetValue(CZemHierarchyParseActivity::m_dpMessage, _value_t(SmartPtr<messaging::IMessage>()));
    nullMessage.SetValue(CZemHierarchyParseActivity::m_dpResults, _value_t(std::list<SmartPtr<SmartPtrObj>>{ignored}));
    EXPECT_TRUE(nullMessage.Messages(SmartPtr<Velix::CActivityExecutionContext>()).empty());
    EXPECT_EQ(Velix::CActivity::Closed, nullMessage.Run(m_provider));
    ExpectUntouched(m_a1);

    // An unknown sender ends the run; the second reply is not handled.
    SmartPtr<Context> const unknown(new Context());
    // No server with this key was inserted in the model. That ends the run with an exception, and
    // the good reply behind it stays unhandled, so A-1001 keeps its state although the second
    // report would have changed it.
    unknown->SetReply(Reply(Server(L"99"), Written(FullReport())));
    SmartPtr<Context> const good(new Context());
    good->SetReply(Reply(Server(L"11"), Written(FullReport())));
    CZemHierarchyParseActivity activity;
    activity.SetValue(CZemHierarchyParseActivity::m_dpResults,
                      _value_t(std::list<SmartPtr<SmartPtrObj>>{unknown, good}));
    EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
    ExpectUntouched(m_a1);
    EXPECT_EQ(1u, TracesWith(L"[VelixServer::CZemHierarchyParseActivity::Execute]  exception").size());

    // So does an attachment that is no XML document.
    Apply(Reply(Server(L"11"), L"not xml"));
    // The count is 2 because the line from the unknown sender is still in the list.
    EXPECT_EQ(2u, TracesWith(L"[VelixServer::CZemHierarchyParseActivity::Execute]  exception").size());
    EXPECT_EQ(1u, TracesWith(LoadText(VelixServer::msg::HierarchyDocumentNotValid)).size());
}

// What ended a run is kept in its "Exception", so that the instance that ran
// it is not taken for a success: a child that answered its hierarchy request
// with an exception (as one without an active crypto key does), a report that
// cannot be read, an unknown sender. A report applied, and exception replies
// among many, leave it empty.
TEST_F(ChildState, TheFailureThatEndsTheRunIsKept)
{
    // The prefix makes an exception without any text differ from no exception at all: the first
    // gives "held: " and the second an empty string. The check for failure below can therefore
    // simply ask whether the string is empty.
    auto held = [](CZemHierarchyParseActivity& activity) -> std::wstring {
        _value_t const value = activity.GetValue(CZemHierarchyParseActivity::m_dpException);
        if (!value.has_value())
            return L"";
        SmartPtr<qe::CExceptionHolder> const holder = value_cast<SmartPtr<qe::CExceptionHolder>>(value);
        return holder ? L"held: " + holder->GetException().get_value("Text").as_wstring() : L"";
    };
    // One refusal serves two rows. As the single "Message" it ends the run and is kept as the
    // exception; inside "Results" it is one answer among possibly many and the run counts as a
    // success.
    SmartPtr<messaging::IMessage> const refusal = messaging::CreateExceptionMessage(
        3, EGeneric(named_value("Text", std::string("The security domain has no active crypto key."))));
    struct Case {
        char const* name;
        SmartPtr<messaging::IMessage> message; // else "Results" holds the refusal
        bool failed;
        // Left empty where the wording does not matter. Searching for an empty string finds it at
        // position 0, so the text check then holds for whatever was kept.
        std::wstring text; // in the held exception's text
    } const cases[] = {
        {"the child's exception reply", refusal, true, L"The security domain has no active crypto key."},
        {"a report that is no document", Reply(Server(L"11"), L"not xml"), true, L""},
        {"an unknown sender", Reply(Server(L"99"), Written(FullReport())), true, L""},
        {"a report applied", Reply(Server(L"11"), Written(FullReport())), false, L""},
        {"an exception reply among the results", nullptr, false, L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CZemHierarchyParseActivity activity;
        if (c.message) {
            activity.SetValue(CZemHierarchyParseActivity::m_dpMessage, _value_t(c.message));
        } else {
            SmartPtr<Context> const answered(new Context());
            answered->SetReply(refusal);
            activity.SetValue(CZemHierarchyParseActivity::m_dpResults,
                              _value_t(std::list<SmartPtr<SmartPtrObj>>{answered}));
        }
        // Counted before the run because earlier rows have already left lines. The run must then
        // add one line if it fails and none if it succeeds.
        std::size_t const traced = TracesWith(L"[VelixServer::CZemHierarchyParseActivity::Execute]  exception").size();
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        std::wstring const failure = held(activity);
        EXPECT_EQ(c.failed, !failure.empty()) << as_string(failure, 65001);
        EXPECT_NE(std::wstring::npos, failure.find(c.text)) << as_string(failure, 65001);
        EXPECT_EQ(traced + (c.failed ? 1u : 0u),
                  TracesWith(L"[VelixServer::CZemHierarchyParseActivity::Execute]  exception").size());
    }
}

// Hand-written server elements for the steps of one server: each row is the
// reported element of G, and what G holds afterwards.
TEST_F(ChildState, ServerStepsInOrderAndTheirFailures)
{
    // The rows fix the order of the steps: state, health and its reason, SSL flag, version,
    // database state, patches. A step that fails keeps what came before it and loses what follows.
    // Without ldsSsl, for example, the reason "y" is stored, but the version stays 0 and the two
    // old patches remain. A missing Patches element is no failure: when that step is reached, the
    // list becomes empty.
    struct Case {
        char const* what;
        std::wstring element;
        CHalcyra::EServerState state;
        bool healthy;
        std::wstring reason;
        bool ssl;
        ULONG version; // 0: the default record, never reported
        // The result depends on the version. 393223 is 0x60007 and takes DBFull without a code,
        // while 393224 is 0x60008 and must name a known code, or the step fails and the state
        // stays Healthy. With no version, a reported ConnectionLost also becomes DBFull.
        CHalcyra::DbState::EHealthCode code;
        std::wstring dbReason;
        int patches; // -1: the two stored before stay
    } const cases[] = {
        {"all steps",
         LR"(<ZemObject class="Server" type="Vantorel" CSID="%G" ldsSsl="true"><State session="on" serverHealth="ok" serverHealthReason="r" dbHealth="bad" dbHealthCode="DBFull" dbHealthReason="full"/><Version version="393224" build="3"/><Patches><Patch><Version>1</Version><Build>2</Build><Description>d</Description><Severity>Normal</Severity></Patch></Patches></ZemObject>)",
         CHalcyra::On, true, L"r", true, 0x60008, CHalcyra::DbState::DBFull, L"full", 1},
        {"exact comparisons",
         LR"(<ZemObject class="Server" type="Vantorel" CSID="%G" ldsSsl="True"><State session="On" serverHealth="OK" serverHealthReason="x"/></ZemObject>)",
         CHalcyra::Off, false, L"x", false, 0, CHalcyra::DbState::Healthy, L"", 0},
        {"no ldsSsl: steps after it are lost",
         LR"(<ZemObject class="Server" type="Vantorel" CSID="%G"><State session="off" serverHealth="bad" serverHealthReason="y" dbHealth="bad" dbHealthCode="DBFull" dbHealthReason="full"/><Version version="393224" build="3"/></ZemObject>)",
         CHalcyra::Off, false, L"y", false, 0, CHalcyra::DbState::Healthy, L"", -1},
        {"6.7 sends no code: DBFull",
         LR"(<ZemObject class="Server" type="Vantorel" CSID="%G" ldsSsl="false"><State session="on" serverHealth="ok" serverHealthReason="" dbHealth="bad" dbHealthReason="old"/><Version version="393223" build="1"/></ZemObject>)",
         CHalcyra::On, true, L"", false, 0x60007, CHalcyra::DbState::DBFull, L"old", 0},
        {"6.8 without its code: patches lost",
         LR"(<ZemObject class="Server" type="Vantorel" CSID="%G" ldsSsl="false"><State session="on" serverHealth="ok" serverHealthReason="" dbHealth="bad" dbHealthReason="new"/><Version version="393224" build="1"/><Patches><Patch><Version>1</Version><Build>2</Build><Description>d</Description><Severity>Normal</Severity></Patch></Patches></ZemObject>)",
         CHalcyra::On, true, L"", false, 0x60008, CHalcyra::DbState::Healthy, L"", -1},
        {"an unreported version counts as old",
         LR"(<ZemObject class="Server" type="Vantorel" CSID="%G" ldsSsl="false"><State session="on" serverHealth="ok" serverHealthReason="" dbHealth="bad" dbHealthCode="ConnectionLost" dbHealthReason="?"/></ZemObject>)",
         CHalcyra::On, true, L"", false, 0, CHalcyra::DbState::DBFull, L"?", 0},
        {"an unknown code name",
         LR"(<ZemObject class="Server" type="Vantorel" CSID="%G" ldsSsl="false"><State session="on" serverHealth="ok" serverHealthReason="" dbHealth="bad" dbHealthCode="Gone" dbHealthReason="?"/><Version version="393224" build="1"/></ZemObject>)",
         CHalcyra::On, true, L"", false, 0x60008, CHalcyra::DbState::Healthy, L"", -1},
        {"dbHealth ok",
         LR"(<ZemObject class="Server" type="Vantorel" CSID="%G" ldsSsl="false"><State session="on" serverHealth="ok" serverHealthReason="" dbHealth="ok" dbHealthReason="fine"/></ZemObject>)",
         CHalcyra::On, true, L"", false, 0, CHalcyra::DbState::Healthy, L"fine", 0},
    };
    int row = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh grandchild per row, below C1.
        std::wstring const rid = std::to_wstring(300 + row++);
        // The eight rows use the IDs 300 to 307. Since each works on a server of its own, what one
        // row stored cannot make the next one pass.
        SmartPtr<CHalcyra> const g = InsertServer(Server(L"11"), Server(rid));
        // Off and unhealthy are the opposite of what most rows expect, so those rows prove a real
        // change. The reason starts as "as before" from InsertServer, so a row that expects an
        // empty reason proves one too.
        g->SetState(CHalcyra::Off);
        g->SetServerHealth(false);
        SmartPtr<CZemObject::CPatchesInfo> const before(new CZemObject::CPatchesInfo());
        // Two patches make the three outcomes distinct: 2 means the step was not reached, 0 that
        // the list was emptied, and 1 that it was replaced by the reported one.
        before->m_patches = {{1, 1, L"a", L"Normal"}, {2, 2, L"b", L"Normal"}};
        g->SetPatchesInfo(before);
        std::wstring element = c.element;
        // Puts the full ID of this row's server in place of the two characters %G. An element
        // needs that marker: without it find gives npos and replace throws.
        element.replace(element.find(L"%G"), 2, kMachineDomain + rid);
        std::wstring const document =
            L"<ZemConfiguration version=\"1.0\"><ZemObjects>" + element + L"</ZemObjects></ZemConfiguration>";
        Apply(Reply(Server(L"11"), document));
        EXPECT_EQ(c.state, g->GetState());
        EXPECT_EQ(c.healthy, g->IsServerHealthy());
        EXPECT_EQ(c.reason, g->GetServerHealthReason());
        EXPECT_EQ(c.ssl, g->IsLdsSsl());
        // A server without product information counts as version 0, the same as the default
        // record.
        EXPECT_EQ(c.version, g->GetProductInfo() ? g->GetProductInfo()->m_version : 0u);
        EXPECT_EQ(c.code, g->GetDbState()->GetHealthCode());
        EXPECT_EQ(c.dbReason, g->GetDbState()->GetReason());
        ASSERT_TRUE(g->GetPatchesInfo());
        EXPECT_EQ(static_cast<std::size_t>(c.patches < 0 ? 2 : c.patches), g->GetPatchesInfo()->m_patches.size());
    }
    // A server unit fails without a trace.
    EXPECT_TRUE(TracesWith(L"ApplyServersState").empty());
}

TEST_F(ChildState, AgentOfAnotherConnectionServerIsIgnored)
{
    ChildModel child;
    // G reports A-2001 as its own, but this model has it below C1: a move the
    // parent has not seen yet.
    m_ag->SetParentKey(Server(L"11"));
    child.agents = {ChildAgent(Server(L"21"), Agent(L"2001"))};
    Apply(Reply(Server(L"11"), Written(child)));
    ExpectUntouched(m_ag);
    // The exclamation mark belongs to the search. It separates this line from "state ignored: it
    // is not below the reporting server", which is the refusal for a wrong branch.
    std::vector<std::wstring> const lines = TracesWith(L"state ignored!");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(L"Agent [" + kMachineDomain + L"2001] state ignored! The current connection server [" + kMachineDomain +
                  L"11]; the connection server from the message [" + kMachineDomain + L"21]",
              lines[0]);
}

TEST_F(ChildState, BadAgentElementIsTracedAndTheNextApplied)
{
    // The first agent has a session but no lock attribute, the second has all that is needed. The
    // bad one stands first, so the second is applied only if the loop goes on after a failure.
    std::wstring const document =
        L"<ZemConfiguration><ZemObjects>"
        L"<ZemObject class=\"Service\" type=\"Vantorel\" CSID=\"" +
        kMachineDomain + L"1001\" parentId=\"" + kMachineDomain +
        L"11\"><State session=\"on\"/></ZemObject>"
        L"<ZemObject class=\"Service\" type=\"Vantorel\" CSID=\"" +
        kMachineDomain + L"2001\" parentId=\"" + kMachineDomain +
        L"21\"><State session=\"on\" lock=\"false\" functionCheck=\"true\" vantorel=\"true\" alarmFilter=\"false\" "
        L"timeMarker=\"4\"/><Statistics lastActivity=\"2024-01-02T03:04:05.000Z\" uaMarker=\"3\"/>"
        L"<SecuritySubsystemInfo/><Version build=\"1\" version=\"2\" versionFlags=\"0\" productFlags=\"0\" "
        L"productType=\"256\"/></ZemObject></ZemObjects></ZemConfiguration>";
    Apply(Reply(Server(L"11"), document));
    // One line for the one bad agent. A server element that fails leaves no such line, as
    // ServerStepsInOrderAndTheirFailures checks.
    EXPECT_EQ(1u, TracesWith(L"[VelixServer::CZemHierarchyParseActivity::ApplyServicesState]  exception").size());
    // The first failed at "lock": its state is unchanged.
    EXPECT_EQ(0u, m_a1->GetState()->m_value.m_session);
    // Session 1 stands for "on", marker 4 comes from timeMarker and the user marker 3 from the
    // Statistics element, so the second element was read through several of its parts.
    EXPECT_EQ(1u, m_ag->GetState()->m_value.m_session);
    EXPECT_EQ(4u, m_ag->GetState()->m_marker);
    EXPECT_EQ(3u, m_ag->GetUaMarker());
    // Readiness not reported is empty.
    EXPECT_EQ(L"", m_ag->GetState()->m_value.m_teReady);
}

// Reports are applied under the store's lock while other threads read the
// model under that lock and the agents' own locks.
TEST_F(ChildState, ReportsAppliedWhileOthersReadTheModel)
{
    std::wstring const text = Written(FullReport());
    std::vector<SmartPtr<messaging::IMessage>> replies;
    // The replies are all prepared here, before any thread starts, because Reply raises m_files, a
    // plain int that two threads must not change at the same time.
    for (int i = 0; i < 20; ++i)
        replies.push_back(Reply(Server(L"11"), text));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                // The store's lock is taken first and the agent's own lock inside it. Code that
                // takes both should keep this order, since two threads that take them in opposite
                // orders can block each other.
                TLock const lock(*m_rix);
                for (SmartPtr<Rix::CRixObject> const& object : m_rix->Select(Rix::MakeObjectClass(L"Service"))) {
                    SmartPtr<CZemService> const agent(object);
                    TLock const own(*agent);
                    (void)agent->GetState()->m_value.m_session;
                    (void)agent->GetProductInfo();
                }
                (void)m_c1->GetState();
                ++reads;
            }
        });
    std::vector<std::thread> writers;
    // The first writer takes replies 0, 2 up to 18 and the second 1, 3 up to 19, so no message is
    // handled twice. The number w is captured by value because the loop goes on changing it while
    // the threads start.
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = w; i < 20; i += 2)
                Apply(replies[static_cast<std::size_t>(i)]);
        });
    // The writers are joined before the flag is set, so the readers keep reading for as long as
    // reports are applied. Joining is also required: destroying a thread that is still joinable
    // ends the program.
    for (auto& t : writers)
        t.join();
    done = true;
    for (auto& t : readers)
        t.join();
    // All twenty replies carry the same text, so the final state does not depend on which writer
    // came last.
    ExpectReported(m_a1);
    ExpectReported(m_c1);
    ExpectUntouched(m_self);
    ExpectUntouched(m_a2);
}

// Security domains' trust modes, with this server's own domain as a
// private slapd gives it.
class ChildDomains : public ChildState {
protected:
    // The host and port form the pair that SetUp enters in the endpoint map and also hands to the
    // directory service. They must agree, or the service would not be led to the private slapd.
    static constexpr wchar_t kHost[] = L"dirsrv.childstate.test";
    static constexpr std::uint32_t kLocalPort = 389;
    // The same ID is used in the seed data, in the service's partition name and for a domain in
    // the model. That match is what makes this domain the server's own, whose mode a child may not
    // change.
    static inline std::wstring const kOwn = L"d0000000-0000-4000-8000-0000000000e1";

    // Runs once for all tests of this class, so they share one slapd and its data. What belongs to
    // a single test is set up in SetUp.
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/merchild.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", yarrick_test::Guid(1)}, {"dc=alpha,dc=test", yarrick_test::Guid(2)}};
        d.securityDomains = {{kOwn, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"dc1.alpha.test", L"",
                              L"{7e000000-0000-4000-8000-0000000000e2}", 1}};
        std::string const base = s_folder + "/child";
        // Each stream is a temporary that is closed at the end of its statement, so the three
        // files are complete on disk before slapd is started with them below.
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                               {"config", base + "-config.ldif"},
                                                               {"federation", base + "-federation.ldif"}});
    }

    // Undoes the set-up in reverse: the slapd object goes first, then the folder with its files,
    // and the machine root last.
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(s_folder), status);
        delete s_root;
        s_root = nullptr;
    }

    void SetUp() override
    {
        // The base comes first because it fills the locator and the model to which the rest of
        // this method adds.
        ChildState::SetUp();
        // The endpoint map lives below the machine root, which is the test's own.
        std::string const ldapi = s_server->Ldapi();
        // Leads this host and port to slapd's local socket, so the made-up host name does not have
        // to resolve. It is entered before the service that uses the pair is created.
        Yarrick2::SetEndpoint(kHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
        m_locator->Add(typeid(VelixServer::IYarrickService),
                       SmartPtr<qe::IService>(new VelixServer::CYarrickServiceCore(
                           SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kHost, 3890, 636,
                           kLocalPort, 0, L"DC={" + kOwn + L"},DC=Vantorel-GC")));
        // All five domains start as allowUserSync, so a later "disabled" can come only from a
        // report, and an unchanged mode is easy to recognise.
        for (std::wstring const& id : {kOwn, Id(1), Id(2), Id(3), Id(4)}) {
            SmartPtr<VelixServer::CSecurityDomain> const domain(new VelixServer::CSecurityDomain(
                Rix::g_NullKey, Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", id)));
            domain->SetWindowsTrustMode(VelixServer::CSecurityDomain::CWindowsTrustMode(L"allowUserSync"));
            SmartPtr<Rix::CRixObject> node(domain);
            m_rix->Insert(node);
        }
    }

    // The number fills the last digit of the ID, so it must be from 0 to 9 to keep the length
    // right; Id(3) ends in 0003.
    static std::wstring Id(int n) { return L"d0000000-0000-4000-8000-00000000000" + std::to_wstring(n); }

    // Selects the domain from the store by its key instead of keeping a pointer from SetUp, so the
    // test reads what the model holds after the run.
    std::wstring Mode(std::wstring const& id)
    {
        return SmartPtr<VelixServer::CSecurityDomain>(
                   m_rix->Select(Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", id)))
            ->GetWindowsTrustMode()
            .GetName();
    }

    // The object list is empty, so such a report says nothing about servers or agents and its
    // effect is limited to the domains. The text is inserted as it is, so callers must pass
    // well-formed elements.
    static std::wstring Report(std::wstring const& domains)
    {
        return L"<ZemConfiguration version=\"1.0\"><ZemObjects/><SecurityDomains>" + domains +
               L"</SecurityDomains></ZemConfiguration>";
    }

    static platform::ScopedMachineRoot* s_root;
    static yarrick_test::SlapdServer* s_server;
    static std::string s_folder;
};

// Static members that are not inline need a definition outside the class. The pointers stay null
// until SetUpTestSuite fills them.
platform::ScopedMachineRoot* ChildDomains::s_root = nullptr;
yarrick_test::SlapdServer* ChildDomains::s_server = nullptr;
std::string ChildDomains::s_folder;

TEST_F(ChildDomains, TrustModesAndTheOwnDomain)
{
    // The own domain stands first, so the change to the domain after it also shows that skipping
    // the own one does not end the run.
    Apply(Reply(Server(L"11"), Report(L"<SecurityDomain id=\"" + kOwn +
                                      L"\" windowsTrustMode=\"disabled\"/>"
                                      L"<SecurityDomain id=\"" +
                                      Id(1) +
                                      L"\" windowsTrustMode=\"disabled\"/>"
                                      L"<SecurityDomain id=\"" +
                                      Id(2) +
                                      L"\" windowsTrustMode=\"unknown\"/>"
                                      L"<SecurityDomain id=\"" +
                                      Id(3) + L"\"/>")));
    // The own domain is this server's to keep; "unknown" and no mode change nothing.
    EXPECT_EQ(L"allowUserSync", Mode(kOwn));
    // This is the one change expected, and it proves that the report was read and applied at all.
    // Without it the unchanged modes around it would say little.
    EXPECT_EQ(L"disabled", Mode(Id(1)));
    EXPECT_EQ(L"allowUserSync", Mode(Id(2)));
    EXPECT_EQ(L"allowUserSync", Mode(Id(3)));
    // None of the four elements may raise an exception, not even the unknown mode or the missing
    // attribute. A line found here is printed in full to show which step failed.
    for (auto const& line : TracesWith(L"exception"))
        ADD_FAILURE() << as_string(line, 0);
}

TEST_F(ChildDomains, UnknownModeNameEndsTheRun)
{
    SmartPtr<Context> const first(new Context());
    // "Disabled" with a capital letter is not a known mode, since names are compared exactly. It
    // stands before a valid element in the same document, so the unchanged Id(2) shows that the
    // domains after the bad name are skipped.
    first->SetReply(Reply(Server(L"11"), Report(L"<SecurityDomain id=\"" + Id(1) +
                                                L"\" windowsTrustMode=\"Disabled\"/>"
                                                L"<SecurityDomain id=\"" +
                                                Id(2) + L"\" windowsTrustMode=\"disabled\"/>")));
    SmartPtr<Context> const second(new Context());
    // A valid report for another domain, handed over behind the bad one. Id(4) keeps its mode
    // because the failure ends the whole run and not just the first reply.
    second->SetReply(
        Reply(Server(L"11"), Report(L"<SecurityDomain id=\"" + Id(4) + L"\" windowsTrustMode=\"disabled\"/>")));
    CZemHierarchyParseActivity activity;
    activity.SetValue(CZemHierarchyParseActivity::m_dpResults,
                      _value_t(std::list<SmartPtr<SmartPtrObj>>{first, second}));
    activity.Run(m_provider);
    EXPECT_EQ(L"allowUserSync", Mode(Id(1)));
    EXPECT_EQ(L"allowUserSync", Mode(Id(2)));
    EXPECT_EQ(L"allowUserSync", Mode(Id(4)));
    EXPECT_EQ(1u, TracesWith(L"[VelixServer::CZemHierarchyParseActivity::Execute]  exception").size());
    // It was the mode's name, not the directory, that ended it.
    EXPECT_TRUE(TracesWith(L"LDAP").empty());
}

} // namespace
