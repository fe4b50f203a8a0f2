// The configuration and objects-properties queries on the real runtime, over
// an object model that the configuration load filled from a private slapd:
// each request is run as a schema, and the answer file it names is read back
// with Python's minidom and checked with xmllint.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "load_services.h"
#include "meridot/activity_helper.h"
#include "meridot/config/get_zem_configuration_activity.h"
#include "meridot/config/get_zem_objects_properties_activity.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/config/query_document.h"
#include "meridot/config/save_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "seeded_directory.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "tiberan/penlark_service.h"
#include "tiberan/trace_settings_service.h"
#include "toys.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"

namespace {

using meridot_test::CNoCommands;
using meridot_test::CNoNotices;
using meridot_test::kLocalPort;
using meridot_test::kSales;
using meridot_test::SelfSid;
using VelixServer::CGetZemConfigurationActivity;
using VelixServer::CGetZemObjectsPropertiesActivity;
using VelixServer::CPreGetZemConfigurationActivity;
namespace msg = VelixServer::msg;

// SetUpTestSuite registers the slapd endpoint under this host name and kLocalPort, and m_store is
// built with the same pair. Both places must use the same values, or the store does not reach the
// private directory.
constexpr wchar_t kQueriesHost[] = L"dirsrv.queries.test";
// Written without braces, because the store's naming string in m_store puts them round it. The
// gateway and domain test expects the id back in this bare form too.
std::wstring const kQueriesDomain = L"d0000000-0000-4000-8000-0000000000e1";
std::wstring const kQueriesKey = L"{7e000000-0000-4000-8000-0000000000e1}";
// Must stay a direct child called Temp of C:\Server: the message-id test lists the parent
// directory and accepts exactly that one name there.
std::wstring const kQueriesTemp = L"C:\\Server\\Temp";
// Guid(4): the organisational unit Staff as the store gives it.
std::wstring const kStaff = L"{00000004-0000-0000-0000-00000000005a}";
// Attached to Sales and not to Staff, so one query over both containers shows a Policies section
// on the first and none on the second.
std::wstring const kQueriesPolicy = L"{11111111-0000-0000-0000-0000000000e1}";
// Default id for requests whose file name does not matter. A test that writes several files into
// one directory passes a fresh id per request, since a repeated id fails on the file already
// there.
std::wstring const kQueriesMessageId = L"5f1e0c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6";

// Reduces an answer file to lines that a test can compare as one string: the declaration, the root
// with its version, each part, and for each item its id, the own mark and the names of its child
// elements. The declaration is 38 characters long, so the first 40 bytes hold it; any other start
// is printed as it is. An item with neither CSID nor id leaves its place empty, which is why the
// firewall line has two blanks: "  Configuration  [FirewallConfiguration]".
char const kSummary[] = R"(import sys
import xml.dom.minidom

with open(sys.argv[1], 'rb') as f:
    data = f.read()
head = data[:40].decode('utf-8', 'replace')
print('declaration utf-8' if head.startswith('<?xml version="1.0" encoding="utf-8"?>') else 'declaration ' + head)
doc = xml.dom.minidom.parseString(data)
root = doc.documentElement


def elements(node):
    return [c for c in node.childNodes if c.nodeType == c.ELEMENT_NODE]


print(root.tagName + ' version=' + root.getAttribute('version'))
for part in elements(root):
    print(part.tagName)
    for item in elements(part):
        ident = item.getAttribute('CSID') or item.getAttribute('id')
        own = ' own' if item.getAttribute('connectionServer') == 'true' else ''
        print('  ' + item.tagName + ' ' + ident + own + ' [' + ','.join(c.tagName for c in elements(item)) + ']')
)";

// The server's own description as the queries see it. The temporary directory is the one value a
// test can change, which is how a save into a missing directory is provoked.
class CQueriedServer : public meridot_test::CServerInfoFake {
public:
    // Fixed answers, not a counter: nested or unbalanced loads make no difference to what is
    // returned here.
    LONG BeginConfigurationLoad() override { return 1; }
    LONG EndConfigurationLoad() override { return 0; }
    void SetCorruptJournalPending(bool) override {}
    bool IsCorruptJournalPending() override { return false; }
    std::wstring GetTempDirectory() override
    {
        // The string is copied while the lock is held, so the caller keeps a stable value even if
        // a test changes the directory right afterwards.
        std::lock_guard lock(m_lock);
        return m_temp;
    }
    std::wstring GetArchiveDirectory() override { return L"C:\\Server\\Archive"; }
    std::wstring GetRepositoryDirectory() override { return L"C:\\Server\\Repository"; }
    void SetTemp(std::wstring temp)
    {
        // The same lock as in the getter, since the runtime may read the directory from another
        // thread than the one the test runs on.
        std::lock_guard lock(m_lock);
        m_temp = std::move(temp);
    }

private:
    std::mutex m_lock;
    std::wstring m_temp = kQueriesTemp;
};

// No client is ever reported, so nothing in these tests depends on consoles or agents being
// connected.
class CQuietRegistry : public meridot_test::CClientInfoRecorder {
public:
    TClients GetClients(std::wstring const&, std::wstring const&) override { return {}; }
    void RemoveClients(std::vector<CClientId> const&) override {}
};

// Accepts both calls and drops them, so a configuration load or a query starts no synchronisation
// here.
class CNoSync : public Halcyra::IFdSyncService {
public:
    void Synchronize(Rix::CObjectKey const&, std::int32_t) override {}
    void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const&) override {}
};

// The firewall product: answers with a document naming the ids it was asked for.
class CPenlarkFake : public Tiberan::IPenlarkService {
public:
    // Calls that the queries have no reason to make go to NotInTheTest. The two flags and
    // GetConfiguration are the members that give a real answer, so a new call into this service
    // shows up at once.
    void AddComputer(std::wstring const&, std::wstring const&) override { meridot_test::NotInTheTest("AddComputer"); }
    void RemoveComputer(std::wstring const&) override { meridot_test::NotInTheTest("RemoveComputer"); }
    bool IsConfigurationChanged() override { return false; }
    bool IsUserSyncAllowed() override { return false; }
    std::wstring GetComputerName(std::wstring const&) override { meridot_test::NotInTheTest("GetComputerName"); }
    // Writes one Computer per id in the order given; no ids give an empty FirewallConfiguration
    // element. The ids go in without escaping, which suits SIDs but not text with markup
    // characters. The summary prints child names one level down, so the expected lines show
    // FirewallConfiguration and not the computers in it.
    std::wstring GetConfiguration(std::vector<std::wstring> const& ids) override
    {
        std::wstring text = L"<FirewallConfiguration>";
        for (std::wstring const& id : ids)
            text += L"<Computer sid=\"" + id + L"\"/>";
        return text + L"</FirewallConfiguration>";
    }
    void UpdateConfiguration(std::wstring const&) override { meridot_test::NotInTheTest("UpdateConfiguration"); }
    void RemoveItem(std::wstring const&) override { meridot_test::NotInTheTest("RemoveItem"); }
    void AllowUserSync(bool) override { meridot_test::NotInTheTest("AllowUserSync"); }
    void CreateAdministrator(std::wstring const&, qe::SecureBuf<wchar_t> const&) override
    {
        meridot_test::NotInTheTest("CreateAdministrator");
    }
    void RemoveComputerByName(std::wstring const&) override { meridot_test::NotInTheTest("RemoveComputerByName"); }
    void MoveComputer(std::wstring const&, std::wstring const&, std::wstring const&) override
    {
        meridot_test::NotInTheTest("MoveComputer");
    }
    std::wstring GetLogTemplates() override
    {
        meridot_test::NotInTheTest("GetLogTemplates");
        return {};
    }
};

