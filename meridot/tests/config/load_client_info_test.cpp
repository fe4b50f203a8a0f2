// The own server's directories and trace settings from the running server
// (the real trace-settings service over the registry stand-in), and an
// agent's state from its client-registry entry: the search in the sorted
// list, the patch text that does not parse, the subsystem kinds, policies.

#include <algorithm>
#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot_test_support.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "rixserver/halcyra.h"
#include "rixserver/policy_manager.h"
#include "rixserver/security_subsystem.h"
#include "rixserver/zem_service.h"
#include "server_info_fake.h"
#include "tiberan/trace_settings_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CHalcyra;
using VelixServer::CZemObject;
using VelixServer::CZemService;
using VelixServer::IClientInfoService;

// The protected members, for the tests.
struct ClientInfoLoad : VelixServer::CLoadZemConfigurationActivity {
    using CLoadZemConfigurationActivity::CreatePatchesInfo;
    using CLoadZemConfigurationActivity::SetSelfServerInfo;
};

// The running server's directories as read at start.
class CDirectoriesFake : public CServerInfoFake {
public:
    // The three fake paths differ from each other, so a directory copied into the wrong place on
    // the server object shows up as a wrong string in the comparison.
    std::wstring GetTempDirectory() override { return L"C:\\Velix\\Temp\\"; }
    std::wstring GetArchiveDirectory() override { return L"C:\\Velix\\Archives\\"; }
    std::wstring GetRepositoryDirectory() override { return L"C:\\Velix\\Repository\\"; }
};

// The id ends in 1105 so that it falls between the neighbours 1000 and 1200 in ClientsWith. The
// agent's entry is therefore neither the first nor the last of its kind in the list.
std::wstring const kAgentId = L"S-1-5-21-7-8-9-1105";

// One well-formed patch. The tests check its description and severity after a load, and the
// failing case further down differs in having no Build element, which makes the whole text
// unreadable.
std::wstring const kPatches =
    L"<Patches><Patch><Version>65538</Version><Build>196612</Build><Description>KB100</Description>"
    L"<Severity>Critical</Severity></Patch></Patches>";

