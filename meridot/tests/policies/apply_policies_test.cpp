// A console's group policies applied as the root of a workflow instance, on
// a model loaded from a private slapd: what ldapsearch then finds in the
// directory, the versions the model keeps, the refusals that store nothing,
// and effective-policy walks racing the applies.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drumlet/runtime.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ldif_values.h"
#include "meridot/activity_helper.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/zem_policies_activities.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/host_path.h"
#include "platform/scoped_identity.h"
#include "property_codec.h"
#include "qe/exception_holder.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_policy.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "saffen/yarrick_service.h"
#include "seeded_directory.h"
#include "seeded_model.h"
#include "slapd_server.h"
#include "toys.h"
#include "yarrick/yarrick.h"

namespace {

using namespace meridot_test;
using VelixServer::CApplyZemPoliciesActivity;
using VelixServer::CGetZemPoliciesActivity;
using VelixServer::CZemPolicy;
using VelixServer::CZemPolicyContainer;

// The fixture's constructor and StartDirectory get this same seed, so the model each test loads
// and the directory the suite starts describe one domain.
SeededDomain const kPolicySeed{"/tmp/merpol.XXXXXX", L"dirsrv.policies.test", L"0c0c0c0c-7777-4777-8777-cccccccccccc",
                               L"{c3000000-0000-4000-8000-000000000003}"};

// The count of running changes, watched, and the debug switch.
class CPolicyApplyServer : public CQueryServerFake {
public:
    CPolicyApplyServer()
    {
        // The load's journal entries are not part of these tests.
        for (std::uint32_t const event : {600u, 601u, 616u, 640u, 641u})
            SwitchOff(event);
    }
    // Goes through the settings reader with a whole configuration document, so server policies
    // stay enabled whichever way the debug switch is set. RefusalsStoreNothing flips it between
    // cases on one server object.
    void Debug(bool on)
    {
        xml::pdocument document;
        document.put_xml_text(std::wstring(L"<ServerConfiguration><Properties><System><DebugMode>") +
                              (on ? L"true" : L"false") + L"</DebugMode><ServerPolicyEnabled>true"
                              L"</ServerPolicyEnabled></System></Properties></ServerConfiguration>");
        GetSystemSetting().ReadSetting(document);
    }
    // m_entered only rises while m_running goes back down in EndConfigurationLoad. Together they
    // tell an apply that opened and closed its change (entered 1, running 0) from one that left it
    // open (running 1).
    LONG BeginConfigurationLoad() override
    {
        ++m_entered;
        return ++m_running;
    }
    LONG EndConfigurationLoad() override { return --m_running; }
    std::atomic<LONG> m_running{0};
    std::atomic<LONG> m_entered{0};
};

// What Run hands back. A member stays null when the instance gave no such output, so a null
// failure is how the tests read an apply that went through.
struct PolicyApplied {
    SmartPtr<qe::CExceptionHolder> failure;
    SmartPtr<messaging::IMessage> reply;
    SmartPtr<VelixServer::ITrackingService::CSessionActionInfo> entry;
};

// Two sibling blocks of revision 1, which the store ends up holding as one template: the Basic
// part as its content, the Dacs part as its extended content. The step goes into the attribute as
// it stands, so it must need no XML escaping; the race test later reads it back from the stored
// text.
std::wstring PolicyApplyBasic(std::wstring const& step)
{
    return L"<Policies revision=\"1\" type=\"Basic\" guid=\"{basic-1}\"><Policy uniqueName=\"Step\" value=\"" + step +
           L"\" type=\"dword\"/></Policies><Policies revision=\"1\" type=\"Dacs\" guid=\"\"><Acl path=\"C:\\Data\"/></Policies>";
}

// One directory serves the whole suite, while gtest builds a new fixture object, and SetUp loads a
// new model, for each test. What one test stores is therefore still there for the next, so
// expected versions must be counted from what the directory holds, or from a container no other
// test writes.
class PolicyApply : public SeededModelTest {
protected:
    PolicyApply() : SeededModelTest(kPolicySeed) {}
    static void SetUpTestSuite() { StartDirectory(kPolicySeed); }
    static void TearDownTestSuite() { StopDirectory(); }