// The machine root and the directory server live for the whole suite. The locator, the model, the
// store and the fakes are members, and gtest builds a new fixture object for each test, so
// gateways inserted or host names changed by one test do not reach the next. Requests go through
// Run, and the static helpers read the outputs of the finished schema.
class ConfigurationQueries : public drumlet_test::RuntimeFixture {
protected:
    static void SetUpTestSuite()
    {
        // Made first and deleted last, so the domain join and the host paths used by the tests all
        // fall within its lifetime.
        s_root = new platform::ScopedMachineRoot();
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            throw std::runtime_error("JoinDomain failed");
        s_self = SelfSid();
        // Everything before the last hyphen, so the other ids share the domain part of the own
        // SID. With an own SID of S-1-5-21-1-2-3-1000 the prefix is S-1-5-21-1-2-3 and the first
        // agent becomes S-1-5-21-1-2-3-4001.
        std::wstring const prefix = s_self.substr(0, s_self.rfind(L'-'));
        s_agent = prefix + L"-4001";
        s_second = prefix + L"-4002";
        s_child = prefix + L"-4100";
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/merquery.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        // The stream is a temporary: it is destroyed at the end of the statement, which flushes
        // and closes the file before Python is ever started on it.
        std::ofstream(s_folder + "/summary.py") << kSummary;
        using yarrick_test::Guid;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        // The number given to Guid comes back as the first group of the id the store reports:
        // Guid(2) for the domain is the {00000002-...} that the configuration test expects for the
        // container dc=alpha,dc=test.
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
        d.ous = {{"ou=Sales,dc=alpha,dc=test", Guid(3)}, {"ou=Staff,dc=alpha,dc=test", Guid(4)}};
        // Each computer entry has the SID that a record further down refers to. SRV carries the
        // own SID, which makes this process the server whose hierarchy is queried.
        d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", s_self, Guid(100), "srv.alpha.test", 532480, "",
                        static_cast<unsigned>(::getuid())},
                       {"cn=CHILD,cn=Computers,dc=alpha,dc=test", s_child, Guid(103), "child.alpha.test", 532480, ""},
                       {"cn=PC1,ou=Sales,dc=alpha,dc=test", s_agent, Guid(101), "pc1.alpha.test", 4096, ""},
                       {"cn=PC2,ou=Staff,dc=alpha,dc=test", s_second, Guid(102), "pc2.alpha.test", 4096, ""}};
        // The host name srv.alpha.test is that of the SRV entry above; the gateway and domain test
        // reads it back as the schema master's name, together with SRV's SID.
        d.securityDomains = {{kQueriesDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test",
                              L"", kQueriesKey, 1}};
        // The hierarchy: the own server has no parent, the child server names it as parent, the
        // first agent belongs to the own server and the second to the child. A query for every
        // agent must therefore reach one level below this server to find both.
        d.records = {{true, kQueriesDomain, s_self, L"", 10},
                     {true, kQueriesDomain, s_child, s_self, 11},
                     {false, kQueriesDomain, s_agent, s_self, 20},
                     {false, kQueriesDomain, s_second, s_child, 21}};
        // One key for the own domain, stored under the id the security domain entry names. Without
        // it the domain test would find no CryptoKey element.
        Yarrick2::CCryptoKeyRecord key;
        key.publicCryptoKey = {1, 2, 3};
        key.date = 133000000000000000LL;
        d.keys = {{kQueriesDomain, kQueriesKey, L"", key, L"first key", 1}};
        d.containerPolicies = {{kQueriesDomain, kSales, {{kQueriesPolicy, L"", 3, 7, L"Firewall", L"<p/>", L""}}}};
        // Common start of the three LDIF names. Each file holds one database, and the map handed
        // to the server pairs the database name with its file.
        std::string const base = s_folder + "/queries";
        // These three streams are temporaries as well, so the files are complete on disk before
        // the server object below is given their names.
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                               {"config", base + "-config.ldif"},
                                                               {"federation", base + "-federation.ldif"}});
        // The socket address is widened character by character, which is right for ASCII text
        // only.
        std::string const ldapi = s_server->Ldapi();
        // Has to happen before a fixture object's store first connects: from here on the made-up
        // host and port lead to the server's local socket.
        Yarrick2::SetEndpoint(kQueriesHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
    }

    static void TearDownTestSuite()
    {
        // The server goes before the folder is removed, because its LDIF files lie in there. The
        // pointers are cleared so that nothing can reach the deleted objects through them.
        delete s_server;
        s_server = nullptr;
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(s_folder), status);
        delete s_root;
        s_root = nullptr;
    }

    void SetUp() override
    {
        meridot_test::RegisterXmlFactories();
        // The base set-up comes ahead of everything that touches the runtime, which the
        // registrations below depend on.
        drumlet_test::RuntimeFixture::SetUp();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        // Switched off on the same server object that the load below finds through the locator, so
        // this has to precede it. 616 is also the code that records of parsing errors carry.
        for (std::uint32_t const event : {600u, 601u, 616u, 640u, 641u})
            m_server->SwitchOff(event);
        // Starts each test with an existing, empty directory. Several tests compare its whole
        // content or count its files, so a file left from an earlier test would make them fail.
        std::filesystem::remove_all(platform::HostPathFromWindows(kQueriesTemp));
        std::filesystem::create_directories(platform::HostPathFromWindows(kQueriesTemp));

        // Registers one object in two places: in m_locator, from which m_provider and the
        // communication manager are served, and in the runtime, from which the activities are. As
        // both hold the same object, a change made through a member such as m_server is seen by a
        // running query.
        auto add = [&](qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) {
            m_locator->Add(type, service);
            runtime->AddService(type, service);
        };
        add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                              SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(m_rixService));
        add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_store));
        add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(new CQuietRegistry));
        add(typeid(Halcyra::IZemPolicyNotifyService), SmartPtr<qe::IService>(new CNoNotices));
        add(typeid(Halcyra::IServerCommandService), SmartPtr<qe::IService>(new CNoCommands));
        add(typeid(Halcyra::IFdSyncService), SmartPtr<qe::IService>(new CNoSync));
        add(typeid(Tiberan::ITraceSettingsService), SmartPtr<qe::IService>(new Tiberan::CTraceSettingsService));
        add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(new CPenlarkFake));
        // The runtime's own trace service is taken out before m_lines takes its place, so the
        // activities' trace lines land where the failure test can read them.
        runtime->RemoveService(typeid(qe::ITraceService));
        add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        // Created here and not with the members, because it takes the locator, which holds the
        // services only from this point on.
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        add(typeid(velix::network::ICommunicationManagerService),
            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));

        // Reads the seeded directory through the services registered above and fills m_rix, so it
        // must follow them and precede any request. The queries under test then answer from that
        // model.
        VelixServer::CLoadZemConfigurationActivity().LoadRixFromStorage(m_provider);

        auto const activities = runtime->GetActivityFactoryLocatorService();
        // The factories are registered under the same names that the schemas below use for their
        // nodes; the name is what ties a node to its activity.
        activities->Add(CPreGetZemConfigurationActivity::m_name,
                        SmartPtr<Velix::IActivityFactory>(
                            new Velix::CActivityFactory<CPreGetZemConfigurationActivity>));
        activities->Add(CGetZemConfigurationActivity::m_name,
                        SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CGetZemConfigurationActivity>));
        activities->Add(CGetZemObjectsPropertiesActivity::m_name,
                        SmartPtr<Velix::IActivityFactory>(
                            new Velix::CActivityFactory<CGetZemObjectsPropertiesActivity>));
        // Wraps each activity in a schema of one node with the same name, so a test can start an
        // activity by its name and read its outputs when the schema ends.
        for (wchar_t const* name : {CPreGetZemConfigurationActivity::m_name, CGetZemConfigurationActivity::m_name,
                                    CGetZemObjectsPropertiesActivity::m_name})
            AddSchema(name, drumlet_test::Node(name, name));
    }

    void TearDown() override
    {
        // The runtime is taken down first, since its activities use the manager and the store that
        // are disposed after it.
        drumlet_test::RuntimeFixture::TearDown();
        m_manager->Dispose();
        m_store->Dispose();
    }

    // The action is the same for each request, also for those with an objects-properties body:
    // which activity runs is decided by the schema name given to Run, not by the message.
    static SmartPtr<velix::messaging::IMessage> Request(std::wstring const& body,
                                                        std::wstring const& messageId = kQueriesMessageId)
    {
        meridot_test::Request r;
        r.action = L"GetZemConfiguration";
        r.body = body;
        SmartPtr<velix::messaging::IMessage> const message = meridot_test::Compose(r);
        // Set after composing, so it replaces whatever id the message had. The queries name their
        // answer file after it.
        message->GetHeaders()->GetWellKnownHeaders().SetMessageID(messageId);
        return message;
    }

    // Runs one request to its end. A failing query holds its exception in an output and lets the
    // schema finish, so the check for termination applies to requests that are meant to fail as
    // well.
    drumlet_test::Ending Run(wchar_t const* activity, SmartPtr<velix::messaging::IMessage> const& message,
                             Velix::TPropertyMap extra = {})
    {
        // The map is a copy, so the caller's properties stay as they were; a Message entry already
        // in it is replaced.
        extra[L"Message"] = _value_t(message);
        drumlet_test::Ending ending = RunToEnd(activity, extra);
        EXPECT_FALSE(ending.terminated) << ending.description;
        return ending;
    }

    // An output that is missing and one without a value both read as "(unset)", a text that no
    // file path of these tests equals.
    static std::wstring Text(drumlet_test::Ending const& ending, wchar_t const* name)
    {
        auto const found = ending.outputs.find(name);
        return found == ending.outputs.end() || !found->second.has_value() ? L"(unset)" : found->second.as_wstring();
    }

    // Returns null when the request succeeded, that is when the output is missing, empty or not an
    // object. The kind is tested before the cast, which is for objects only.
    static SmartPtr<qe::CExceptionHolder> Failure(drumlet_test::Ending const& ending)
    {
        auto const found = ending.outputs.find(L"Exception");
        if (found == ending.outputs.end() || !found->second.has_value() || !found->second.is_object())
            return {};
        return value_cast<SmartPtr<qe::CExceptionHolder>>(found->second);
    }

    // A missing output gives an empty list, so callers cannot tell "not set" from "no files"; the
    // tests treat both as no file named.
    static std::vector<std::wstring> Files(drumlet_test::Ending const& ending)
    {
        auto const found = ending.outputs.find(L"TempFiles");
        if (found == ending.outputs.end())
            return {};
        return static_cast<std::vector<std::wstring>>(found->second);
    }

    // Gives the number of journal records, or the largest size_t when the output was never set.
    // The two must differ, because some queries set an empty list and others leave the output
    // alone.
    static std::size_t Journal(drumlet_test::Ending const& ending)
    {
        auto const found = ending.outputs.find(L"SessionActionInfo");
        // An empty list holds no value but is set.
        if (found == ending.outputs.end() || (!found->second.has_value() && !found->second.container()))
            return static_cast<std::size_t>(-1);
        return found->second.size();
    }

    // The summary minidom reads of the file, after xmllint accepted it.
    static std::string Summary(std::wstring const& path)
    {
        std::string const host = platform::HostPathFromWindows(path);
        int status = 0;
        // The tool's error text is folded into its output, so a failed check shows what was wrong
        // with the file. The expectation does not stop the function, and the summary is still
        // attempted.
        std::string const lint = yarrick_test::RunCommand("xmllint --noout " + yarrick_test::Quote(host) + " 2>&1",
                                                          status);
        EXPECT_EQ(0, status) << lint;
        std::string const out = yarrick_test::RunCommand(
            "python3 " + yarrick_test::Quote(s_folder + "/summary.py") + " " + yarrick_test::Quote(host) + " 2>&1",
            status);
        EXPECT_EQ(0, status) << out;
        return out;
    }

    // The order of a directory listing is unspecified, so compare it only with an empty list, a
    // single name or a count, as the tests here do.
    static std::vector<std::string> TempFolder()
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(platform::HostPathFromWindows(kQueriesTemp)))
            names.push_back(entry.path().filename().string());
        return names;
    }

    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;
    static std::wstring s_self, s_agent, s_second, s_child;

    // The order of these members matters, since they are initialised from top to bottom: the
    // provider takes the locator, and the model's service takes m_rix.
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new meridot_test::CLocatorProvider(m_locator)};
    SmartPtr<CQueriedServer> m_server{new CQueriedServer};
    SmartPtr<meridot_test::CTraceLines> m_lines{new meridot_test::CTraceLines};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<VelixServer::IRixService> m_rixService{new VelixServer::CRixService(m_rix)};
    // The store gets an empty locator of its own, separate from m_locator. Its host and local port
    // are the pair that was bound to the slapd socket, and its last argument puts the seeded
    // domain id in braces.
    SmartPtr<VelixServer::IYarrickService> m_store{new VelixServer::CYarrickServiceCore(
        SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kQueriesHost, 3890, 636, kLocalPort, 0,
        L"DC={" + kQueriesDomain + L"},DC=Vantorel-GC")};
    // Stays null until SetUp has filled the locator.
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

