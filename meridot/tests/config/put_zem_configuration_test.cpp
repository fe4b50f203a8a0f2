// The intake of state reports: who may report what (an agent for itself, a
// server below this one for what lies below it), what each kind of report
// merges into the model, which markers the copies for the consoles and the
// parent carry, and what reaches the client database. The model, the
// messages, the files and the markers are real; the client database is a
// recorder of the calls that reach it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/put_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "message_helpers.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/policy_manager.h"
#include "rixserver/zem_service.h"
#include "saffen/client_info_service.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"
#include "text_helpers.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CPutZemConfigurationActivity;
using VelixServer::CZemObject;
using VelixServer::CZemService;

// The prefix shared by the ids of the servers and agents here. InsertAgent cuts it off by length
// to form a host name, so an agent id that did not start with it would give a wrong name.
std::wstring const kIntakeDomain = L"S-1-5-21-31-32-33-";

// Server and agent keys differ in their class alone. The tests keep their numbers apart as well,
// so an id seen in a failure text names one object.
Rix::CObjectKey IntakeServer(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Server", L"Vantorel", kIntakeDomain + rid);
}
Rix::CObjectKey IntakeAgent(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Service", L"Vantorel", kIntakeDomain + rid);
}

// What reaches the client database, in order.
class CClients : public VelixServer::IClientInfoService,
                 public VelixServer::IClientSecurityWriter,
                 public VelixServer::IClientPolicyManager {
public:
    std::vector<std::wstring> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    // Forgets the recorded calls but not what Hold() put in, so a test can set up the database's
    // contents once and still compare the calls of each row separately.
    void Clear()
    {
        std::lock_guard lock(m_lock);
        m_calls.clear();
    }
    // What the database holds for a policy type before the report.
    void Hold(std::wstring const& type, std::wstring const& text) { m_held[type] = text; }

    TClients GetClients(std::wstring const&, std::wstring const&) override { return {}; }
    void RemoveClient(CClientId const&) override { Add(L"RemoveClient"); }
    void RemoveClients(std::vector<CClientId> const&) override { Add(L"RemoveClients"); }
    // Records the id and the build alone; the other product numbers are compared in the tests of
    // the section readers.
    void SetProductInfo(CClientId const& client, CProductInfo const& p) override
    {
        Add(L"product " + client.id + L" " + std::to_wstring(p.build));
    }
    void SetLastActivity(CClientId const&, _time_t) override { Add(L"SetLastActivity"); }
    void SetPatches(CClientId const& client, std::wstring const&) override { Add(L"patches " + client.id); }
    SmartPtr<VelixServer::IClientSecurityWriter> GetSecurityWriter(CClientId const& client) override
    {
        Add(L"writer " + client.id);
        return SmartPtr<VelixServer::IClientSecurityWriter>(this);
    }
    // Clears the changed flag whenever a policy manager is asked for, so a Save in one run cannot
    // be caused by a policy set in an earlier one.
    SmartPtr<VelixServer::IClientPolicyManager> GetPolicyManager(CClientId const& client) override
    {
        Add(L"policies " + client.id);
        m_changed = false;
        return SmartPtr<VelixServer::IClientPolicyManager>(this);
    }

    void RemoveItem(std::wstring const& name) override { Add(L"RemoveItem " + name); }
    void RemoveState(std::wstring const&, std::wstring const&) override { Add(L"RemoveState"); }
    void RemoveConfiguration(std::wstring const&, std::wstring const&) override { Add(L"RemoveConfiguration"); }
    void SetSubsystem(std::wstring const& name, std::wstring const&) override { Add(L"SetSubsystem " + name); }
    void SetComponent(std::wstring const& name, std::wstring const&, std::wstring const&) override
    {
        Add(L"SetComponent " + name);
    }
    void SetState(std::wstring const&, std::wstring const&, std::wstring const&) override { Add(L"SetState"); }
    void SetConfiguration(std::wstring const&, std::wstring const&, std::wstring const&) override
    {
        Add(L"SetConfiguration");
    }
    void Rollback() override { Add(L"Rollback"); }
    void Commit() override { Add(L"Commit"); }

    // An unknown type reads as empty text. The call leaves no entry, so a test sees what was
    // written but not how often the database was read.
    std::wstring GetPolicy(std::wstring const& type) override
    {
        auto const held = m_held.find(type);
        return held == m_held.end() ? std::wstring() : held->second;
    }
    // Records the text and sets the flag, but does not put the text into m_held. Later reads still
    // see what Hold() stored, so successive rows compare against the same database contents.
    void SetPolicy(std::wstring const& type, std::wstring const& text) override
    {
        Add(L"SetPolicy " + type + L" " + text);
        m_changed = true;
    }
    // True once SetPolicy was called since the manager was handed out. The direct report sets one
    // policy and is then expected to end in "Save".
    bool IsChanged() override { return m_changed; }
    void Save() override { Add(L"Save"); }

private:
    void Add(std::wstring call)
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back(std::move(call));
    }
    std::mutex m_lock;
    std::vector<std::wstring> m_calls;
    // Filled by the tests through Hold() before a run and read by GetPolicy() during it, without
    // the lock that guards m_calls.
    std::map<std::wstring, std::wstring> m_held;
    bool m_changed = false;
};

// The outcome of one run: the held failure's text and both messages.
struct RunOutcome {
    std::wstring failure; // "" when the run succeeded
    // Both stay null when the run failed, which the tests read as "no copy was made".
    SmartPtr<messaging::IMessage> tamsel, parent;
};

// The attribute of the first element the path selects in the body; "-" when
// there is no such element, "" when it lacks the attribute.
std::wstring BodyAttribute(SmartPtr<messaging::IMessage> const& message, std::wstring const& path,
                           wchar_t const* name)
{
    xml::pdocument document;
    // A body that does not parse gives a text no attribute here has, so the comparison fails with
    // a readable value instead of stopping inside the helper.
    if (!document.put_xml_text(message->GetBody()))
        return L"not xml";
    xml::pnode const element = document >> xml::node(_bstr_t(path.c_str()));
    if (!element.valid())
        return L"-";
    xml::pnode const attribute = element >> xml::attribute(name);
    return attribute.valid() ? attribute.get_text().wstr() : L"";
}

// The path to the reporting object in an agent's report. Tests append a section name such as
// "/State" to it to reach that section in a copy.
std::wstring const kObject = L"/PutZemConfiguration/ZemConfiguration/ZemObjects/ZemObject";