    void SetUp() override
    {
        AddServices();
        // The server info service is taken out and replaced by the counting one before LoadModel
        // runs, so the events its constructor switched off are already off during the load.
        m_locator->Remove(typeid(Halcyra::IServerInfoService));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_policyServer));
        // Debug mode is the default here because Run sends no token unless it is given one, and
        // outside debug mode such a request is refused.
        m_policyServer->Debug(true);
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        LoadModel();
        // Run writes its documents to the first directory and Receive gets the second as its
        // target, so both must exist before the first Run.
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\in"));
    }

    static std::wstring Document(std::wstring const& ouId, std::wstring const& ouBlocks, std::wstring const& serverBlocks,
                                 std::wstring const& type = L"OU")
    {
        // Both lists are written even when they are empty. An empty block string drops the object
        // itself, so Document(kSales, L"", L"") yields a well-formed document that names no
        // container at all, which is the "no blocks" refusal.
        std::wstring text = L"<ZemConfiguration><AdObjects>";
        // The type serves as element name and as attribute, so passing L"DC" addresses a domain
        // instead of a unit.
        if (!ouBlocks.empty())
            text += L"<" + type + L" type=\"" + type + L"\" id=\"" + ouId + L"\">" + ouBlocks + L"</" + type + L">";
        text += L"</AdObjects><ZemObjects>";
        if (!serverBlocks.empty())
            text += L"<ZemObject class=\"Server\" type=\"Vantorel\" CSID=\"" + s_self + L"\">" + serverBlocks +
                    L"</ZemObject>";
        return text + L"</ZemObjects></ZemConfiguration>";
    }

    // The activity as the root of one instance, to its end.
    PolicyApplied Run(std::wstring const& document, std::wstring const& textToken = L"")
    {
        // Static, so the number runs on across the tests of the process and no two runs share a
        // document file.
        static std::atomic<int> counter{0};
        std::wstring const file = L"C:\\out\\policies" + std::to_wstring(++counter) + L".xml";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the read stream for the attachment opens the same file.
        std::ofstream(platform::HostPathFromWindows(file)) << as_string(document);
        Request request;
        request.action = L"ApplyZemPolicies";
        // The reference text must equal the name the attachment is added under below, as it is the
        // body's only link to the document.
        request.body = L"<ApplyZemPolicies><Reference>policies</Reference></ApplyZemPolicies>";
        request.textToken = textToken;
        SmartPtr<messaging::IMessage> const sent = Compose(request);
        sent->GetAttachments().Add(L"policies", SmartPtr<velix::data::IReadStream>(
                                                    velix::data::CreateFileReadStream(file)));
        // The activity is given the message as it came out of Receive, not the composed one, so
        // headers and attachment have been through the transport's handling first.
        SmartPtr<messaging::IMessage> const arrived = Receive(sent, L"C:\\in\\");

        // The probe listens for completion and for termination, so the wait below ends either way.
        // It is hooked up before the runtime starts, otherwise a quick ending could be missed.
        SmartPtr<drumlet_test::CProbe> const probe(new drumlet_test::CProbe);
        SmartPtr<Velix::CVelixRuntime> const runtime(new Velix::CVelixRuntime(L"policies"));
        runtime->AddService(typeid(drumlet_test::CProbe), SmartPtr<qe::IService>(probe));
        runtime->GetInstanceCompletedEvent().Add(std::make_pair(probe.get(), &drumlet_test::CProbe::OnCompleted));
        runtime->GetInstanceTerminatedEvent().Add(std::make_pair(probe.get(), &drumlet_test::CProbe::OnTerminated));
        // The new runtime borrows the fixture's own service objects. That is why the activity
        // changes the very model the tests look at through m_rix, and why it sees the debug switch
        // and raises the counts of m_policyServer.
        for (qe::TypeInfo const& type :
             {qe::TypeInfo(typeid(qe::INtSystemService)), qe::TypeInfo(typeid(VelixServer::IRixService)),
              qe::TypeInfo(typeid(VelixServer::IYarrickService)), qe::TypeInfo(typeid(qe::ITraceService)),
              qe::TypeInfo(typeid(Halcyra::IServerInfoService)),
              qe::TypeInfo(typeid(velix::network::ICommunicationManagerService))})
            runtime->AddService(type, m_locator->Get(type));
        // The factory is registered under the same name the schema's root node carries; the
        // runtime creates the activity by that name.
        runtime->GetActivityFactoryLocatorService()->Add(
            CApplyZemPoliciesActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CApplyZemPoliciesActivity>));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"root");
        schema->SetRootNode(drumlet_test::Node(CApplyZemPoliciesActivity::m_name));
        runtime->GetInstanceSchemaLocatorService()->Add(L"root", schema);
        runtime->StartRuntime();
        runtime->CreateInstance(Velix::EExecutionPriority::Normal, L"root", {{L"InMessage", _value_t(arrived)}},
                                Velix::CVelixRuntime::CreateNewInstanceID())
            ->Start();
        drumlet_test::Ending const ending = probe->WaitEndings(1).at(0);
        runtime->StopRuntime();
        // A refused request must still let the instance end normally: the failure travels in the
        // Exception output, not as a termination. So this holds for the refusal cases too.
        EXPECT_FALSE(ending.terminated) << as_string(ending.description);
        PolicyApplied applied;
        // An output that is missing, empty or no object becomes an empty value, so the casts below
        // are reached only with an object and the member otherwise stays null.
        auto const object = [&](wchar_t const* name) {
            auto const found = ending.outputs.find(name);
            return found == ending.outputs.end() || !found->second.has_value() || !found->second.is_object()
                       ? _value_t()
                       : found->second;
        };
        if (_value_t const v = object(L"Exception"); v.has_value())
            applied.failure = value_cast<SmartPtr<qe::CExceptionHolder>>(v);
        if (_value_t const v = object(L"OutMessage"); v.has_value())
            applied.reply = value_cast<SmartPtr<messaging::IMessage>>(v);
        if (_value_t const v = object(L"SessionActionInfo"); v.has_value())
            applied.entry = value_cast<SmartPtr<VelixServer::ITrackingService::CSessionActionInfo>>(v);
        return applied;
    }

    // What ldapsearch finds of one attribute below the configuration store.
    static std::map<std::string, std::string> Stored(std::string const& filter, std::string const& attr)
    {
        return yarrick_test::FromLdif(s_server->Search("dc=Vantorel-GC", filter, attr), attr);
    }
    static std::string Usn()
    {
        // The base scope reads the number from the store's top entry alone. RefusalsStoreNothing
        // compares it before and after a run: the same number means nothing was written, a new one
        // that something was.
        return yarrick_test::FromLdif(s_server->Search("dc=Vantorel-GC", "(objectClass=*)", "yrkUsn", "base"),
                                      "yrkUsn")
            .begin()
            ->second;
    }
    // The templates ldapsearch finds in the one entry the filter names.
    static Yarrick2::PolicyTemplateList StoredTemplates(std::string const& filter)
    {
        // A filter that matches nothing records a failure and gives an empty list, so the caller's
        // own size check or at(0) reports it instead of decoding a value that is not there.
        auto const found = Stored(filter, "yrkPolicyList");
        EXPECT_EQ(1u, found.size()) << filter;
        return found.empty() ? Yarrick2::PolicyTemplateList{} : Yarrick2::detail::DecodePolicies(found.begin()->second);
    }

    SmartPtr<CZemPolicyContainer const> SalesPolicies()
    {
        // The object and its container are fetched anew on each call, so a call after Run sees the
        // container that the apply left in the model.
        return SmartPtr<VelixServer::CAdObject>(m_rix->Select(VelixServer::MakeAdObjectKey(L"OU", kSales)))
            ->GetPolicyContainer();
    }
    SmartPtr<CZemPolicyContainer const> ServerPolicies()
    {
        return SmartPtr<VelixServer::CHalcyra>(m_rix->Select(ServerKey(s_self)))->GetPolicyContainer();
    }

    SmartPtr<CPolicyApplyServer> m_policyServer{new CPolicyApplyServer};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