yarrick_test::SlapdServer* ConfigurationQueries::s_server = nullptr;
platform::ScopedMachineRoot* ConfigurationQueries::s_root = nullptr;
std::string ConfigurationQueries::s_folder;
std::wstring ConfigurationQueries::s_self;
std::wstring ConfigurationQueries::s_agent;
std::wstring ConfigurationQueries::s_second;
std::wstring ConfigurationQueries::s_child;

// The sections the writers give each kind of object, as minidom lists them.
std::string const kServerState = "State,Version,Patches,ProductVersion";
std::string const kServerProperties = "Properties,ArchivesDirectory,TempDirectory,ServerSessionSettings,TraceSettings";
std::string const kServerAll = kServerState + "," + kServerProperties;
std::string const kAgentState =
    "State,Statistics,UserSessions,Version,Patches,SecuritySubsystemInfo,HWChangeConfiguration,ProductVersion";
// Agents have one property section besides Properties itself, while servers also list their
// directories and session settings.
std::string const kAgentProperties = "Properties,TraceSettings";
// What a parent's request brings of each server whatever its flags.
std::string const kServerScaleParts = ",ArchivesDirectory,TempDirectory,TraceSettings";

// Puts everything into a single Select. Cases about several Selects write the document out by
// hand.
std::wstring ConfigurationQuery(std::wstring const& select)
{
    return L"<GetZemConfiguration><Selects><Select>" + select + L"</Select></Selects></GetZemConfiguration>";
}