// Wraps the sections in one object without a CSID, so the agent is identified by the message's
// "Source" and not by the body. Extra attributes must begin with a space, since they follow the
// type directly.
std::wstring Report(std::wstring const& parts, std::wstring const& attributes = L"")
{
    return L"<PutZemConfiguration><ZemConfiguration><ZemObjects><ZemObject class=\"Service\" type=\"Vantorel\"" +
           attributes + L">" + parts + L"</ZemObject></ZemObjects></ZemConfiguration></PutZemConfiguration>";
}

// An empty marker leaves the attribute out, while "0" writes timeMarker="0". The two are different
// cases for the intake: a missing marker makes it assign the next one, a 0 is stored as 0.
std::wstring StateXml(std::wstring const& session, std::wstring const& marker = L"")
{
    return L"<State session=\"" + session +
           L"\" lock=\"false\" functionCheck=\"true\" vantorel=\"true\" alarmFilter=\"false\"" +
           (marker.empty() ? L"" : L" timeMarker=\"" + marker + L"\"") + L"/>";
}

// This server P with two child servers C1 and C2 and a grandchild G below
// C1, each with an agent, and an agent of P's own.
class Intake : public ::testing::Test {
protected:
    // The services are registered before the server's own key is asked for, because the helper
    // works through m_provider. Parents are inserted before their children, from this server down
    // to the grandchild and then the agents.
    void SetUp() override
    {
        RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_manager = network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), L"",
                                                        network::CCommunicationTimeout());
        m_locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                         SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        // Wraps the same m_rix the fixture inserts into, so the activity finds these servers and
        // agents, and the tests see its changes through their own pointers.
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_serverInfo));
        m_locator->Add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(m_clients));
        m_locator->Add(typeid(network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(network::CreateCommunicationManagerService(m_manager)));
        // Taken from the helper and not written out, so the fixture's root has the key the
        // activity is to recognise as this server.
        m_selfKey = CActivityHelper::GetSelfServerKey(m_provider);
        // The null key as parent makes this server the root of the model; the others hang below it
        // directly or through C1.
        m_self = InsertServer(Rix::g_NullKey, m_selfKey);
        m_c1 = InsertServer(m_selfKey, IntakeServer(L"11"));
        m_c2 = InsertServer(m_selfKey, IntakeServer(L"12"));
        m_g = InsertServer(IntakeServer(L"11"), IntakeServer(L"21"));
        m_own = InsertAgent(m_selfKey, IntakeAgent(L"501"));
        m_a1 = InsertAgent(IntakeServer(L"11"), IntakeAgent(L"1001"));
        m_ag = InsertAgent(IntakeServer(L"21"), IntakeAgent(L"2001"));
        m_a2 = InsertAgent(IntakeServer(L"12"), IntakeAgent(L"1201"));
        // File() writes here. An output stream creates a file but not its directory, so the
        // directory must exist first.
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\in"));
    }
    void TearDown() override { m_manager->Dispose(); }

    // The temporary directory starts at a known value that no report uses, so the server report
    // test can tell a server that was changed from one that was left alone.
    SmartPtr<CHalcyra> InsertServer(Rix::CObjectKey const& parent, Rix::CObjectKey const& key)
    {
        SmartPtr<CHalcyra> const server(new CHalcyra(parent, key));
        server->SetTempDirectory(L"C:\\before\\", false);
        SmartPtr<Rix::CRixObject> node(server);
        m_rix->Insert(node);
        return server;
    }
    SmartPtr<CZemService> InsertAgent(Rix::CObjectKey const& parent, Rix::CObjectKey const& key)
    {
        SmartPtr<CZemService> const agent(new CZemService(parent, key, false));
        // For the id ending in 501 this gives "pc501.alpha.test", the form with the domain behind
        // the name that the model keeps.
        agent->SetHostName(L"pc" + key.GetInstanceID().substr(kIntakeDomain.size()) + L".alpha.test");
        agent->SetSecurityDomainId(L"model-domain");
        // The version the reports below name: the directory store hears of no change.
        agent->SetMajorVersion(8);
        agent->SetMinorVersion(3);
        SmartPtr<Rix::CRixObject> node(agent);
        m_rix->Insert(node);
        return agent;
    }

    // A file below the machine root; its Windows path.
    std::wstring File(std::wstring const& text)
    {
        std::wstring const path = L"C:\\in\\file" + std::to_wstring(++m_files) + L".xml";
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the path can be opened as soon as it is returned. The counter gives a new file for each
        // call, which matters because the intake changes policy files in place.
        std::ofstream(platform::HostPathFromWindows(path), std::ios::binary) << as_string(text);
        return path;
    }
    // Reads the bytes back unchanged, so a test can show that a file was not touched.
    static std::string Content(std::wstring const& path)
    {
        std::ifstream in(platform::HostPathFromWindows(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A report as it arrives: from the sender's address, about the source.
    SmartPtr<messaging::IMessage> Message(Rix::CObjectKey const& from, std::wstring const& sourceClass,
                                          std::wstring const& sourceId, std::wstring const& body,
                                          std::vector<std::pair<std::wstring, std::wstring>> const& files = {})
    {
        // The sender and the source are set apart: the sender is who delivered the report, the
        // source whom it is about. Most of the refusals below come from combinations of the two
        // that do not belong together.
        Request request;
        request.action = L"PutZemConfiguration";
        request.fromClass = Rix::GetClassValue(from);
        request.fromType = from.GetObjectType().GetTypeValue();
        request.fromId = from.GetInstanceID();
        request.sourceClass = sourceClass;
        request.sourceType = L"Vantorel";
        request.sourceId = sourceId;
        request.body = body;
        SmartPtr<messaging::IMessage> const message = Compose(request);
        for (auto const& [name, path] : files)
            message->GetAttachments().Add(name,
                                          SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path)));
        return message;
    }
    // The simplest permitted case: the agent is both the sender and the source.
    SmartPtr<messaging::IMessage> FromAgent(SmartPtr<CZemService> const& agent, std::wstring const& body,
                                            std::vector<std::pair<std::wstring, std::wstring>> const& files = {})
    {
        return Message(agent->GetKey(), L"Service", agent->GetKey().GetInstanceID(), body, files);
    }

    // Runs a new activity on one message and gathers its three results. The run must close
    // normally even when the report is refused, because failures are kept in the exception
    // property and not thrown.
    RunOutcome Run(SmartPtr<messaging::IMessage> const& message)
    {
        CPutZemConfigurationActivity activity;
        activity.SetValue(CPutZemConfigurationActivity::m_dpMessage, _value_t(message));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        RunOutcome outcome;
        _value_t const held = activity.GetValue(CPutZemConfigurationActivity::m_dpException);
        if (held.has_value()) {
            auto const holder = value_cast<SmartPtr<qe::CExceptionHolder>>(held);
            if (holder) {
                EGeneric const& e = holder->GetException();
                // Failures carry their text under different names, so the first of these that is
                // present and not empty is taken, in this order.
                for (char const* name : {"Description", "InvalidOperationName", "Text"}) {
                    _value_t const text = e.get_value(name);
                    if (text.has_value() && !text.as_wstring().empty()) {
                        outcome.failure = text.as_wstring();
                        break;
                    }
                }
                if (outcome.failure.empty())
                    outcome.failure = L"(a failure without text)";
            }
        }
        outcome.tamsel = MessageIn(activity.GetValue(CPutZemConfigurationActivity::m_dpTamselMessage));
        outcome.parent = MessageIn(activity.GetValue(CPutZemConfigurationActivity::m_dpParentServerMessage));
        return outcome;
    }

    // The expected refusal names the object first and the sender second, each as its class and id,
    // such as "Service" followed by the agent's id. The type is not part of it.
    std::wstring Refusal(Rix::CObjectKey const& object, Rix::CObjectKey const& sender)
    {
        auto const named = [](Rix::CObjectKey const& key) { return Rix::GetClassValue(key) + L" " + key.GetInstanceID(); };
        return FormatMessageString(LoadText(VelixServer::msg::ReportNotTheSenders), named(object), named(sender));
    }

    // Stands first so that it is built before the other members and destroyed after them; what
    // they do with files falls within its lifetime.
    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CTraceLines> m_lines{new CTraceLines};
    SmartPtr<CServerInfoFake> m_serverInfo{new CServerInfoFake};
    SmartPtr<CClients> m_clients{new CClients};
    SmartPtr<network::ICommunicationManager> m_manager;
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    // A placeholder until SetUp asks for the real key, which needs the services registered there.
    Rix::CObjectKey m_selfKey = Rix::g_NullKey;
    SmartPtr<CHalcyra> m_self, m_c1, m_c2, m_g;
    SmartPtr<CZemService> m_own, m_a1, m_ag, m_a2;
    int m_files = 0;
};