// A Basic+Dacs block for the unit and a component block for this server:
// the directory holds both lists with the store's guids and versions, the
// model holds what the store holds, the reply and the journal entry follow.
TEST_F(PolicyApply, BlocksReachTheDirectoryAndTheModel)
{
    // The suite shares one directory: a test before this one may have stored
    // the unit's block of this revision already, and the store then gives the
    // next version.
    std::uint32_t const before = [] {
        // Looks up the version of the untyped block of revision 1, the one PolicyApplyBasic ends
        // up as. With no entry or no such block the result is 0 and the apply must store version
        // 1; had an earlier test left it at 4, the apply must store 5.
        auto const found =
            Stored("(&(objectClass=yrkContainerLink)(cn=" + as_string(kSales) + "))", "yrkPolicyList");
        if (found.empty())
            return 0u;
        for (Yarrick2::PolicyTemplate const& t : Yarrick2::detail::DecodePolicies(found.begin()->second))
            if (t.revision == 1 && t.type.empty())
                return t.version;
        return 0u;
    }();
    PolicyApplied const applied =
        Run(Document(kSales, PolicyApplyBasic(L"1"), L"<Policies revision=\"2\" type=\"Firewall\" guid=\"{fw-2}\"><Firewall/></Policies>"));
    ASSERT_FALSE(applied.failure) << as_string(VelixServer::CActivityHelper::Exception2XmlString(applied.failure->GetException()));
    ASSERT_TRUE(applied.reply);
    EXPECT_EQ(L"ApplyZemPolicies.Response", applied.reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(0, m_policyServer->m_running.load());
    // The model was loaded with this same service in place, so the one entry is the apply's own
    // and the load must not have counted.
    EXPECT_EQ(1, m_policyServer->m_entered.load());

    Yarrick2::PolicyTemplateList const unit = StoredTemplates("(&(objectClass=yrkContainerLink)(cn=" + as_string(kSales) + "))");
    // Two blocks went in for the unit and one template comes out, as Basic and Dacs of one
    // revision share it.
    ASSERT_EQ(1u, unit.size());
    EXPECT_EQ(L"{basic-1}", unit[0].guid);
    EXPECT_EQ(before + 1, unit[0].version);
    // The merged block carries no type, which is why the model is asked for it with the key {1,
    // L""} further down; a component block such as Firewall keeps its type in the key.
    EXPECT_TRUE(unit[0].type.empty());
    EXPECT_NE(unit[0].content.find(L"uniqueName=\"Step\""), std::wstring::npos);
    EXPECT_NE(unit[0].extendedContent.find(L"C:\\Data"), std::wstring::npos);
    Yarrick2::PolicyTemplateList const server =
        StoredTemplates("(&(objectClass=yrkServer)(cn=" + as_string(s_self) + "))");
    ASSERT_EQ(1u, server.size());
    EXPECT_EQ(L"{fw-2}", server[0].guid);
    EXPECT_EQ(L"Firewall", server[0].type);
    EXPECT_EQ(2u, server[0].revision);
    EXPECT_EQ(L"<Firewall/>", server[0].content);

    SmartPtr<CZemPolicy> const held = SalesPolicies()->Find({1, L""});
    ASSERT_TRUE(held);
    EXPECT_EQ(L"{basic-1}", held->m_guid);
    EXPECT_EQ(before + 1, held->m_version);
    SmartPtr<CZemPolicy> const firewall = ServerPolicies()->Find({2, L"Firewall"});
    ASSERT_TRUE(firewall);
    EXPECT_EQ(L"{fw-2}", firewall->m_guid);

    ASSERT_TRUE(applied.entry);
    // The code and template of a stored apply; a refusal is journalled with 503 and 873 instead.
    EXPECT_EQ(502u, applied.entry->eventCode);
    EXPECT_EQ(872u, applied.entry->messageTemplate);
    std::vector<std::wstring> const parameters(applied.entry->parameters.begin(), applied.entry->parameters.end());
    ASSERT_EQ(5u, parameters.size());
    // The fifth parameter lists the changed objects in one text. Each part starts with a space and
    // the name and ends with a semicolon and two line feeds; the prefix compared here is 8
    // characters, the closing 3.
    EXPECT_EQ(L" Sales: ", parameters[4].substr(0, 8));
    EXPECT_NE(parameters[4].find(L";\n\n srv.alpha.test: "), std::wstring::npos) << as_string(parameters[4]);
    EXPECT_EQ(L";\n\n", parameters[4].substr(parameters[4].size() - 3));
}

// A block the model holds at version 5 while the store gives 3 ends at 6;
// then the model's 6 against the store's 7 ends at 7. A block only the model
// holds stays. The domain alpha is this test's alone.
TEST_F(PolicyApply, TheModelsVersionNeverGoesDown)
{
    std::wstring const alpha = L"{00000002-0000-0000-0000-00000000005a}";
    Yarrick2::CContainerId const id{alpha, 0};
    std::string const link = "(&(objectClass=yrkContainerLink)(cn=" + as_string(alpha) + "))";
    std::shared_ptr<Yarrick2::IYarrick> const store = m_store->GetStore();
    // The same block is written again and again, its own version left at 0: the store does the
    // counting. Two writes leave version 2, so the apply that follows must store 3.
    Yarrick2::PolicyTemplate const block{L"{basic-1}", L"{basic-1}", 0, 1, L"", L"<Policies/>", L""};
    {
        // The service identity covers just the direct writes to the store and ends with the block,
        // so Run does not execute under it on this thread.
        platform::ScopedServiceIdentity const identity;
        store->SetContainerPolicies(id, {block});
        store->SetContainerPolicies(id, {block});
    }
    SmartPtr<VelixServer::CAdObject> const domain(m_rix->Select(VelixServer::MakeAdObjectKey(L"DC", alpha)));
    // Built by hand and put in as a whole, so the model is ahead of the directory: 5 here against
    // 2 there. The Audit block exists in the model only.
    SmartPtr<CZemPolicyContainer> const held(new CZemPolicyContainer());
    SmartPtr<CZemPolicy> const policy(new CZemPolicy());
    policy->m_guid = L"{basic-1}";
    policy->m_version = 5;
    policy->m_revision = 1;
    held->Add(policy);
    SmartPtr<CZemPolicy> const other(new CZemPolicy());
    other->m_guid = L"{audit-9}";
    other->m_revision = 9;
    other->m_type = L"Audit";
    held->Add(other);
    domain->SetPolicyContainer(held);

    ASSERT_FALSE(Run(Document(alpha, PolicyApplyBasic(L"1"), L"", L"DC")).failure);
    EXPECT_EQ(3u, StoredTemplates(link).at(0).version);
    // One above the model's 5, not the store's 3. The domain object was selected before the run,
    // so the apply must have changed that object and not put another in its place.
    EXPECT_EQ(6u, domain->GetPolicyContainer()->Find({1, L""})->m_version);
    EXPECT_TRUE(domain->GetPolicyContainer()->Find({9, L"Audit"}));

    {
        platform::ScopedServiceIdentity const identity;
        // Three more writes take the store from 3 to 6, and the apply then stores 7. One above the
        // model's 6 is 7 as well, so from here both sides agree.
        for (int k = 0; k < 3; ++k)
            store->SetContainerPolicies(id, {block});
    }
    ASSERT_FALSE(Run(Document(alpha, PolicyApplyBasic(L"2"), L"", L"DC")).failure);
    EXPECT_EQ(7u, StoredTemplates(link).at(0).version);
    EXPECT_EQ(7u, domain->GetPolicyContainer()->Find({1, L""})->m_version);
}

// Refusals that leave the directory as it was: a container the model does
// not hold, a document without blocks, and outside debug mode a request
// without the transport's token or with a token the sender wrote itself.
// Debug mode needs no token.
TEST_F(PolicyApply, RefusalsStoreNothing)
{
    // Goes with the unknown container as a block that could be applied by itself. The unchanged
    // number then shows that one bad container refuses the whole request, the server's part
    // included.
    std::wstring const firewall = L"<Policies revision=\"1\" type=\"Firewall\" guid=\"\"><Firewall/></Policies>";
    struct Case {
        char const* what;
        bool debug;
        std::wstring document;
        std::wstring textToken;
        std::wstring expected; // in the exception's XML; empty: applied
    } const cases[] = {
        {"an unknown container", true, Document(L"{00000077-0000-0000-0000-00000000005a}", PolicyApplyBasic(L"1"), firewall), L"",
         L"No Object found"},
        {"no blocks", true, Document(kSales, L"", L""), L"", LoadText(96)},
        {"no token header", false, Document(kSales, PolicyApplyBasic(L"1"), L""), L"", L"spUserTokenHeader"},
        {"a token the sender wrote", false, Document(kSales, PolicyApplyBasic(L"1"), L""), L"forged", L"spUserToken"},
        {"debug mode without a token", true, Document(kSales, PolicyApplyBasic(L"1"), L""), L"", L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        m_policyServer->Debug(c.debug);
        // Read anew for each case, so a case is measured only against the state just before its
        // own run.
        std::string const before = Usn();
        PolicyApplied const applied = Run(c.document, c.textToken);
        ASSERT_TRUE(applied.entry);
        if (c.expected.empty()) {
            EXPECT_FALSE(applied.failure);
            // The counterpart of the refusals: an apply that stores does move the number, so its
            // standing still in the other cases means something.
            EXPECT_NE(before, Usn());
            continue;
        }
        ASSERT_TRUE(applied.failure);
        std::wstring const xml = VelixServer::CActivityHelper::Exception2XmlString(applied.failure->GetException());
        EXPECT_NE(xml.find(c.expected), std::wstring::npos) << as_string(xml);
        EXPECT_FALSE(applied.reply);
        EXPECT_EQ(503u, applied.entry->eventCode);
        EXPECT_EQ(873u, applied.entry->messageTemplate);
        EXPECT_EQ(before, Usn());
        // No change may stay counted as running after a refusal, wherever in the activity the
        // request was turned down.
        EXPECT_EQ(0, m_policyServer->m_running.load());
    }
}

// Walks of the effective policies race the applies of one model: each apply
// gives the unit and this server blocks of one step, so a walk that saw a
// mix would find two steps.
TEST_F(PolicyApply, WalksSeeTheOldOrTheNewContainersOfARequest)
{
    SmartPtr<VelixServer::CHalcyra> const self(m_rix->Select(ServerKey(s_self)));
    SmartPtr<Rix::CObjectKey> const agent(new Rix::CObjectKey(AgentKey(SiblingSid(s_self, 4001))));
    // A copy taken before the thread starts, so the walks do not read the settings object inside
    // m_policyServer.
    Halcyra::setting::CSystemSetting const settings = m_policyServer->GetSystemSetting();
    // Step 0 is in place before the first walk. Without it a walk could find no step, or one that
    // another test left on the unit, and be counted as mixed though no apply had raced it.
    ASSERT_FALSE(Run(Document(kSales, PolicyApplyBasic(L"0"), L"<Policies revision=\"1\" type=\"Firewall\" guid=\"\"><Step n=\"0\"/></Policies>")).failure);

    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    std::atomic<int> mixed{0};
    std::thread walker([&] {
        while (!done.load()) {
            CGetZemPoliciesActivity::PolicyList const list =
                CGetZemPoliciesActivity::GetPolicyList(m_provider, self, agent, settings);
            // A set folds equal steps into one. The unit and the server both at step 2 give size
            // 1; the unit at 2 with the server still at 1 gives size 2, the mix that must not
            // happen.
            std::set<std::wstring> steps;
            for (auto const& source : list) {
                // The domain above holds what other tests left.
                if (source.linkType == L"DC")
                    continue;
                source.policies->ForEach([&](CZemPolicyContainer::Key const&, SmartPtr<CZemPolicy> const& p) {
                    std::wstring const& text = p->m_content;
                    // The untyped block keeps its step in value="..." and the Firewall block in
                    // n="...". From <Step n="2"/> the marker ends just before the 2, and the text
                    // up to the next quote is the step.
                    std::wstring const marker = p->m_type.empty() ? L"value=\"" : L"n=\"";
                    std::size_t const at = text.find(marker);
                    // Leaves only this call of the callback: a block without the marker adds no
                    // step, and a walk in which none has one ends with an empty set and counts as
                    // mixed.
                    if (at == std::wstring::npos)
                        return;
                    std::size_t const start = at + marker.size();
                    steps.insert(text.substr(start, text.find(L'"', start) - start));
                });
            }
            if (steps.size() != 1)
                ++mixed;
            ++walks;
        }
    });
    for (int step = 1; step <= 3; ++step) {
        std::wstring const n = std::to_wstring(step);
        // EXPECT and not ASSERT while the walker runs: ASSERT would return from the test with the
        // thread still joinable, and destroying such a std::thread ends the process.
        EXPECT_FALSE(Run(Document(kSales, PolicyApplyBasic(n), L"<Policies revision=\"1\" type=\"Firewall\" guid=\"\"><Step n=\"" + n +
                                                        L"\"/></Policies>"))
                         .failure);
    }
    // The flag is set and the thread joined before the counts are judged, and before the locals it
    // captured by reference go away.
    done = true;
    walker.join();
    // Without a single walk the count of mixed ones would be 0 as well and the next check would
    // prove nothing.
    EXPECT_GT(walks.load(), 0);
    EXPECT_EQ(0, mixed.load());
    EXPECT_EQ(L"<Step n=\"3\"/>", ServerPolicies()->Find({1, L"Firewall"})->m_content);
}

} // namespace