// With no ids the result is an empty Objects element, which the queries take as every object of
// that type. Objects(L"servers", {}) gives <Objects type='servers'></Objects>.
std::wstring Objects(std::wstring const& type, std::vector<std::wstring> const& ids)
{
    std::wstring text = L"<Objects type='" + type + L"'>";
    for (std::wstring const& id : ids)
        text += L"<Object>" + id + L"</Object>";
    return text + L"</Objects>";
}

// Builds the line that the Python script prints for one item, so the two must change together. An
// agent with State alone reads "  ZemObject S-1-...-4001 [State]". The section list is taken as it
// stands; kServerScaleParts starts with a comma to be appended to another list, and its first
// character is cut off where it stands alone.
std::string Line(std::string const& tag, std::wstring const& id, std::string const& sections, bool own = false)
{
    return "  " + tag + " " + as_string(id) + (own ? " own" : "") + " [" + sections + "]\n";
}

// The first two lines of each summary. A document whose root has no children is expected to equal
// exactly this.
std::string const kSummaryHead = "declaration utf-8\nZemConfiguration version=1.0\n";

TEST_F(ConfigurationQueries, TheConfigurationQueryWritesWhatTheRequestChoosesInItsOrder)
{
    std::wstring const dc = L"{00000002-0000-0000-0000-00000000005a}";
    // Shares the domain part with the seeded SIDs but belongs to no seeded computer, so it tests
    // an id that is well formed and absent.
    std::wstring const unknown = s_self.substr(0, s_self.rfind(L'-')) + L"-9999";
    // The document is the full summary, so a wrong order, a repeated object and an unexpected
    // section all fail the comparison. The journal is 0 for requests that select services or use
    // the parent's form, even if they match nothing, and "not set" for servers, containers and
    // unknown types.
    struct Case {
        char const* what;
        std::wstring body;
        std::string document;
        // -1: not set.
        std::size_t journal;
    } const cases[] = {
        {"every intact server of the own hierarchy, headers only, this server flagged",
         ConfigurationQuery(Objects(L"servers", {})),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_self, "", true) + Line("ZemObject", s_child, ""),
         static_cast<std::size_t>(-1)},
        {"named servers in the request's order, twice when named twice, unknown ones left out",
         ConfigurationQuery(Objects(L"servers", {s_child, unknown, s_self, s_child}) + L"<Fields><State/></Fields>"),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_child, kServerState) +
             Line("ZemObject", s_self, kServerState, true) + Line("ZemObject", s_child, kServerState),
         static_cast<std::size_t>(-1)},
        {"servers with every field",
         ConfigurationQuery(Objects(L"servers", {s_self}) + L"<Fields><State/><Properties/><Policies/></Fields>"),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_self, kServerAll, true), static_cast<std::size_t>(-1)},
        {"every local agent with its properties; the journal is set, empty",
         ConfigurationQuery(Objects(L"services", {}) + L"<Fields><Properties/></Fields>"),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_agent, kAgentProperties) +
             Line("ZemObject", s_second, kAgentProperties),
         0},
        {"all policies ask for the firewall part, after the objects",
         ConfigurationQuery(Objects(L"services", {s_second}) + L"<Fields><State/><Policies/></Fields>"),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_second, kAgentState) + "Penlark\n" +
             "  Configuration  [FirewallConfiguration]\n",
         0},
        {"a policy named FW asks for the firewall part",
         ConfigurationQuery(Objects(L"services", {s_agent}) + L"<Fields><Policies><Basic/><FW/></Policies></Fields>"),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_agent, "") + "Penlark\n" +
             "  Configuration  [FirewallConfiguration]\n",
         0},
        {"other policy names do not; neither does fw",
         ConfigurationQuery(Objects(L"services", {s_agent}) + L"<Fields><Policies><fw/><Basic/></Policies></Fields>"),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_agent, ""), 0},
        {"every local container, without policies when none are asked for",
         ConfigurationQuery(Objects(L"adObjects", {})),
         kSummaryHead + "AdObjects\n" + Line("AdObject", dc, "") + Line("AdObject", kSales, "") +
             Line("AdObject", kStaff, ""),
         static_cast<std::size_t>(-1)},
        {"named containers in the store's order, once each, with their policies",
         ConfigurationQuery(Objects(L"adObjects", {kStaff, kSales, kStaff, L"{00000009-0000-0000-0000-00000000005a}"}) +
                            L"<Fields><Policies/></Fields>"),
         kSummaryHead + "AdObjects\n" + Line("AdObject", kSales, "Policies") + Line("AdObject", kStaff, ""),
         static_cast<std::size_t>(-1)},
        {"another type word: the root alone", ConfigurationQuery(Objects(L"consoles", {s_self})), kSummaryHead,
         static_cast<std::size_t>(-1)},
        {"the first Objects and Fields count",
         L"<GetZemConfiguration><Selects><Select>" + Objects(L"servers", {s_self}) + L"</Select><Select>" +
             Objects(L"services", {}) + L"<Fields><State/></Fields></Select></Selects></GetZemConfiguration>",
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_self, kServerState, true), static_cast<std::size_t>(-1)},
        {"a parent's form: every intact server, then every intact agent, each with the parts its parse takes",
         L"<GetZemConfiguration><Scale>self</Scale><State>true</State><Properties>false</Properties>"
         L"<Policies>true</Policies><ForceReadPersistentStorage>false</ForceReadPersistentStorage>"
         L"</GetZemConfiguration>",
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_self, kServerState + kServerScaleParts, true) +
             Line("ZemObject", s_child, kServerState + kServerScaleParts) +
             Line("ZemObject", s_agent, kAgentState + ",TraceSettings") +
             Line("ZemObject", s_second, kAgentState + ",TraceSettings"),
         0},
        {"the parent's form with its flags false still brings the directories",
         L"<GetZemConfiguration><Scale>self</Scale><State>false</State></GetZemConfiguration>",
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_self, kServerScaleParts.substr(1), true) +
             Line("ZemObject", s_child, kServerScaleParts.substr(1)) + Line("ZemObject", s_agent, "TraceSettings") +
             Line("ZemObject", s_second, "TraceSettings"),
         0},
        {"another scale selects nothing", L"<GetZemConfiguration><Scale>all</Scale></GetZemConfiguration>",
         kSummaryHead + "ZemObjects\n", 0},
        {"Selects win over a scale",
         L"<GetZemConfiguration><Scale>self</Scale><Selects><Select>" + Objects(L"servers", {s_self}) +
             L"</Select></Selects></GetZemConfiguration>",
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_self, "", true), static_cast<std::size_t>(-1)},
        {"a later Fields adds nothing to the first",
         L"<GetZemConfiguration><Selects><Select>" + Objects(L"servers", {s_self}) +
             L"<Fields><Properties/></Fields></Select><Select><Fields><State/></Fields></Select></Selects>"
             L"</GetZemConfiguration>",
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_self, kServerProperties, true),
         static_cast<std::size_t>(-1)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh id per case, because the directory is not emptied in between and a query refuses
        // to write over an existing file.
        std::wstring const id = qe::CGuid().toString();
        drumlet_test::Ending const ending = Run(CGetZemConfigurationActivity::m_name, Request(c.body, id));
        SmartPtr<qe::CExceptionHolder> const failure = Failure(ending);
        // The text after the assertion is evaluated only when it fails, so the null pointer of a
        // successful run is not dereferenced.
        ASSERT_FALSE(failure) << failure->GetException().what();
        std::wstring const path = Text(ending, L"ConfigurationFile");
        EXPECT_EQ(kQueriesTemp + L"\\" + id + L".vtcfg", path);
        // The file is announced twice, once as the answer and once in the list of temporary files,
        // under the same path.
        EXPECT_EQ(std::vector<std::wstring>{path}, Files(ending));
        EXPECT_EQ(c.document, Summary(path));
        EXPECT_EQ(c.journal, Journal(ending));
    }
}