// An agent's report comes from the agent itself, or is relayed by a server
// below this one that the agent lies below. Anything else is refused before
// anything is merged; an agent the model does not know joins the ghost set
// only when its report came one of those ways.
TEST_F(Intake, AnAgentReportComesFromTheAgentOrFromAServerAboveIt)
{
    Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselMonitoring", L"{C0C0C0C0-0000-4000-8000-1}");
    // An id that no agent in the model has. The rows with a null agent report on it.
    std::wstring const unknown = kIntakeDomain + L"9999";
    struct Case {
        char const* what;
        Rix::CObjectKey from;
        std::wstring source;
        SmartPtr<CZemService> agent; // the agent reported on, null for the unknown one
        // True where the report must reach the model and both copies must be made. Where it is
        // false, the run must fail and leave the agent as it was.
        bool merged;
        bool ghost;
        // Depends on where the agent hangs and not on who delivered the report: a child's agent
        // that reports for itself still counts as relayed, and its product record stays out of the
        // client database.
        bool relayed;
    } const cases[] = {
        {"this server's agent, from itself", m_own->GetKey(), m_own->GetKey().GetInstanceID(), m_own, true, false,
         false},
        {"a child's agent, relayed by the child", IntakeServer(L"11"), m_a1->GetKey().GetInstanceID(), m_a1, true,
         false, true},
        {"a grandchild's agent, relayed by the child", IntakeServer(L"11"), m_ag->GetKey().GetInstanceID(), m_ag, true,
         false, true},
        {"a child's agent, from itself", m_a1->GetKey(), m_a1->GetKey().GetInstanceID(), m_a1, true, false, true},
        {"another branch's agent, relayed by the child", IntakeServer(L"11"), m_a2->GetKey().GetInstanceID(), m_a2,
         false, false, false},
        {"this server's agent, relayed by a child", IntakeServer(L"11"), m_own->GetKey().GetInstanceID(), m_own, false,
         false, false},
        {"an agent speaking for another", m_own->GetKey(), m_a1->GetKey().GetInstanceID(), m_a1, false, false, false},
        {"a console speaking for an agent", console, m_own->GetKey().GetInstanceID(), m_own, false, false, false},
        {"this server speaking for its agent", m_selfKey, m_own->GetKey().GetInstanceID(), m_own, false, false, false},
        {"an unknown agent, from itself", IntakeAgent(L"9999"), unknown, {}, false, true, false},
        {"an unknown agent, relayed by a child", IntakeServer(L"11"), unknown, {}, false, true, false},
        {"an unknown agent, from another agent", m_own->GetKey(), unknown, {}, false, false, false},
        {"an unknown agent, from a console", console, unknown, {}, false, false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The ghost set and the recorded calls outlast a run, so both are emptied to let each row
        // be judged alone. The agents are not reset, which is why the marker is read before the
        // run.
        m_self->ClearGhostServices();
        m_clients->Clear();
        SmartPtr<CZemService> const agent = c.agent;
        // An agent that has not reported yet has no state, which counts as marker 0. The child's
        // agent is merged in two rows, going from 0 to 1 and then from 1 to 2.
        ULONG const before = agent && agent->GetState() ? agent->GetState()->m_marker : 0;
        RunOutcome const outcome = Run(Message(c.from, L"Service", c.source,
                                            Report(StateXml(L"on") + L"<Version build=\"1\" version=\"524291\" "
                                                                  L"versionFlags=\"0\" productFlags=\"0\" "
                                                                  L"productType=\"256\"/>")));
        // Checked for each row, so a report on a known agent must not turn the unknown one into a
        // ghost either.
        EXPECT_EQ(c.ghost, m_self->IsGhostService(unknown));
        if (c.merged) {
            EXPECT_EQ(L"", outcome.failure);
            ASSERT_TRUE(outcome.tamsel);
            ASSERT_TRUE(outcome.parent);
            EXPECT_EQ(1u, agent->GetState()->m_value.m_session);
            // The report has no marker, so the model assigns the next one, for relayed agents too.
            EXPECT_EQ(before + 1, agent->GetState()->m_marker);
            // The client database follows only what this server serves itself.
            EXPECT_EQ(c.relayed ? std::vector<std::wstring>{}
                                : std::vector<std::wstring>{L"product " + agent->GetKey().GetInstanceID() + L" 1"},
                      m_clients->Calls());
            continue;
        }
        EXPECT_FALSE(outcome.tamsel);
        EXPECT_FALSE(outcome.parent);
        EXPECT_TRUE(m_clients->Calls().empty());
        if (agent) {
            // The refusal comes before any merging: besides the text, the marker must be exactly
            // what it was before the run.
            EXPECT_EQ(Refusal(agent->GetKey(), c.from), outcome.failure);
            EXPECT_EQ(before, agent->GetState() ? agent->GetState()->m_marker : 0);
        } else if (c.ghost) {
            // Joining the ghost set does not make the report succeed. The run still fails, with a
            // text that names the unknown id, and no copies go out.
            EXPECT_EQ(FormatMessageString(LoadText(VelixServer::msg::ReportingAgentUnknown), unknown),
                      outcome.failure);
        } else {
            // A sender with no right to report gets the same refusal for an unknown agent as for a
            // known one.
            EXPECT_EQ(Refusal(IntakeAgent(L"9999"), c.from), outcome.failure);
        }
    }
}

// What the run refuses before it looks at any agent, and how: every failure
// is held, nothing is merged, neither copy is made.
TEST_F(Intake, MalformedReportsAreHeldAsFailures)
{
    // Each message has the agent as its sender, so the sender is not what makes the row fail; the
    // source class or the body is.
    struct Case {
        char const* what;
        SmartPtr<messaging::IMessage> message;
        std::wstring failure;
    } const cases[] = {
        {"a source class in another letter case", Message(m_own->GetKey(), L"service", m_own->GetKey().GetInstanceID(),
                                                          Report(StateXml(L"on"))),
         LoadText(VelixServer::msg::ReportSourceClassUnknown)},
        {"a console as the source", Message(m_own->GetKey(), L"Console", m_own->GetKey().GetInstanceID(),
                                            Report(StateXml(L"on"))),
         LoadText(VelixServer::msg::ReportSourceClassUnknown)},
        {"a body that is not XML", FromAgent(m_own, L"<PutZemConfiguration>"), L"xml::pdocument doc()"},
        {"no ZemObject", FromAgent(m_own, L"<PutZemConfiguration><ZemConfiguration/></PutZemConfiguration>"),
         FormatMessageString(LoadText(VelixServer::msg::ConfirmedNodeMissing), L"ZemObject")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        RunOutcome const outcome = Run(c.message);
        EXPECT_EQ(c.failure, outcome.failure);
        EXPECT_FALSE(outcome.tamsel);
        EXPECT_FALSE(outcome.parent);
        // The agent either has no state yet or its session is still 0. The first operand keeps a
        // missing state from being dereferenced.
        EXPECT_FALSE(m_own->GetState() && m_own->GetState()->m_value.m_session);
    }
    // Without "Source" the header collection's own error is held.
    Request request;
    request.action = L"PutZemConfiguration";
    // Neither class nor type of the sender is set, and no source field at all.
    request.fromId = m_own->GetKey().GetInstanceID();
    request.body = Report(StateXml(L"on"));
    RunOutcome const outcome = Run(Compose(request));
    // The text belongs to the header collection, so the test requires only that there is one.
    EXPECT_NE(L"", outcome.failure);
    EXPECT_FALSE(outcome.tamsel);
    std::size_t traced = 0;
    // Finding the prefix with a search limited to position 0 means the line starts with it. The
    // four rows and the message without "Source" make five such lines.
    for (auto const& [category, line] : m_lines->Lines())
        traced += line.rfind(L"[VelixServer::CPutZemConfigurationActivity::Execute] ", 0) == 0;
    EXPECT_EQ(std::size(cases) + 1, traced) << "each failure traced once";
}

// A direct part takes the next marker and carries it in the copy; a relayed
// part is taken only when its marker is newer (or 0) and keeps the marker it
// came with.
TEST_F(Intake, MarkersClimbWithTheReport)
{
    // The rows build on one another. The own agent goes 1, 2 and then 9, because a direct report
    // may bring a marker of its own. The child's agent takes 7, refuses 5, takes 9 and finally
    // takes 0, which is accepted although it is lower.
    struct Case {
        char const* what;
        SmartPtr<CZemService> agent;
        std::wstring marker; // the reported one, "" for none
        std::wstring session;
        ULONG storedMarker;
        ULONG storedSession;
        // What the copies must show is the marker of the report, not that of the model. In the row
        // with the older relayed part the model stays at 7 while the copies say 5.
        std::wstring copied;
    } const cases[] = {
        {"a direct part", m_own, L"", L"on", 1, 1, L"1"},
        {"another direct part", m_own, L"", L"off", 2, 0, L"2"},
        {"a direct part with a marker of its own", m_own, L"9", L"on", 9, 1, L"9"},
        {"a relayed part", m_a1, L"7", L"on", 7, 1, L"7"},
        {"an older relayed part", m_a1, L"5", L"off", 7, 1, L"5"},
        {"a newer relayed part", m_a1, L"9", L"off", 9, 0, L"9"},
        {"a relayed part marked 0", m_a1, L"0", L"on", 0, 1, L"0"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The child's agent is reported on by its server, the own agent by itself, so the agent
        // chosen in the row decides which marker rule applies.
        Rix::CObjectKey const from = c.agent == m_own ? m_own->GetKey() : IntakeServer(L"11");
        RunOutcome const outcome = Run(Message(
            from, L"Service", c.agent->GetKey().GetInstanceID(),
            Report(StateXml(c.session, c.marker) + L"<HWChangeConfiguration value=\"x\"/><UserSessions/>")));
        ASSERT_EQ(L"", outcome.failure);
        EXPECT_EQ(c.storedMarker, c.agent->GetState()->m_marker);
        EXPECT_EQ(c.storedSession, c.agent->GetState()->m_value.m_session);
        ASSERT_TRUE(outcome.tamsel);
        EXPECT_EQ(c.copied, BodyAttribute(outcome.tamsel, kObject + L"/State", L"timeMarker"));
        EXPECT_EQ(c.copied, BodyAttribute(outcome.parent, kObject + L"/State", L"timeMarker"));
        // Parts without a marker of their own carry this server's.
        EXPECT_EQ(std::to_wstring(c.agent->GetHWConfigurationChange()->m_marker),
                  BodyAttribute(outcome.tamsel, kObject + L"/HWChangeConfiguration", L"timeMarker"));
        EXPECT_EQ(std::to_wstring(c.agent->GetUserSessions()->m_marker),
                  BodyAttribute(outcome.tamsel, kObject + L"/UserSessions", L"timeMarker"));
        EXPECT_EQ(L"PutZemConfiguration", Action(outcome.tamsel));
        EXPECT_EQ(L"PutZemConfiguration", Action(outcome.parent));
        // The parent hears who the report is about, nothing of how it came.
        EXPECT_EQ((std::vector<std::wstring>{L"vq:Action", L"Source"}), HeaderNames(outcome.parent));
    }
}

// Only the first "ZemObject" is the reporting agent.
TEST_F(Intake, OnlyTheFirstObjectOfAnAgentReportIsMerged)
{
    // Both objects would be valid reports by themselves. The hardware change stands in the second
    // one alone, so its value in the model would show that the second object was merged.
    std::wstring const body =
        L"<PutZemConfiguration><ZemConfiguration><ZemObjects><ZemObject>" + StateXml(L"on") +
        L"</ZemObject><ZemObject>" + StateXml(L"on") +
        L"<HWChangeConfiguration value=\"second\"/></ZemObject></ZemObjects></ZemConfiguration></PutZemConfiguration>";
    RunOutcome const outcome = Run(FromAgent(m_own, body));
    ASSERT_EQ(L"", outcome.failure);
    EXPECT_EQ(1u, m_own->GetState()->m_value.m_session);
    EXPECT_FALSE(m_own->GetHWConfigurationChange() && m_own->GetHWConfigurationChange()->m_value == L"second");
}

// Every part of an agent's own report, and what reaches the client database
// with it; the same report relayed keeps the database and the policies out.
TEST_F(Intake, ADirectReportReachesTheClientDatabaseARelayedOneDoesNot)
{
    // The agent's model holds the first policy already: the database is not
    // told of it again.
    m_own->GetPolicyManager()->SetPolicy(L"Basic", L"<Policies type=\"Basic\"><Same/></Policies>", 1,
                                         CZemService::KeepMarker);
    // The first policy has the text the model already holds and no marker. The second is new to
    // the agent and brings marker 4.
    std::wstring const policies = File(L"<ZemConfiguration><Policies type=\"Basic\"><Same/></Policies>"
                                       L"<Policies type=\"Dacs\" timeMarker=\"4\"><Rule/></Policies></ZemConfiguration>");
    // The sections stand side by side in one object. The policy section holds just a reference,
    // and its text "pol" is the name of the attachment with the policies.
    std::wstring const parts =
        StateXml(L"on") +
        L"<Statistics lastActivity=\"2026-01-02T03:04:05.000Z\" uaMarker=\"3\"><UACounts><Count threatLevel=\"1\">2"
        L"</Count></UACounts></Statistics>"
        L"<UserSessions><UserSession type=\"interactive\" userName=\"u\" userSID=\"S-1-9\" id=\"1\"/></UserSessions>"
        L"<SecuritySubsystemInfo><SecuritySubsystem name=\"AV\"/></SecuritySubsystemInfo>"
        L"<Version build=\"4\" version=\"524291\" versionFlags=\"0\" productFlags=\"0\" productType=\"256\"/>"
        L"<Patches><Patch><Version>1</Version><Build>2</Build><Description>fix</Description></Patch></Patches>"
        L"<Policies><Reference type=\"Basic\">pol</Reference></Policies>"
        L"<HWChangeConfiguration value=\"disk\"/>"
        L"<TraceSettings rebootRequired=\"true\"><Common traceDir=\"C:\\t\"/></TraceSettings>";
    struct Case {
        char const* what;
        SmartPtr<CZemService> agent;
        Rix::CObjectKey from;
        // The complete list of calls, in order: security subsystems, product, patches, policies.
        // State, statistics, user sessions, hardware change and trace settings add nothing to it,
        // so the reported last activity must not arrive as a call either.
        std::vector<std::wstring> calls;
    } const cases[] = {
        {"direct", m_own, m_own->GetKey(),
         {L"writer " + m_own->GetKey().GetInstanceID(), L"SetSubsystem AV", L"Commit",
          L"product " + m_own->GetKey().GetInstanceID() + L" 4", L"patches " + m_own->GetKey().GetInstanceID(),
          L"policies " + m_own->GetKey().GetInstanceID(), L"SetPolicy Dacs <Policies type=\"Dacs\"><Rule/></Policies>",
          L"Save"}},
        {"relayed", m_a1, IntakeServer(L"11"), {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        m_clients->Clear();
        // Trace lines gather over both rows. Remembering the count lets the check at the end look
        // at the lines of this run alone.
        std::size_t const traced = m_lines->Lines().size();
        RunOutcome const outcome =
            Run(Message(c.from, L"Service", c.agent->GetKey().GetInstanceID(), Report(parts), {{L"pol", policies}}));
        ASSERT_EQ(L"", outcome.failure);
        EXPECT_EQ(c.calls, m_clients->Calls());
        SmartPtr<CZemService> const agent = c.agent;
        // Holds the agent's lock for the rest of the row, so the values read below belong to one
        // state of the agent.
        TLock const lock(*agent);
        EXPECT_EQ(3u, agent->GetUaMarker());
        EXPECT_EQ(1u, agent->GetUserSessions()->m_value->GetSessions().size());
        EXPECT_TRUE(agent->GetSecuritySubsystemInfo()->m_value->FindSubsystem(L"AV"));
        EXPECT_EQ(4u, agent->GetProductInfo()->m_build);
        EXPECT_EQ(1u, agent->GetPatchesInfo()->m_patches.size());
        EXPECT_EQ(L"disk", agent->GetHWConfigurationChange()->m_value);
        EXPECT_TRUE(agent->IsTraceRebootRequired());
        ASSERT_TRUE(agent->GetTraceSettings());
        // The policies of a direct report only, each without its marker
        // attribute, a relayed marker taken as it came.
        VelixServer::CPolicyManager::Entry basic, dacs;
        // For the relayed row both lookups must come back false: that agent began without
        // policies, and the report must not have given it any.
        EXPECT_EQ(c.agent == m_own, agent->GetPolicyManager()->GetPolicy(L"Basic", basic));
        EXPECT_EQ(c.agent == m_own, agent->GetPolicyManager()->GetPolicy(L"Dacs", dacs));
        if (c.agent == m_own) {
            EXPECT_EQ(L"<Policies type=\"Dacs\"><Rule/></Policies>", dacs.first);
            // The new policy keeps the marker 4 it arrived with, although the agent reported
            // directly.
            EXPECT_EQ(4u, dacs.second);
        }
        // A relayed report's user sessions are not traced here.
        std::size_t sessionLines = 0;
        auto const lines = m_lines->Lines();
        for (std::size_t i = traced; i < lines.size(); ++i)
            sessionLines += lines[i].second.find(L"TraceUserSessions") != std::wstring::npos;
        // The own agent's run must leave at least one such line, the relayed run none.
        EXPECT_EQ(c.agent == m_own, sessionLines > 0);
    }
}

// The copy for the consoles: the host name the model knows for a name with a
// domain in front, the model's security domain for Windows agents before
// 8.3, and the policy attachments marked with this server's markers in place,
// each in a new stream over the same file; other attachments pass as they
// are.
TEST_F(Intake, TheCopyCarriesTheModelsNamesAndThePolicyMarkers)
{
    struct Case {
        char const* what;
        std::wstring hostName;
        // High word major, low word minor: 0x80002 is 8.2 and 0x80003 is 8.3. An agent without a
        // product record is treated like one before 8.3 and gets the model's security domain.
        ULONG storedVersion; // 0: no product record
        bool isLinux;
        // A plain host name passes unchanged even though the model knows a longer one; the name
        // with a domain in front is the one that is replaced.
        std::wstring copiedHost, copiedDomain;
    } const cases[] = {
        {"a name with its domain, an agent before 8.3", L"ALPHA\\PC501", 0x80002, false, L"pc501.alpha.test",
         L"model-domain"},
        {"a plain name, an 8.3 agent", L"pc501", 0x80003, false, L"pc501", L"reported-domain"},
        {"a Linux agent before 8.3", L"pc501", 0x80002, true, L"pc501", L"reported-domain"},
        {"no product record", L"pc501", 0, false, L"pc501", L"model-domain"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets an agent of its own, so no policy or marker carries over. The id is unique
        // because every row writes two files: the counter stands at 0, 2, 4 and 6, giving 70, 72,
        // 74 and 76.
        SmartPtr<CZemService> agent(
            new CZemService(m_selfKey, IntakeAgent(L"7" + std::to_wstring(m_files)), c.isLinux));
        agent->SetHostName(L"pc501.alpha.test");
        agent->SetSecurityDomainId(L"model-domain");
        agent->SetProductInfo(c.storedVersion ? SmartPtr<CZemObject::CProductInfo>(new CZemObject::CProductInfo(
                                                    1, c.storedVersion, 0, c.isLinux ? 10 : 0, 0, false))
                                              : SmartPtr<CZemObject::CProductInfo>());
        SmartPtr<Rix::CRixObject> node(agent);
        m_rix->Insert(node);
        // The marker 6 is what the copy must show for this type, because the report brings the
        // same text and so does not raise it.
        agent->GetPolicyManager()->SetPolicy(L"Basic", L"<Policies type=\"Basic\"/>", 6, CZemService::KeepMarker);

        // Three elements for three outcomes: a known type without a marker, a type the agent has
        // no policy for, and a known type that brings marker 2.
        std::wstring const policies = File(L"<ZemConfiguration><Policies type=\"Basic\"/>"
                                           L"<Policies type=\"Unheard\"/><Policies type=\"Basic\" timeMarker=\"2\"/>"
                                           L"</ZemConfiguration>");
        std::wstring const other = File(L"<Other/>");
        // Read before the run, so the comparison afterwards can show that the attachment without a
        // reference was not rewritten.
        std::string const otherBefore = Content(other);
        SmartPtr<messaging::IMessage> const message = FromAgent(
            agent,
            Report(L"<Policies><Reference type=\"Basic\">pol</Reference></Policies>",
                   L" hostName=\"" + c.hostName + L"\" securityDomainId=\"reported-domain\""),
            {{L"pol", policies}, {L"other", other}});
        // The client database holds the agent's policies already.
        m_clients->Hold(L"Basic", L"<Policies type=\"Basic\"/>");
        m_clients->Hold(L"Unheard", L"<Policies type=\"Unheard\"/>");
        RunOutcome const outcome = Run(message);
        ASSERT_EQ(L"", outcome.failure);
        ASSERT_TRUE(outcome.tamsel);
        EXPECT_EQ(c.copiedHost, BodyAttribute(outcome.tamsel, kObject, L"hostName"));
        EXPECT_EQ(c.copiedDomain, BodyAttribute(outcome.tamsel, kObject, L"securityDomainId"));
        EXPECT_EQ(c.copiedHost, BodyAttribute(outcome.parent, kObject, L"hostName"));

        auto const& attachments = outcome.tamsel->GetAttachments();
        ASSERT_EQ(2u, attachments.GetCount());
        // Compares the stream objects themselves. An equal copy of the stream would not be enough.
        EXPECT_EQ(message->GetAttachments().GetAttachment(L"other").get(),
                  attachments.GetAttachment(L"other").get())
            << "an attachment no reference names is the same stream";
        EXPECT_EQ(otherBefore, Content(other));
        SmartPtr<velix::data::IReadStream> const marked = attachments.GetAttachment(L"pol");
        EXPECT_NE(message->GetAttachments().GetAttachment(L"pol").get(), marked.get());
        SmartPtr<velix::data::IFileReadStream> file;
        ASSERT_TRUE(velix::data::QueryFileReadStream(marked, file) && file);
        // The new stream reads the same path as before, so the markers were written into that
        // file, and the checks below can load them from there.
        EXPECT_EQ(policies, file->GetFileName());
        xml::pdocument saved;
        ASSERT_TRUE(saved.load_xml(as_string(policies, 0)));
        xml::pnodelist list = saved >> xml::nodelist(L"/ZemConfiguration/Policies");
        // Stops the test if the number is wrong, because the next lines read the elements by
        // position.
        ASSERT_EQ(3, list.length());
        // The stored marker of the type (the report's own text was the same,
        // so the marker stayed), 0 for a type the agent has none of, and a
        // marker already there kept.
        EXPECT_EQ(L"6", list.item(0).get_attribute(L"timeMarker").get_text().wstr());
        EXPECT_EQ(L"0", list.item(1).get_attribute(L"timeMarker").get_text().wstr());
        EXPECT_EQ(L"2", list.item(2).get_attribute(L"timeMarker").get_text().wstr());
        // The parent's copy carries the same streams.
        EXPECT_EQ(marked.get(), outcome.parent->GetAttachments().GetAttachment(L"pol").get());
    }
}

// A policy attachment that is not XML fails the merge (the parts before it
// stay); one that is missing fails the same way.
TEST_F(Intake, APolicyAttachmentThatIsNotXmlFailsTheMerge)
{
    // The root element is never closed, so the attachment exists but does not load.
    std::wstring const broken = File(L"<ZemConfiguration>");
    RunOutcome const outcome = Run(FromAgent(
        m_own, Report(StateXml(L"on") + L"<Policies><Reference type=\"Basic\">pol</Reference></Policies>"),
        {{L"pol", broken}}));
    EXPECT_EQ(LoadText(VelixServer::msg::PolicyDocumentNotValid), outcome.failure);
    EXPECT_FALSE(outcome.tamsel);
    // A failed merge does not undo what came before it: the state section stands first in the
    // report and stays in the model, although the run fails and sends no copies.
    EXPECT_EQ(1u, m_own->GetState()->m_value.m_session);
    // No attachment named "none" is part of this message. Only the presence of a text is checked,
    // since it need not be the one for a broken document.
    RunOutcome const missing =
        Run(FromAgent(m_own, Report(L"<Policies><Reference type=\"Basic\">none</Reference></Policies>")));
    EXPECT_NE(L"", missing.failure);
    EXPECT_FALSE(missing.parent);
}

// A server's report applies to the reporting server and what lies below it:
// the reporter's directories and trace settings, its agents' relayed state.
// This server, its own agents, another branch and unknown objects are left
// alone; both copies are the report itself with only its "Source".
TEST_F(Intake, AServerReportAppliesToTheReporterAndWhatLiesBelowIt)
{
    // Describes a server with values that differ from the starting ones, so a server the report
    // wrongly applies to shows in its temporary directory.
    auto const server = [](Rix::CObjectKey const& key) {
        return L"<ZemObject class=\"Server\" type=\"Vantorel\" CSID=\"" + key.GetInstanceID() +
               L"\"><TempDirectory rebootRequired=\"true\">C:\\reported\\</TempDirectory>"
               L"<ArchivesDirectory>C:\\archives\\</ArchivesDirectory>"
               L"<TraceSettings rebootRequired=\"true\"><Common traceDir=\"C:\\t\"/></TraceSettings></ZemObject>";
    };
    // Marker 3 is newer than the 0 each agent is reset to, so under the rule for relayed parts the
    // state is taken wherever the agent lies below the reporter.
    auto const agent = [](SmartPtr<CZemService> const& a) {
        return L"<ZemObject class=\"Service\" type=\"Vantorel\" CSID=\"" + a->GetKey().GetInstanceID() + L"\">" +
               StateXml(L"on", L"3") + L"</ZemObject>";
    };
    // One document for all rows, naming every server and agent of the fixture. An unknown agent
    // stands first and an object without type or id last, so neither may stop the others from
    // being applied.
    std::wstring const document = std::wstring(L"<ZemConfiguration><ZemObjects>") +
        L"<ZemObject class=\"Service\" type=\"Vantorel\" CSID=\"" + kIntakeDomain + L"9999\">" + StateXml(L"on") +
        L"</ZemObject>" + server(IntakeServer(L"11")) + server(IntakeServer(L"21")) + server(m_selfKey) +
        server(IntakeServer(L"12")) + agent(m_a1) + agent(m_ag) + agent(m_own) + agent(m_a2) +
        L"<ZemObject class=\"Server\"/>" + L"</ZemObjects></ZemConfiguration>";
    // The body holds just the name of the attachment. The configuration itself travels in the
    // file, unlike in an agent's report.
    std::wstring const body = L"<PutZemConfiguration><Reference>cfg</Reference></PutZemConfiguration>";

    struct Case {
        char const* what;
        Rix::CObjectKey from;
        Rix::CObjectKey source;
        // A server may report on itself or on a server below it. Speaking for a sibling, a parent
        // or this server is refused, and so is an agent as the sender.
        bool applied;
    } const cases[] = {
        {"a child's own report", IntakeServer(L"11"), IntakeServer(L"11"), true},
        {"a grandchild's report, relayed by the child", IntakeServer(L"11"), IntakeServer(L"21"), true},
        {"a child speaking for its sibling", IntakeServer(L"11"), IntakeServer(L"12"), false},
        {"a grandchild speaking for its parent", IntakeServer(L"21"), IntakeServer(L"11"), false},
        {"an agent speaking for its server", m_a1->GetKey(), IntakeServer(L"11"), false},
        {"this server as the source", IntakeServer(L"11"), m_selfKey, false},
        {"an unknown server", IntakeServer(L"11"), IntakeServer(L"99"), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The model outlasts the rows, so directories and states are put back first; otherwise a
        // change left by the first row would hide a missing one in the second.
        for (SmartPtr<CHalcyra> const& s : {m_self, m_c1, m_c2, m_g})
            s->SetTempDirectory(L"C:\\before\\", false);
        // Marker 0 is accepted under the sender's marker rule even when 3 is stored, which is what
        // makes this reset work. It also gives each agent a state, so the checks below can read it
        // without a null test.
        for (SmartPtr<CZemService> const& a : {m_own, m_a1, m_ag, m_a2})
            a->SetState(CZemService::CState{}, 0, CZemService::SenderMarker);
        RunOutcome const outcome =
            Run(Message(c.from, L"Server", c.source.GetInstanceID(), body, {{L"cfg", File(document)}}));
        if (!c.applied) {
            // The refusal names the server reported on, then the sender. For the unknown server it
            // reads the same as for a known one, and the model stays untouched.
            EXPECT_EQ(Refusal(c.source, c.from), outcome.failure);
            EXPECT_FALSE(outcome.tamsel);
            EXPECT_FALSE(outcome.parent);
            for (SmartPtr<CHalcyra> const& s : {m_self, m_c1, m_c2, m_g})
                EXPECT_EQ(L"C:\\before\\", s->GetTempDirectory());
            for (SmartPtr<CZemService> const& a : {m_own, m_a1, m_ag, m_a2})
                EXPECT_EQ(0u, a->GetState()->m_value.m_session);
            continue;
        }
        ASSERT_EQ(L"", outcome.failure);
        SmartPtr<CHalcyra> const reporter = c.source == IntakeServer(L"11") ? m_c1 : m_g;
        for (SmartPtr<CHalcyra> const& s : {m_self, m_c1, m_c2, m_g}) {
            // With C1 as the reporter this holds for C1 and G; with G it holds for G alone. The
            // sender is C1 in both rows, so it is the source that sets the reach of the report.
            bool const below = s == reporter || (reporter == m_c1 && s == m_g);
            EXPECT_EQ(below ? L"C:\\reported\\" : L"C:\\before\\", s->GetTempDirectory())
                << Ansi(s->GetKey().toString());
            if (below) {
                // Checked for the servers in reach alone. Trace settings are not put back between
                // the rows, so those outside may still hold some from an earlier one.
                EXPECT_TRUE(s->GetTraceSettings());
            }
        }
        for (SmartPtr<CZemService> const& a : {m_own, m_a1, m_ag, m_a2}) {
            // The grandchild's agent lies below either reporter, the child's agent only below C1.
            bool const below = a == m_ag || (reporter == m_c1 && a == m_a1);
            EXPECT_EQ(below ? 1u : 0u, a->GetState()->m_value.m_session) << Ansi(a->GetKey().toString());
            if (below) {
                // The relayed marker is kept as it came and not replaced by the next one of this
                // server.
                EXPECT_EQ(3u, a->GetState()->m_marker);
            }
        }
        ASSERT_TRUE(outcome.tamsel);
        ASSERT_TRUE(outcome.parent);
        // Two separate messages with the same contents, so a change to one of them does not show
        // in the other.
        EXPECT_NE(outcome.tamsel.get(), outcome.parent.get());
        for (SmartPtr<messaging::IMessage> const& copy : {outcome.tamsel, outcome.parent}) {
            EXPECT_EQ(body, copy->GetBody());
            EXPECT_EQ((std::vector<std::wstring>{L"vq:Action", L"Source"}), HeaderNames(copy));
            EXPECT_EQ(1u, copy->GetAttachments().GetCount());
        }
        EXPECT_TRUE(m_clients->Calls().empty()) << "relayed state stays out of the client database";
    }
    // An unknown agent inside a server's report is passed over. It becomes a ghost through a
    // report of its own, not through being listed here.
    EXPECT_FALSE(m_self->IsGhostService(kIntakeDomain + L"9999"));

    // A document that does not load.
    RunOutcome const outcome = Run(
        Message(IntakeServer(L"11"), L"Server", IntakeServer(L"11").GetInstanceID(), body, {{L"cfg", File(L"<Zem")}}));
    EXPECT_EQ(LoadText(VelixServer::msg::ReportDocumentNotValid), outcome.failure);
    EXPECT_FALSE(outcome.tamsel);
}

// The section readers the intake adds to the shared ones.
TEST_F(Intake, PatchesPoliciesAndMarkersOfTheSectionReaders)
{
    // A marker already there stays, whatever the new one.
    xml::pdocument document;
    ASSERT_TRUE(document.put_xml_text(L"<R><A timeMarker=\"5\"/><B/></R>"));
    CPutZemConfigurationActivity::SetTimeMarker(document >> xml::node(L"/R/A"), 9);
    CPutZemConfigurationActivity::SetTimeMarker(document >> xml::node(L"/R/B"), 9);
    EXPECT_EQ(L"<R><A timeMarker=\"5\"/><B timeMarker=\"9\"/></R>", document.get_root().get_xml_text());

    // The same patches again change nothing and tell the database nothing.
    std::wstring const patches =
        L"<Patches><Patch><Version>1</Version><Build>2</Build><Description>fix</Description></Patch></Patches>";
    xml::pdocument first(patches.c_str());
    CPutZemConfigurationActivity::GetPatchesInfo(first.get_root(), m_own, m_provider);
    SmartPtr<CZemObject::CPatchesInfo> const stored = m_own->GetPatchesInfo();
    ASSERT_TRUE(stored);
    // The patch in the report names no severity, and the reader fills in "Normal".
    EXPECT_EQ(L"Normal", stored->m_patches.begin()->m_severity);
    // Parsed anew from the same text, so the reader has to compare contents and cannot rely on
    // being given the same node.
    xml::pdocument again(patches.c_str());
    CPutZemConfigurationActivity::GetPatchesInfo(again.get_root(), m_own, m_provider);
    // The pointer must be unchanged: the record is kept and not replaced by an equal one. The
    // single entry for the database confirms that the second read was silent.
    EXPECT_EQ(stored.get(), m_own->GetPatchesInfo().get());
    EXPECT_EQ((std::vector<std::wstring>{L"patches " + m_own->GetKey().GetInstanceID()}), m_clients->Calls());
    // An empty list for an agent without one is no change either.
    SmartPtr<CZemObject::CPatchesInfo> const empty = m_a1->GetPatchesInfo();
    xml::pdocument none(L"<Patches/>");
    CPutZemConfigurationActivity::GetPatchesInfo(none.get_root(), m_a1, {});
    EXPECT_EQ(empty.get(), m_a1->GetPatchesInfo().get());

    // A policy the database holds with the same text is not set again; one
    // with a marker is stored under it, without the attribute.
    m_clients->Clear();
    m_clients->Hold(L"Basic", L"<Policies type=\"Basic\"><A/></Policies>");
    SmartPtr<VelixServer::CPolicyManager> const manager = m_own->GetPolicyManager();
    // Gives the model the same text as the database and marker 3, the starting point for the rows
    // below.
    manager->SetPolicy(L"Basic", L"<Policies type=\"Basic\"><A/></Policies>", 3, CZemService::KeepMarker);
    // The rows share one manager. The same text leaves marker 3; a new text without a marker makes
    // it 4; marker 2 is older, so the model keeps the second text and 4; marker 8 for another type
    // is stored as it came.
    struct Case {
        std::wstring element;
        std::wstring type;
        std::wstring stored;
        ULONG marker;
        // The database is compared by text and not by marker. In the third row the model refuses
        // the older policy, yet the database is still told of it, because its own text differs.
        std::vector<std::wstring> calls;
    } const cases[] = {
        {L"<Policies type=\"Basic\"><A/></Policies>", L"Basic", L"<Policies type=\"Basic\"><A/></Policies>", 3,
         {}},
        {L"<Policies type=\"Basic\"><B/></Policies>", L"Basic", L"<Policies type=\"Basic\"><B/></Policies>", 4,
         {L"SetPolicy Basic <Policies type=\"Basic\"><B/></Policies>"}},
        {L"<Policies type=\"Basic\" timeMarker=\"2\"><C/></Policies>", L"Basic",
         L"<Policies type=\"Basic\"><B/></Policies>", 4, {L"SetPolicy Basic <Policies type=\"Basic\"><C/></Policies>"}},
        {L"<Policies type=\"Dacs\" timeMarker=\"8\"><D/></Policies>", L"Dacs",
         L"<Policies type=\"Dacs\"><D/></Policies>", 8, {L"SetPolicy Dacs <Policies type=\"Dacs\"><D/></Policies>"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(as_string(c.element));
        m_clients->Clear();
        xml::pdocument policy(c.element.c_str());
        // A second SmartPtr over the recorder that m_clients already owns. It goes in directly as
        // the policy manager, so no "policies" or "Save" entry appears in these rows.
        CPutZemConfigurationActivity::GetPolicies(manager, SmartPtr<VelixServer::IClientPolicyManager>(m_clients.get()),
                                                  policy.get_root());
        VelixServer::CPolicyManager::Entry entry;
        ASSERT_TRUE(manager->GetPolicy(c.type, entry));
        EXPECT_EQ(c.stored, entry.first);
        EXPECT_EQ(c.marker, entry.second);
        EXPECT_EQ(c.calls, m_clients->Calls());
        // The reader removes the marker from the element it was given, even in the row whose
        // policy the model refuses, so the caller's document is changed by the call.
        EXPECT_FALSE(policy.get_root().exist_attribute(L"timeMarker"));
    }
    // Without a type there is nothing to store the policy under. The reader throws, here with a
    // null database manager.
    xml::pdocument typeless(L"<Policies/>");
    EXPECT_THROW(CPutZemConfigurationActivity::GetPolicies(manager, {}, typeless.get_root()), EGeneric);
}

} // namespace