// Puts the services into a locator and makes an agent without any stored state. A test sets what
// the agent holds, passes it to SetClientInfo with a list from ClientsWith, then reads the agent
// and the recorded trace lines. The framework builds a new fixture for each test, so nothing
// carries over between tests, but the cases looped over inside one test do share m_agent.
class ClientInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        // Each service is registered under its interface type, while the fixture keeps the
        // concrete pointer. That lets a test read the recorded lines or write trace settings on
        // the same object the load gets.
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_locator->Add(typeid(Tiberan::ITraceSettingsService), SmartPtr<qe::IService>(m_traceSettings));
        // The key's class, type and id are the three parts by which the entry is found in the
        // client list. They have to stay equal to the matching entry in ClientsWith, or the agent
        // counts as absent.
        m_agent = SmartPtr<CZemService>(new CZemService(
            Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", kAgentId), false));
    }

    // The lines of that category that contain the text.
    std::vector<std::wstring> Lines(int category, std::wstring const& part)
    {
        // Matches keep the order in which they were recorded, and a line that was written twice is
        // returned twice, so a comparison with a one-element vector also catches repeats.
        std::vector<std::wstring> found;
        for (auto const& [c, line] : m_trace->Lines())
            if (c == category && line.find(part) != std::wstring::npos)
                found.push_back(line);
        return found;
    }

    // The entry of this test's agent among others, sorted as the registry
    // hands them out. A server with the same id and an agent of another type
    // must not be taken for it.
    IClientInfoService::TClients ClientsWith(IClientInfoService::CClientInfo const& info)
    {
        // The decoy values make a wrong pick visible twice: the agent would get build 999, and the
        // malformed patch text would set the failed flag.
        IClientInfoService::CClientInfo other;
        other.build = 999;
        other.patchesXml = L"<not xml";
        // Each decoy differs from the agent's id in exactly one part: the first in the class, the
        // second in the type, the other two in the id string. A search that ignores one part would
        // land on one of them.
        IClientInfoService::TClients clients{
            {{L"Server", L"Vantorel", kAgentId}, other},
            {{L"Service", L"Linux", kAgentId}, other},
            {{L"Service", L"Vantorel", L"S-1-5-21-7-8-9-1000"}, other},
            {{L"Service", L"Vantorel", kAgentId}, info},
            {{L"Service", L"Vantorel", L"S-1-5-21-7-8-9-1200"}, other},
        };
        // The order comes from the ids' own comparison and not from the way the literal above is
        // written, so an entry may be added there at any position.
        std::sort(clients.begin(), clients.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        return clients;
    }

    // Members are built in this order and destroyed in reverse, so the machine root is in place
    // before any service exists and goes away after the last of them.
    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    // Takes m_locator in its initializer and must therefore stay declared after it.
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<CDirectoriesFake> m_server{new CDirectoriesFake};
    SmartPtr<Tiberan::CTraceSettingsService> m_traceSettings{new Tiberan::CTraceSettingsService};
    SmartPtr<CZemService> m_agent;
};

// Each case fills a new server object, lets SetSelfServerInfo complete it and compares the result.
// A directory is replaced where it was empty and kept where it was set, while the trace settings
// are replaced in all three cases.
TEST_F(ClientInfo, OwnServerGetsOnlyItsEmptyDirectoriesAndAlwaysTheTraceSettings)
{
    // Settings in force on this computer, written by the real service.
    SmartPtr<Tiberan::CTraceSettings> const written(new Tiberan::CTraceSettings);
    // This event mask and the path below are the two values that each case expects to find on the
    // server object afterwards.
    written->m_common.m_eventTypes = 0x8;
    written->m_common.m_eventTypesPresent = 0xFFFFFFFFu;
    written->m_common.m_path = L"C:\\traces";
    written->m_common.m_pathPresent = true;
    // Written once before the loop, because all the cases take their trace settings from this one
    // service.
    m_traceSettings->SetTraceSettings(SmartPtr<Tiberan::CTraceSettings const>(written));
    m_traceSettings->ApplyTraceSettings(true);

    // The first three strings are what the server object holds before the call, the want strings
    // what it holds after. The tempReboot value is both the flag stored with the temp directory
    // and the flag expected at the end for the temp directory and the trace settings.
    struct Case {
        char const* name;
        std::wstring temp, archives, repository;
        bool tempReboot;
        std::wstring wantTemp, wantArchives, wantRepository;
    } const cases[] = {
        {"all empty", L"", L"", L"", false, L"C:\\Velix\\Temp\\", L"C:\\Velix\\Archives\\",
         L"C:\\Velix\\Repository\\"},
        {"all set", L"D:\\t\\", L"D:\\a\\", L"D:\\r\\", true, L"D:\\t\\", L"D:\\a\\", L"D:\\r\\"},
        {"archives set", L"", L"D:\\a\\", L"", false, L"C:\\Velix\\Temp\\", L"D:\\a\\", L"C:\\Velix\\Repository\\"},
    };
    for (Case const& c : cases) {
        SmartPtr<CHalcyra> const server(
            new CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-7-8-9-1000")));
        server->SetTempDirectory(c.temp, c.tempReboot);
        // The archives flag goes in as true in all cases. With an empty path it must come out
        // false, as the running server's directory was taken; with a path already set it must
        // still be true.
        server->SetArchivesDirectory(c.archives, true);
        server->SetRepositoryDirectory(c.repository, false);
        SmartPtr<Tiberan::CTraceSettings> const stale(new Tiberan::CTraceSettings);
        // The flag stored with the stale settings is the opposite of the one expected later, so a
        // flag that was merely left alone fails. In the case "all set" false goes in here and true
        // has to come out.
        server->SetTraceSettings(stale, !c.tempReboot);

        ClientInfoLoad::SetSelfServerInfo(server, m_provider);

        EXPECT_EQ(c.wantTemp, server->GetTempDirectory()) << c.name;
        EXPECT_EQ(c.tempReboot, server->IsTempDirectoryRebootRequired()) << c.name;
        EXPECT_EQ(c.wantArchives, server->GetArchivesDirectory()) << c.name;
        // A directory taken from the running server needs no reboot; one
        // already set keeps its flag.
        EXPECT_EQ(!c.archives.empty(), server->IsArchivesDirectoryRebootRequired()) << c.name;
        EXPECT_EQ(c.wantRepository, server->GetRepositoryDirectory()) << c.name;
        SmartPtr<Tiberan::CTraceSettings> const settings = server->GetTraceSettings();
        ASSERT_TRUE(settings) << c.name;
        // The pointer must differ: the settings are exchanged for another object and not filled
        // into the stale one.
        EXPECT_NE(stale.get(), settings.get()) << c.name;
        EXPECT_EQ(0x8u, settings->m_common.m_eventTypes) << c.name;
        EXPECT_EQ(L"C:\\traces", settings->m_common.m_path) << c.name;
        // The trace flag ends up equal to the temp directory's flag. For "all empty" the temp flag
        // is false, so the true stored with the stale settings must be gone.
        EXPECT_EQ(c.tempReboot, server->IsTraceRebootRequired()) << c.name;
    }
}

// Gives the agent a known object in each place that a load may change, then loads from two lists
// that do not hold the agent. Comparing pointers rather than contents means that even an equal but
// newly made object counts as a change.
TEST_F(ClientInfo, AnAgentAbsentFromTheListKeepsWhatItHad)
{
    SmartPtr<CZemObject::CProductInfo> const product(new CZemObject::CProductInfo(7, 0x00050006, 1, 0x100, 2, true));
    m_agent->SetProductInfo(product);
    SmartPtr<CZemObject::CPatchesInfo> const patches(new CZemObject::CPatchesInfo);
    m_agent->SetPatchesInfo(patches);
    m_agent->SetLastActivity(_time_t(1700000000LL));
    SmartPtr<VelixServer::CPolicyManager> const policies(new VelixServer::CPolicyManager);
    m_agent->SetPolicyManager(policies);
    SmartPtr<VelixServer::CSecuritySubsystemInfo> const subsystems(new VelixServer::CSecuritySubsystemInfo);
    m_agent->SetSecuritySubsystemInfo(subsystems, 4, CZemService::SenderMarker);

    // Taking the agent's entry out leaves the four near misses, still sorted because remove_if
    // keeps the order of what remains. The search ends right beside them and must accept none.
    IClientInfoService::TClients clients = ClientsWith({});
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [](auto const& entry) {
                                     return entry.first == IClientInfoService::CClientId(L"Service", L"Vantorel",
                                                                                          kAgentId);
                                 }),
                  clients.end());
    // The second list is empty, so the search has no element at all to look at.
    for (IClientInfoService::TClients const& list : {clients, IClientInfoService::TClients()}) {
        bool failed = false;
        VelixServer::CLoadZemConfigurationActivity::SetClientInfo(m_provider, m_agent, list, failed);
        EXPECT_FALSE(failed);
        EXPECT_EQ(product.get(), m_agent->GetProductInfo().get());
        EXPECT_EQ(patches.get(), m_agent->GetPatchesInfo().get());
        EXPECT_EQ(1700000000LL, static_cast<long long>(m_agent->GetLastActivity()));
        EXPECT_EQ(policies.get(), m_agent->GetPolicyManager().get());
        EXPECT_EQ(subsystems.get(), m_agent->GetSecuritySubsystemInfo()->m_value.get());
    }
    // An agent missing from the list is an ordinary case and leaves no trace line of any category.
    EXPECT_TRUE(m_trace->Lines().empty());
}