TEST_F(ConfigurationQueries, FailuresAreTracedAndHeldAndNameNoFile)
{
    // An empty operation means that the error is of another kind and only its presence is checked.
    // A body that does not parse ends with the same operation name as one without Objects in the
    // configuration query, while the objects-properties query has a name of its own for it.
    struct Case {
        char const* what;
        wchar_t const* activity;
        std::wstring body;
        bool missingTemp;
        std::wstring operation; // of an invalid-operation error; empty for another kind
    } const cases[] = {
        {"no Objects element", CGetZemConfigurationActivity::m_name, ConfigurationQuery(L"<Fields/>"), false,
         meridot_test::LoadText(msg::ConfigurationObjectsMissing)},
        {"a body that is not XML", CGetZemConfigurationActivity::m_name, L"<GetZemConfiguration>", false,
         meridot_test::LoadText(msg::ConfigurationObjectsMissing)},
        {"Objects without a type", CGetZemConfigurationActivity::m_name,
         ConfigurationQuery(L"<Objects><Object>x</Object></Objects>"), false, L""},
        {"a temporary directory that is not there", CGetZemConfigurationActivity::m_name,
         ConfigurationQuery(Objects(L"servers", {})), true, meridot_test::LoadText(msg::ConfigurationSaveFailed)},
        {"properties: a body that is not XML", CGetZemObjectsPropertiesActivity::m_name, L"<GetZemObjectsProperties",
         false, meridot_test::LoadText(msg::RequestBodyNotValid)},
        {"properties: an id the model does not hold fails the whole request",
         CGetZemObjectsPropertiesActivity::m_name,
         L"<GetZemObjectsProperties><Select><State/><Objects><Server>" + s_self + L"</Server><Service>S-1-5-21-9"
         L"</Service></Objects></Select></GetZemObjectsProperties>",
         false, L""},
        {"properties: a temporary directory that is not there", CGetZemObjectsPropertiesActivity::m_name,
         L"<GetZemObjectsProperties/>", true, meridot_test::LoadText(msg::ObjectsPropertiesSaveFailed)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // C:\Server\Gone is created nowhere, so the request is read normally and fails when the
        // file is to be saved. The usual directory still exists, which lets the check below list
        // it.
        m_server->SetTemp(c.missingTemp ? L"C:\\Server\\Gone" : kQueriesTemp);
        // The trace lines pile up over the cases. The count from before the run proves that the
        // last line was added by this case and is not left from the one before.
        std::size_t const traced = m_lines->Lines().size();
        drumlet_test::Ending const ending = Run(c.activity, Request(c.body));
        SmartPtr<qe::CExceptionHolder> const failure = Failure(ending);
        ASSERT_TRUE(failure);
        // Compares the name held in the exception with the text loaded from the message table, so
        // the test does not depend on the wording.
        if (!c.operation.empty()) {
            EXPECT_TRUE(failure->IsInvalidOperationException());
            EXPECT_EQ(c.operation, failure->GetException().get_value("InvalidOperationName").as_wstring());
        }
        EXPECT_EQ(L"(unset)", Text(ending, L"ConfigurationFile"));
        EXPECT_TRUE(Files(ending).empty());
        // Not even a partly written file may remain, whichever step failed.
        EXPECT_TRUE(TempFolder().empty());
        // The prefix ends with its blank, then the line goes on " exception".
        std::wstring const prefix = std::wstring(L"[VelixServer::C") + c.activity + L"::Execute]  exception\n";
        // A copy of the lines, taken after the request ended.
        auto const lines = m_lines->Lines();
        ASSERT_LT(traced, lines.size());
        // Position 0 means that the line starts with the prefix. What follows it, the error's own
        // text, is left open and shown only on a mismatch.
        EXPECT_EQ(0u, lines.back().second.find(prefix)) << lines.back().second;
    }
    m_server->SetTemp(kQueriesTemp);
}

TEST_F(ConfigurationQueries, OnlyAGuidShapedMessageIdNamesTheFile)
{
    // Upper-case letters on purpose: the expected name repeats them, so a name whose letters were
    // changed on the way would be noticed.
    std::wstring const guid = L"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
    // The ids that are not kept must not fail the query. It succeeds under a generated name
    // instead, as the checks below require.
    struct Case {
        char const* what;
        std::wstring id;
        bool keptAsName;
    } const cases[] = {
        {"a GUID names the file", guid, true},
        {"a climb out of the directory gets a fresh GUID", L"..\\x", false},
        {"a GUID behind a climb is no GUID", L"..\\..\\" + guid, false},
        {"braces are not the plain form", L"{" + guid + L"}", false},
        {"a device name", L"CON", false},
        {"an empty id", L"", false},
    };
    std::string const outside = platform::HostPathFromWindows(L"C:\\Server");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so the listing further down can demand exactly one file.
        std::filesystem::remove_all(platform::HostPathFromWindows(kQueriesTemp));
        std::filesystem::create_directories(platform::HostPathFromWindows(kQueriesTemp));
        drumlet_test::Ending const ending =
            Run(CGetZemConfigurationActivity::m_name, Request(ConfigurationQuery(Objects(L"servers", {})), c.id));
        ASSERT_FALSE(Failure(ending));
        std::wstring const path = Text(ending, L"ConfigurationFile");
        // An assertion, as the next step cuts off the directory and its backslash by length. Any
        // further backslash would stay in the name and fail the comparison.
        ASSERT_EQ(0u, path.find(kQueriesTemp + L"\\"));
        std::wstring const name = path.substr(kQueriesTemp.size() + 1);
        if (c.keptAsName) {
            EXPECT_EQ(guid + L".vtcfg", name);
        } else {
            // 42 is the 36 characters of a plain GUID plus the 6 of ".vtcfg". The length is
            // asserted first, because substr(36) throws on a shorter name.
            ASSERT_EQ(42u, name.size()) << as_string(name);
            // The constructor serves as the check: it is expected to throw on text that is not a
            // GUID.
            EXPECT_NO_THROW(qe::CGuid(name.substr(0, 36)));
            EXPECT_EQ(L".vtcfg", name.substr(36));
        }
        // The one file, in the directory, for the service's account alone.
        EXPECT_EQ(std::vector<std::string>{as_string(name)}, TempFolder());
        std::vector<std::string> beside;
        // An id of ..\x taken literally would put its file here, next to Temp. The listing would
        // show it even if the reported path looked right.
        for (auto const& entry : std::filesystem::directory_iterator(outside))
            beside.push_back(entry.path().filename().string());
        EXPECT_EQ(std::vector<std::string>{"Temp"}, beside);
        struct stat st{};
        ASSERT_EQ(0, ::stat(platform::HostPathFromWindows(path).c_str(), &st));
        // The mask drops the file type bits and keeps the permissions: read and write for the
        // owner, nothing for group and others.
        EXPECT_EQ(0600u, st.st_mode & 0777u);
    }
}