// Walks through a complete entry: product, last activity, patches, subsystems and policies are
// each given a value the agent did not have before, and the old record and marker are checked for
// what must survive.
TEST_F(ClientInfo, TheAgentsEntryReplacesItsProductPatchesSubsystemsAndPolicies)
{
    m_agent->SetProductInfo(SmartPtr<CZemObject::CProductInfo>(
        new CZemObject::CProductInfo(7, 0x00050006, 1, 0x100, 2, true)));
    // Holding on to the old record allows two checks: that its build is still 7 after the load,
    // and that the new record is another object. While it is held, its address cannot be used
    // again for the new one.
    SmartPtr<CZemObject::CProductInfo> const before = m_agent->GetProductInfo();
    // The marker of the stored information stays what it was.
    m_agent->SetSecuritySubsystemInfo(SmartPtr<VelixServer::CSecuritySubsystemInfo>(
                                          new VelixServer::CSecuritySubsystemInfo),
                                      9, CZemService::SenderMarker);

    IClientInfoService::CClientInfo info;
    info.build = 4100;
    info.productFlags = 0x30;
    info.versionFlags = 0x4;
    info.lastActivity = _time_t(1710000000LL);
    info.patchesXml = kPatches;
    // The number after the name selects the kind. With 0 the text becomes the XML of a subsystem,
    // with 1 the record becomes a component with version, states and configurations, and 2 is
    // unknown. The unknown record stands in the middle, so Scanner is found only if the loop goes
    // on after it.
    info.subsystems = {
        {L"Firewall", 0, L"<SecuritySubsystem name=\"Firewall\"/>", L"", {}, {}},
        {L"Mystery", 2, L"x", L"1.0", {}, {}},
        {L"Scanner", 1, L"running", L"2.1", {{L"Engine", L"ok"}, {L"Bases", L"old"}}, {{L"Mode", L"full"}}},
    };
    info.policies = {{L"Basic", L"<Policies a=\"1\"/>"}, {L"Dacs", L"<Policies b=\"2\"/>"}};

    bool failed = false;
    VelixServer::CLoadZemConfigurationActivity::SetClientInfo(m_provider, m_agent, ClientsWith(info), failed);
    EXPECT_FALSE(failed);

    SmartPtr<CZemObject::CProductInfo> const product = m_agent->GetProductInfo();
    EXPECT_NE(before.get(), product.get()) << "a shared record changed in place";
    EXPECT_EQ(7u, before->m_build);
    EXPECT_EQ(4100u, product->m_build);
    EXPECT_EQ(0x30u, product->m_productFlags);
    EXPECT_EQ(0x4u, product->m_versionFlags);
    // What the registry does not carry stays.
    EXPECT_EQ(0x00050006u, product->m_version);
    // Build and the two flag fields come from the entry; version, product type and the reported
    // mark are carried over from the old record into the new one.
    EXPECT_EQ(0x100u, product->m_productType);
    EXPECT_TRUE(product->m_reported);
    EXPECT_EQ(1710000000LL, static_cast<long long>(m_agent->GetLastActivity()));
    ASSERT_EQ(1u, m_agent->GetPatchesInfo()->m_patches.size());
    EXPECT_EQ(L"KB100", m_agent->GetPatchesInfo()->m_patches.begin()->m_description);
    EXPECT_EQ(L"Critical", m_agent->GetPatchesInfo()->m_patches.begin()->m_severity);

    auto const marked = m_agent->GetSecuritySubsystemInfo();
    EXPECT_EQ(9u, marked->m_marker);
    auto const subsystems = marked->m_value->GetSubsystems();
    // Three records went in, yet each map holds one: Firewall here, Scanner among the components,
    // and Mystery in neither.
    ASSERT_EQ(1u, subsystems.size());
    EXPECT_EQ(L"<SecuritySubsystem name=\"Firewall\"/>", subsystems.at(L"Firewall")->GetXml());
    auto const components = marked->m_value->GetComponents();
    ASSERT_EQ(1u, components.size());
    VelixServer::CComponent const& scanner = *components.at(L"Scanner");
    EXPECT_EQ(L"2.1", scanner.m_version);
    EXPECT_EQ(L"running", scanner.m_componentState);
    // The entry has no counterpart for this state or for the reboot flag below, so the component
    // shows the text "undefined" and false.
    EXPECT_EQ(L"undefined", scanner.m_currentState);
    EXPECT_FALSE(scanner.m_rebootRequired);
    ASSERT_EQ(2u, scanner.m_states.size());
    EXPECT_EQ(L"old", scanner.m_states.at(L"Bases")->m_value);
    EXPECT_EQ(L"ok", scanner.m_states.at(L"Engine")->m_value);
    ASSERT_EQ(1u, scanner.m_configurations.size());
    EXPECT_EQ(L"full", scanner.m_configurations.at(L"Mode")->m_value);
    EXPECT_EQ(L"Mode", scanner.m_configurations.at(L"Mode")->m_name);
    // A configuration arrives as a name and a value, which leaves its version and source empty.
    EXPECT_TRUE(scanner.m_configurations.at(L"Mode")->m_version.empty());
    EXPECT_TRUE(scanner.m_configurations.at(L"Mode")->m_source.empty());
    // The record of an unknown kind is skipped with one line; its neighbours are read.
    EXPECT_EQ(std::vector<std::wstring>{L"Unknown type [2] of subsystem [Mystery]"}, Lines(0, L"Unknown type"));

    SmartPtr<VelixServer::CPolicyManager> const policies = m_agent->GetPolicyManager();
    // The entry's first part is the policy text. The second part is 0 for a policy loaded this
    // way.
    VelixServer::CPolicyManager::Entry entry;
    ASSERT_TRUE(policies->GetPolicy(L"Dacs", entry));
    EXPECT_EQ(L"<Policies b=\"2\"/>", entry.first);
    EXPECT_EQ(0u, entry.second);
    ASSERT_TRUE(policies->GetPolicy(L"Basic", entry));
    EXPECT_EQ(L"<Policies a=\"1\"/>", entry.first);
}

// Runs the same load over readable and unreadable patch texts. Each round checks the flag, the
// number of patches, the warning, and that product and policies were still stored.
TEST_F(ClientInfo, PatchTextsThatCannotBeReadSetTheFlagAndTheLoadGoesOn)
{
    struct Case {
        char const* name;
        std::wstring text;
        bool fails;
        std::size_t patches;
    } const cases[] = {
        {"empty", L"", false, 0},
        {"valid", kPatches, false, 1},
        {"not well-formed", L"<Patches><Patch>", true, 0},
        {"a patch without its build", L"<Patches><Patch><Version>1</Version><Description>d</Description></Patch>"
                                      L"</Patches>",
         true, 0},
    };
    for (Case const& c : cases) {
        // A new recorder for each case keeps its warnings apart from those of earlier cases. The
        // old service is removed first, as the new one is registered under the same type.
        SmartPtr<CTraceLines> const trace(new CTraceLines);
        m_locator->Remove(typeid(qe::ITraceService));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(trace));
        // The agent is shared by all cases, so its policies are cleared here. Finding them
        // afterwards proves that this round's load got as far as the policies.
        m_agent->SetPolicyManager(nullptr);

        IClientInfoService::CClientInfo info;
        info.build = 11;
        info.patchesXml = c.text;
        info.policies = {{L"Basic", L"<Policies/>"}};
        // Must start as false in each round, because a load that succeeds does not reset it.
        bool failed = false;
        VelixServer::CLoadZemConfigurationActivity::SetClientInfo(m_provider, m_agent, ClientsWith(info), failed);

        EXPECT_EQ(c.fails, failed) << c.name;
        // Even an unreadable text leaves a record, one without patches. The malformed text follows
        // the valid one in the table, so the count has to go from 1 back to 0: the earlier patches
        // are not kept.
        ASSERT_TRUE(m_agent->GetPatchesInfo()) << c.name;
        EXPECT_EQ(c.patches, m_agent->GetPatchesInfo()->m_patches.size()) << c.name;
        std::vector<std::wstring> warnings;
        for (auto const& [category, line] : trace->Lines())
            if (category == 1)
                warnings.push_back(line);
        if (c.fails) {
            // The warning repeats the rejected text in full after the line break, and there is
            // exactly one of it per failed load.
            EXPECT_EQ(std::vector<std::wstring>{L"[VelixServer::CLoadZemConfigurationActivity::CreatePatchesInfo] An "
                                                L"error occurred while parsing patches XML. Invalid xml:\n" +
                                                c.text},
                      warnings)
                << c.name;
        } else {
            EXPECT_TRUE(warnings.empty()) << c.name;
        }
        // The steps after the patches still ran.
        EXPECT_EQ(11u, m_agent->GetProductInfo()->m_build) << c.name;
        ASSERT_TRUE(m_agent->GetPolicyManager()) << c.name;
        VelixServer::CPolicyManager::Entry entry;
        EXPECT_TRUE(m_agent->GetPolicyManager()->GetPolicy(L"Basic", entry)) << c.name;
    }

    // The flag is only ever set: a later good text leaves it set.
    bool failed = true;
    ClientInfoLoad::CreatePatchesInfo(m_provider, kPatches, failed);
    EXPECT_TRUE(failed);

    // The agent's text reaches nothing beyond itself: an external entity is
    // never read into a description.
    failed = false;
    SmartPtr<CZemObject::CPatchesInfo> const read = ClientInfoLoad::CreatePatchesInfo(
        m_provider,
        L"<!DOCTYPE Patches [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Patches><Patch><Version>1</Version>"
        L"<Build>2</Build><Description>&x;</Description></Patch></Patches>",
        failed);
    // Both a refused text, which gives no patches, and a patch without the file's content pass
    // here. The returned record must exist in either case, since the loop reads it.
    for (auto const& patch : read->m_patches)
        EXPECT_EQ(std::wstring::npos, patch.m_description.find(L"root:")) << patch.m_description;
}