TEST_F(ConfigurationQueries, TheFileIsCreatedAnewNeverOverwritten)
{
    // A file of that name already there (a repeated id) is left alone and the
    // query fails instead of writing into it.
    std::wstring const id = qe::CGuid().toString();
    // Exactly the path the query will derive from the id, translated to the host's file system so
    // that the test can create the file itself.
    std::string const taken = platform::HostPathFromWindows(kQueriesTemp + L"\\" + id + L".vtcfg");
    std::ofstream(taken) << "kept";
    drumlet_test::Ending const ending =
        Run(CGetZemConfigurationActivity::m_name, Request(ConfigurationQuery(Objects(L"servers", {})), id));
    SmartPtr<qe::CExceptionHolder> const failure = Failure(ending);
    ASSERT_TRUE(failure);
    // The same operation name as for a missing directory: a name already taken is reported as a
    // failed save.
    EXPECT_EQ(meridot_test::LoadText(msg::ConfigurationSaveFailed),
              failure->GetException().get_value("InvalidOperationName").as_wstring());
    std::ifstream in(taken);
    // Reads up to the first blank, which is enough for the single word written above; a truncated
    // or overwritten file would give something else.
    std::string content;
    in >> content;
    EXPECT_EQ("kept", content);
}

TEST_F(ConfigurationQueries, ThePreActivityReadsTheFlagBelowItsFormat)
{
    // The format names the root element below which the flag is looked for. With GetZemHierarchy
    // as format, a flag under a GetZemConfiguration root is not found and counts as false, without
    // an error.
    struct Case {
        char const* what;
        std::wstring format;
        std::wstring body;
        bool forceRead;
        bool fails;
    } const cases[] = {
        {"true", L"GetZemConfiguration",
         L"<GetZemConfiguration><ForceReadPersistentStorage>true</ForceReadPersistentStorage></GetZemConfiguration>",
         true, false},
        {"false", L"GetZemConfiguration",
         L"<GetZemConfiguration><ForceReadPersistentStorage>false</ForceReadPersistentStorage></GetZemConfiguration>",
         false, false},
        {"absent", L"GetZemConfiguration", ConfigurationQuery(Objects(L"servers", {})), false, false},
        {"the hierarchy's format", L"GetZemHierarchy",
         L"<GetZemHierarchy><ForceReadPersistentStorage>true</ForceReadPersistentStorage></GetZemHierarchy>", true,
         false},
        {"below another root than the format names", L"GetZemHierarchy",
         L"<GetZemConfiguration><ForceReadPersistentStorage>true</ForceReadPersistentStorage></GetZemConfiguration>",
         false, false},
        {"not XML", L"GetZemConfiguration", L"<GetZemConfiguration><ForceReadPersistentStorage>", false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        drumlet_test::Ending const ending =
            Run(CPreGetZemConfigurationActivity::m_name, Request(c.body), {{L"Format", _value_t(c.format)}});
        // at() throws if the output is missing, so this also demands that the flag is set when the
        // body could not be parsed; it is false then.
        EXPECT_EQ(c.forceRead, ending.outputs.at(L"ForceRead").as_bool());
        SmartPtr<qe::CExceptionHolder> const failure = Failure(ending);
        ASSERT_EQ(c.fails, static_cast<bool>(failure));
        if (failure) {
            // Here the operation name is a fixed piece of source text and not a loaded message, so
            // it must match to the letter, blanks included.
            EXPECT_EQ(L"xml::pdocument pDoc( options.c_str() )",
                      failure->GetException().get_value("InvalidOperationName").as_wstring());
        }
    }
}

// Takes any number of Select elements as text. An empty text gives a request without a Select,
// which is answered with an empty ZemObjects.
std::wstring Properties(std::wstring const& selects)
{
    return L"<GetZemObjectsProperties>" + selects + L"</GetZemObjectsProperties>";
}

TEST_F(ConfigurationQueries, TheObjectsPropertiesQueryWritesEachObjectOncePerMask)
{
    std::wstring const server = L"<Server>" + s_child + L"</Server>";
    std::wstring const self = L"<Server>" + s_self + L"</Server>";
    std::wstring const agent = L"<Service>" + s_agent + L"</Service>";
    // The expected order is servers before agents, then by mask, then by id. Masks compare as
    // signed numbers, so All, which is -1, comes before any single section. In the case with All
    // and Patches, both agents are therefore written in full before the first one follows again
    // with Patches alone.
    struct Case {
        char const* what;
        std::wstring body;
        std::string document;
    } const cases[] = {
        {"All outweighs the sections beside it",
         Properties(L"<Select><All/><State/><Objects>" + server + L"</Objects></Select>"),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_child, kServerAll)},
        {"objects listed in one Select are written under every Select's mask, the smaller mask first",
         Properties(L"<Select><State/><Objects>" + self + agent + L"</Objects></Select><Select><Properties/></Select>"),
         // Without the header section the own server's mark is not written.
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_self, "Properties") + Line("ZemObject", s_self, "State") +
             Line("ZemObject", s_agent, "Properties") + Line("ZemObject", s_agent, "State")},
        {"Selects with the same sections merge their objects",
         Properties(L"<Select><Version/><Objects>" + server + agent +
                    L"</Objects></Select><Select><Version/>"
                    L"<Objects>" +
                    server + L"</Objects></Select>"),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_child, "Version") + Line("ZemObject", s_agent, "Version")},
        {"All first, then by id; Objects/All takes every server and agent, a listed one once",
         Properties(L"<Select><All/><Objects><All/>" + agent + L"</Objects></Select><Select><Patches/><Objects>" +
                    agent + L"</Objects></Select>"),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_self, kServerAll, true) +
             Line("ZemObject", s_child, kServerAll) + Line("ZemObject", s_agent, kAgentState + "," + kAgentProperties) +
             Line("ZemObject", s_second, kAgentState + "," + kAgentProperties) + Line("ZemObject", s_agent, "Patches")},
        {"no section: the header alone", Properties(L"<Select><Objects>" + agent + L"</Objects></Select>"),
         kSummaryHead + "ZemObjects\n" + Line("ZemObject", s_agent, "")},
        {"no Select: an empty list", Properties(L""), kSummaryHead + "ZemObjects\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const id = qe::CGuid().toString();
        drumlet_test::Ending const ending = Run(CGetZemObjectsPropertiesActivity::m_name, Request(c.body, id));
        SmartPtr<qe::CExceptionHolder> const failure = Failure(ending);
        ASSERT_FALSE(failure) << failure->GetException().what();
        std::wstring const path = Text(ending, L"ConfigurationFile");
        EXPECT_EQ(kQueriesTemp + L"\\" + id + L".vtcfg", path);
        EXPECT_EQ(std::vector<std::wstring>{path}, Files(ending));
        EXPECT_EQ(c.document, Summary(path));
        // Unlike the configuration query, this one sets the list even when servers alone were
        // asked for.
        EXPECT_EQ(0u, Journal(ending));
    }
}