// A trace service that fails on the line about an unknown subsystem kind,
// with a framework error or with something that is no standard exception.
class CFailingTrace : public CTraceLines {
public:
    explicit CFailingTrace(bool standard) : m_standard(standard) {}
    // The text is formatted before it is searched, because the words looked for might come from an
    // argument as well as from the format. The argument list is ended before a throw can leave the
    // function.
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        std::wstring const text = platform::VFormatW(format, args);
        va_end(args);
        if (text.find(L"Unknown type") != std::wstring::npos) {
            if (m_standard)
                throw EGeneric(named_value("Text", std::string("trace refused")));
            throw 42;
        }
        // The finished text goes on as an argument of "%s", so a percent sign in it is not taken
        // for a format again. The class name in front of the call keeps it from coming back to
        // this override.
        CTraceLines::WriteTrace(category, L"%s", text.c_str());
    }
    // The base class takes lines in two forms. Both need the same check, or the failure would
    // depend on which form the load happens to use.
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override
    {
        std::wstring const text = platform::VFormatW(format, args);
        if (text.find(L"Unknown type") != std::wstring::npos) {
            if (m_standard)
                throw EGeneric(named_value("Text", std::string("trace refused")));
            throw 42;
        }
        CTraceLines::WriteTrace(category, L"%s", text.c_str());
    }
    using CTraceLines::WriteTrace;