TEST(ObjectsPropertiesQuery, SectionNamesAndTheirBits)
{
    // The model is empty, and the ids s and a are still expected in the result: reading a request
    // does not check that the objects exist. An unknown id fails the request later, when the
    // object is written.
    SmartPtr<Rix::IRix> const empty = Rix::CreateRix(nullptr);
    // Each row proves the bits of its group together, not which name has which bit. The rows do
    // not overlap: 0x1, 0x1E, 0x1E0, 0x1E00 and 0x6000 add up to 0x7FFF, one bit for each of the
    // 15 section names.
    struct Case {
        std::wstring sections;
        std::int32_t mask;
    } const cases[] = {
        {L"<ZemAttributes/>", 0x1},
        {L"<Properties/><State/><Statistics/><UserSessions/>", 0x1E},
        {L"<Version/><ProductVersion/><SecuritySubsystemInfo/><Patches/>", 0x1E0},
        {L"<Policies/><HWChangeConfiguration/><ArchivesDirectory/><TempDirectory/>", 0x1E00},
        {L"<TraceSettings/><ServerSessionSettings/>", 0x6000},
        // The criticality level has no element; an unknown name adds nothing.
        {L"<CriticalityLevel/><Other/>", 0},
        {L"<All/>", -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(as_string(c.sections));
        auto const query = CGetZemObjectsPropertiesActivity::ReadQuery(
            Properties(L"<Select>" + c.sections + L"<Objects><Server>s</Server><Service>a</Service></Objects></Select>"),
            empty);
        // One Select makes one entry, also when its mask is 0. That entry is what lets a request
        // without sections still write an object's header.
        ASSERT_EQ(1u, query.first.size());
        EXPECT_EQ(c.mask, query.first.begin()->first);
        EXPECT_EQ(std::set<std::wstring>{L"s"}, query.first.begin()->second);
        // The agents are kept under the same mask in a map of their own; at() throws if the entry
        // is missing.
        EXPECT_EQ(std::set<std::wstring>{L"a"}, query.second.at(c.mask));
    }
}

TEST_F(ConfigurationQueries, QueriesRunWhileAgentsComeGoAndChange)
{
    // Its key becomes the parent key of the agents that the other thread inserts.
    SmartPtr<VelixServer::CHalcyra> const self = VelixServer::CActivityHelper::GetSelfServer(m_provider);
    std::wstring const prefix = s_self.substr(0, s_self.rfind(L'-'));
    std::atomic<bool> stop{false};
    // Captures the locals by reference, so the thread has to be joined before this function can
    // return.
    std::thread changer([&] {
        for (int round = 0; !stop; ++round) {
            // Eight ids take turns, ending in 5000 to 5007. Rounds 0 to 7 insert them, rounds 8 to
            // 15 find them present and delete them, and so on. They stay clear of the seeded ids,
            // so the objects that the third request names are not removed.
            Rix::CObjectKey const key =
                Rix::MakeObjectKey(L"Service", L"Vantorel", prefix + L"-" + std::to_wstring(5000 + round % 8));
            if (SmartPtr<Rix::CRixObject> const present = m_rix->TrySelect(key)) {
                m_rix->Delete(key, nullptr);
            } else {
                // The agent is filled completely before it goes into the model, so a query that
                // meets it does not find it half set up.
                SmartPtr<VelixServer::CZemService> const agent(new VelixServer::CZemService(self->GetKey(), key, false));
                agent->SetHostName(L"pc" + std::to_wstring(round) + L".alpha.test");
                agent->SetSecurityDomainId(kQueriesDomain);
                agent->SetProperties(L"<Properties/>");
                SmartPtr<Rix::CRixObject> object(agent);
                m_rix->TryInsert(object);
            }
            // Changes an agent that stays in the model and that the requests do write, so reading
            // and changing one object overlap, not just insertion and removal.
            SmartPtr<VelixServer::CZemService>(m_rix->Select(
                Rix::MakeObjectKey(L"Service", L"Vantorel", s_agent)))->SetHostName(L"pc1-" + std::to_wstring(round));
        }
    });
    std::wstring const bodies[] = {
        ConfigurationQuery(Objects(L"services", {}) + L"<Fields><State/><Properties/></Fields>"),
        ConfigurationQuery(Objects(L"servers", {})),
        // Named objects that stay: an id the query took from the model and
        // that went before it was written fails the request, as an unknown id does.
        Properties(L"<Select><All/><Objects><Server>" + s_self + L"</Server><Service>" + s_agent +
                   L"</Service></Objects></Select>"),
    };
    // The probe keeps all endings it has seen, so the wait below asks for this count plus the new
    // runs.
    std::size_t const before = probe->Endings().size();
    constexpr int kRuns = 24;
    for (int n = 0; n < kRuns; ++n) {
        // The choice of activity and the index into bodies must agree: the third body is an
        // objects-properties request, the other two are configuration requests. 24 runs give 8 of
        // each.
        wchar_t const* activity =
            n % 3 == 2 ? CGetZemObjectsPropertiesActivity::m_name : CGetZemConfigurationActivity::m_name;
        Velix::TPropertyMap properties{{L"Message", _value_t(Request(bodies[n % 3], qe::CGuid().toString()))}};
        // The base class's Run is named explicitly, since the fixture's own Run hides it and would
        // wait for each request. Started this way, the requests overlap with one another as well
        // as with the changes.
        RuntimeFixture::Run(activity, properties);
    }
    std::vector<drumlet_test::Ending> const endings = probe->WaitEndings(before + kRuns);
    // Only after the last ending, so the model keeps changing during the whole run.
    stop = true;
    // Joined ahead of the assertion below, which returns from the test when it fails. Destroying a
    // thread that is still joinable would end the process.
    changer.join();
    ASSERT_EQ(before + kRuns, endings.size());
    for (std::size_t n = before; n < endings.size(); ++n) {
        SmartPtr<qe::CExceptionHolder> const failure = Failure(endings[n]);
        EXPECT_FALSE(failure) << failure->GetException().what();
        EXPECT_EQ(1u, Files(endings[n]).size());
    }
    // One file per run: with fewer, two requests would have shared a name; with more, something
    // was left behind.
    EXPECT_EQ(static_cast<std::size_t>(kRuns), TempFolder().size());
}

// Tells a missing element, "(none)", from an element without the attribute, "(no attribute)", so a
// failed comparison shows which of the two was absent.
std::wstring Attribute(xml::pnode const& node, std::wstring const& path, wchar_t const* name)
{
    xml::pnode const element = node.get_node(_bstr_t(path));
    if (!element.valid())
        return L"(none)";
    xml::pnode const attribute = element.get_attribute(name);
    return attribute.valid() ? attribute.get_text().wstr() : L"(no attribute)";
}

TEST_F(ConfigurationQueries, TheSharedWritersOfGatewaysAndSecurityDomains)
{
    using VelixServer::CSaveZemConfigurationActivity;
    // The first two should be written. The third names a server outside the hierarchy and the last
    // has mode 1, so each is left out for one reason alone.
    struct GatewayCase {
        std::wstring id;
        ULONG mode;
        std::wstring serverId;
        std::wstring fullSchedule;
    } const gateways[] = {
        {L"g-child", 2, s_child, L"<FullSyncSchedule scheduleType=\"Daily\"><Time>01:00</Time></FullSyncSchedule>"},
        {L"g-self", 2, s_self, L""},
        {L"g-elsewhere", 2, L"S-1-5-21-9-9-9-1000", L""},
        {L"g-other-mode", 1, s_self, L""},
    };
    for (GatewayCase const& g : gateways) {
        SmartPtr<VelixServer::Gateway> const gateway(new VelixServer::Gateway(g.id, g.mode));
        gateway->SetName(L"name of " + g.id);
        gateway->SetServerId(g.serverId);
        // An empty schedule is stored for the gateways that should report the type None.
        gateway->SetFullSyncSchedule(g.fullSchedule);
        SmartPtr<Rix::CRixObject> object(gateway);
        m_rix->Insert(object);
    }
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"Root");
    CSaveZemConfigurationActivity::SaveGateways(m_provider, m_rix, root);
    // The two calls append to the same root, and the checks tell their results apart by position:
    // the first part holds the local domains, the second those of the gateway.
    CSaveZemConfigurationActivity::SaveSecurityDomains(m_provider, root, L"");
    CSaveZemConfigurationActivity::SaveSecurityDomains(m_provider, root, L"g-child");

    // Gateways of this server's subtree in synchronising mode, in the model's order.
    xml::pnodelist written = document >> xml::nodelist(L"/Root/Gateways/Gateway");
    std::vector<std::wstring> ids;
    // nextnode hands out the matches one by one and returns an invalid node at the end, which
    // stops the loop.
    for (xml::pnode g = written.nextnode(); g.valid(); g = written.nextnode())
        ids.push_back(g.get_attribute(L"id").get_text().wstr());
    EXPECT_EQ((std::vector<std::wstring>{L"g-child", L"g-self"}), ids);
    EXPECT_EQ(L"info", Attribute(document, L"//Gateway[@id='g-child']", L"action"));
    EXPECT_EQ(L"Daily", Attribute(document, L"//Gateway[@id='g-child']/FullSyncSchedule", L"scheduleType"));
    EXPECT_EQ(L"01:00", document.get_node(L"//Gateway[@id='g-child']/FullSyncSchedule/Time").get_text().wstr());
    // No partial schedule was set on any gateway, and the element is still expected, with None as
    // its type.
    EXPECT_EQ(L"None", Attribute(document, L"//Gateway[@id='g-child']/PartialSyncSchedule", L"scheduleType"));
    EXPECT_EQ(L"None", Attribute(document, L"//Gateway[@id='g-self']/FullSyncSchedule", L"scheduleType"));

    // The local domains with the forest id, the schema master and the own
    // domain's keys; a gateway's domains (none here) without them.
    xml::pnodelist parts = document >> xml::nodelist(L"/Root/SecurityDomains");
    // Asserted, because both items are used below.
    ASSERT_EQ(2, parts.length());
    xml::pnode const local = parts.item(0);
    EXPECT_EQ(kQueriesDomain, Attribute(local, L"SecurityDomain", L"id"));
    EXPECT_EQ(L"true", Attribute(local, L"SecurityDomain", L"self"));
    // Checks that the attribute exists, not its value. That the element itself is there was shown
    // by the id comparison above.
    EXPECT_NE(L"(no attribute)", Attribute(local, L"SecurityDomain", L"vtForestId"));
    // The domain entry holds a host name only. The SID expected here is that of the computer SRV,
    // which has this host name.
    EXPECT_EQ(s_self, local.get_node(L"SecurityDomain/SchemaMaster/Sid").get_text().wstr());
    EXPECT_EQ(L"srv.alpha.test", local.get_node(L"SecurityDomain/SchemaMaster/Name").get_text().wstr());
    EXPECT_TRUE(local.exist_node(L"SecurityDomain/CryptoKeys/CryptoKey"));
    // The SecurityDomains element is written even when there is nothing to put in it.
    EXPECT_EQ(0, (parts.item(1) >> xml::nodelist(L"*")).length());
}

TEST(SaveZemConfiguration, ParsingErrorsBecomeFailedJournalRecords)
{
    using VelixServer::CActivityHelper;
    using VelixServer::CSaveZemConfigurationActivity;
    CSaveZemConfigurationActivity::SessionActionList records;
    std::list<CActivityHelper::EXmlParsingError> errors{CActivityHelper::XmlParsingErrorObject,
                                                        CActivityHelper::XmlParsingErrorPolicies};
    // Turns each code into one record and empties the list of codes when all of them have been
    // recorded.
    CSaveZemConfigurationActivity::AddParsingErrors(records, errors, L"pc1.alpha.test");
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(2u, records.size());
    // Pairs each record with the code it came from; this relies on the records being in the order
    // of the codes.
    for (auto const& [record, code] :
         {std::pair{records.front(), CActivityHelper::XmlParsingErrorObject},
          std::pair{records.back(), CActivityHelper::XmlParsingErrorPolicies}}) {
        EXPECT_EQ(616u, record->eventCode);
        EXPECT_EQ(616u, record->messageTemplate);
        EXPECT_EQ(1u, record->result);
        EXPECT_TRUE(record->time.valid());
        // The single parameter is the finished message, built from the code and the computer's
        // name.
        EXPECT_EQ(std::list<std::wstring>{CActivityHelper::GetXmlParsingErrorMessage(code, L"pc1.alpha.test")},
                  record->parameters);
    }

    // An unknown code fails; what was recorded before it stays, the codes too.
    std::list<CActivityHelper::EXmlParsingError> bad{CActivityHelper::XmlParsingErrorSecuritySubsystemInfo,
                                                     static_cast<CActivityHelper::EXmlParsingError>(7)};
    // The first code adds a third record before the value 7 throws. The list of codes still has
    // both entries afterwards, so it is emptied at the end and not code by code.
    EXPECT_THROW(CSaveZemConfigurationActivity::AddParsingErrors(records, bad, L"pc1"), EGeneric);
    EXPECT_EQ(3u, records.size());
    EXPECT_EQ(2u, bad.size());
    std::list<CActivityHelper::EXmlParsingError> none;
    // With no codes to record, the earlier records are left as they are.
    CSaveZemConfigurationActivity::AddParsingErrors(records, none, L"pc1");
    EXPECT_EQ(3u, records.size());
}

} // namespace