private:
    bool m_standard;
};

// The steps run in the order product, last activity, patches, subsystems, policies. The failure
// strikes in the fourth, so the first three results must be there and the fifth must not.
TEST_F(ClientInfo, AFailureEndsTheCallTracedAndKeepsTheStepsDoneBefore)
{
    for (bool const standard : {true, false}) {
        SmartPtr<CFailingTrace> const trace(new CFailingTrace(standard));
        m_locator->Remove(typeid(qe::ITraceService));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(trace));
        // An own policy manager marks the state before the load. Finding the same pointer
        // afterwards shows that the policy step was not reached.
        SmartPtr<VelixServer::CPolicyManager> const policies(new VelixServer::CPolicyManager);
        m_agent->SetPolicyManager(policies);

        IClientInfoService::CClientInfo info;
        info.build = 12;
        info.lastActivity = _time_t(1720000000LL);
        info.patchesXml = kPatches;
        // A single record of an unknown kind is enough: the attempt to trace it is what throws.
        info.subsystems = {{L"Mystery", 7, L"", L"", {}, {}}};
        info.policies = {{L"Basic", L"<Policies/>"}};
        bool failed = false;
        EXPECT_NO_THROW(VelixServer::CLoadZemConfigurationActivity::SetClientInfo(m_provider, m_agent,
                                                                                  ClientsWith(info), failed));
        EXPECT_EQ(12u, m_agent->GetProductInfo()->m_build);
        EXPECT_EQ(1720000000LL, static_cast<long long>(m_agent->GetLastActivity()));
        EXPECT_EQ(1u, m_agent->GetPatchesInfo()->m_patches.size());
        // The steps after the failure did not run.
        EXPECT_EQ(policies.get(), m_agent->GetPolicyManager().get());

        std::vector<std::wstring> lines;
        for (auto const& [category, line] : trace->Lines())
            if (category == 2)
                lines.push_back(line);
        // The check has to stop the test, because the first element is read right after it.
        ASSERT_EQ(1u, lines.size()) << standard;
        if (standard) {
            // Position 0 means the line starts with this text. What follows is the detail of the
            // exception and is not compared, whereas the line for a non-standard exception has no
            // detail and must match as a whole.
            EXPECT_EQ(0u, lines[0].find(L"[VelixServer::CLoadZemConfigurationActivity::SetClientInfo]  exception\n"))
                << lines[0];
        } else {
            EXPECT_EQ(L"[VelixServer::CLoadZemConfigurationActivity::SetClientInfo] UNHANDLED EXCEPTION!", lines[0]);
        }
    }
}

} // namespace
