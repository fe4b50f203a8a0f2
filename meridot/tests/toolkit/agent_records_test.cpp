// Agent records made and removed through the toolkit on a real directory: a
// private slapd started through scripts/slapd-fixture and seeded with one
// security domain, this server's computer and record and the agents'
// computers, reached through the framework's server-objects and
// integrity-control services; the firewall product's state file and journal
// are those of its real stand-in. What was written is read back with
// ldapsearch and through the store. This server's security domain is looked
// up the same way.

#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "console_user.h"
#include "install/install_accounts.h"
#include "object_keys.h"
#include "seeded_directory.h"
#include "text_helpers.h"
#include "trace_lines.h"
#include "ko/strings.h"
#include "meridot_test_support.h"
#include "platform/format.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/sid.h"
#include "qe/trace_service.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "saffen/check_integrity_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "tiberan/penlark_service.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using yarrick_test::Guid;

constexpr wchar_t kRecordsHost[] = L"dirsrv.records.test";
constexpr wchar_t kNowhere[] = L"nowhere.records.test";
constexpr wchar_t kRecordsServerSid[] = L"S-1-5-21-7-22-33-1000";

std::wstring AgentSid(unsigned rid) { return L"S-1-5-21-7-22-33-" + std::to_wstring(rid); }
std::string PartitionDn() { return "DC={" + Narrow(kSecurityDomain) + "},DC=Vantorel-GC"; }

using CTraceLines = meridot_test::CTraceLines;

// An integrity list that fails with something that is no standard exception.
class COddIntegrity : public VelixServer::ICheckIntegrityService {
public:
    void AddComputer(qe::CSid const&) override { throw 42; }
    void RemoveComputer(qe::CSid const&) override { throw 42; }
};

class AgentRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        char pattern[] = "/tmp/merrec.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
        d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", kRecordsServerSid, Guid(100), "srv.alpha.test", 532480,
                        "", static_cast<unsigned>(::getuid())}};
        for (unsigned rid = 1001; rid <= 1008; ++rid)
            d.computers.push_back({"cn=PC" + std::to_string(rid) + ",cn=Computers,dc=alpha,dc=test", AgentSid(rid),
                                   Guid(rid), "pc" + std::to_string(rid) + ".alpha.test", 4096, ""});
        d.securityDomains = {
            {kSecurityDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", L"", 1}};
        d.records = {{true, kSecurityDomain, kRecordsServerSid, L"", 10}};
        std::ofstream(s_folder + "/domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(s_folder + "/config.ldif") << yarrick_test::ConfigLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix,
            std::map<std::string, std::string>{{"domain", s_folder + "/domain.ldif"}, {"config", s_folder + "/config.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        Yarrick2::SetEndpoint(kRecordsHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
        // Port 1 of the loopback refuses at once.
        Yarrick2::SetEndpoint(kNowhere, kLocalPort, L"ldap://127.0.0.1:1");
    }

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
        std::wstring password = L"unused";
        std::string const test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_penlark = SmartPtr<Tiberan::CPenlarkService>(new Tiberan::CPenlarkService(
            {L"localhost", L"ALPHA", L"fw", qe::SecureBuf<wchar_t>(password)}, L"C:\\Penlark\\" + as_wstring(test)));
        m_parent->SetHostName(L"srv.alpha.test");
    }

    void TearDown() override
    {
        m_directory->Dispose();
        m_integrity->Dispose();
    }

    static SmartPtr<VelixServer::CCheckIntegrityService> Integrity(std::wstring const& host)
    {
        std::string const dn = PartitionDn();
        return SmartPtr<VelixServer::CCheckIntegrityService>(new VelixServer::CCheckIntegrityService(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, host, kLocalPort, 0,
            std::wstring(dn.begin(), dn.end())));
    }

    // The computers ldapsearch finds in the integrity-control list.
    static std::set<std::wstring> Listed()
    {
        std::set<std::wstring> out;
        std::istringstream in(s_server->Search(PartitionDn(), "(objectClass=yrkIntegrityComputer)", "cn", "sub"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("cn: ", 0) == 0)
                out.insert(as_wstring(line.substr(4)));
        return out;
    }

    // The firewall product's journal as "operation sid host" lines.
    std::vector<std::wstring> Journal()
    {
        std::vector<std::wstring> out;
        for (auto const& call : m_penlark->ReadJournal())
            out.push_back(call.m_operation + L" " + call.m_sid + L" " + call.m_host + (call.m_failed ? L" failed" : L""));
        return out;
    }

    std::shared_ptr<Yarrick2::IYarrick> Store() { return m_directory->GetStore(); }

    static _value_t const* Property(Yarrick2::CServiceInfo const& record, std::wstring const& name)
    {
        for (auto const& [n, v] : record.properties)
            if (n == name)
                return &v;
        return nullptr;
    }

    void Create(std::wstring const& sid, bool withParent, ULONG v1, ULONG v2, bool isLinux)
    {
        CActivityHelper::CreateZemService(Store(), SmartPtr<VelixServer::ICheckIntegrityService>(m_integrity),
                                          SmartPtr<Tiberan::IPenlarkService>(m_penlark), sid,
                                          withParent ? m_parent : SmartPtr<VelixServer::CHalcyra>(), v1, v2, isLinux);
    }

    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory{new VelixServer::CYarrickServiceCore(
        SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kRecordsHost, 3890, 636, kLocalPort, 0, L"")};
    SmartPtr<VelixServer::CCheckIntegrityService> m_integrity = Integrity(kRecordsHost);
    SmartPtr<Tiberan::CPenlarkService> m_penlark;
    SmartPtr<VelixServer::CHalcyra> m_parent{new VelixServer::CHalcyra(
        Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", kRecordsServerSid))};
    // The steps run inside a console's change, under its user.
    meridot_test::CConsoleUser m_console;
};

yarrick_test::SlapdServer* AgentRecords::s_server = nullptr;
platform::ScopedMachineRoot* AgentRecords::s_root = nullptr;
std::string AgentRecords::s_folder;

TEST_F(AgentRecords, CreatedWithOrWithoutAParentServer)
{
    struct Case {
        std::wstring sid;
        bool withParent;
        ULONG v1, v2;
        bool isLinux;
    } const cases[] = {
        {AgentSid(1001), true, 5, 1, true},
        {AgentSid(1002), false, 6, 0xFFFFFFFFu, false},
    };
    for (Case const& c : cases)
        Create(c.sid, c.withParent, c.v1, c.v2, c.isLinux);

    for (Case const& c : cases) {
        Yarrick2::CServiceInfo const record = Store()->GetService(Yarrick2::CServiceId(c.sid));
        EXPECT_EQ(c.v1, record.majorVersion);
        EXPECT_EQ(c.v2, record.minorVersion);
        EXPECT_EQ(c.withParent ? kRecordsServerSid : L"", record.parentId.toString());
        _value_t const* os = Property(record, L"ServiceVtComputerOsType");
        ASSERT_NE(nullptr, os);
        EXPECT_EQ(c.isLinux ? 10u : 100u, static_cast<ULONG>(*os));
    }
    // Both are in the integrity list (other cases of the suite add agents of their own).
    std::set<std::wstring> const listed = Listed();
    EXPECT_EQ(1u, listed.count(AgentSid(1001)));
    EXPECT_EQ(1u, listed.count(AgentSid(1002)));
    // Only the agent with a parent server reaches the firewall product.
    EXPECT_EQ(std::vector<std::wstring>{L"AddComputer " + AgentSid(1001) + L" srv.alpha.test"}, Journal());
}

TEST_F(AgentRecords, ACreateThatFailsKeepsTheStepsBeforeIt)
{
    m_penlark->InjectFailure(AgentSid(1003), true);
    EXPECT_THROW(Create(AgentSid(1003), true, 5, 0, false), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(1u, Listed().count(AgentSid(1003)));
    Yarrick2::CServiceInfo const record = Store()->GetService(Yarrick2::CServiceId(AgentSid(1003)));
    EXPECT_EQ(kRecordsServerSid, record.parentId.toString());
    EXPECT_EQ(nullptr, Property(record, L"ServiceVtComputerOsType")) << "the step after the failure was made";

    // A text that is no SID fails before anything is written.
    EXPECT_THROW(Create(L"S-1-x", true, 5, 0, false), EGeneric);
    EXPECT_EQ(0u, Listed().count(L"S-1-x"));
}

TEST_F(AgentRecords, DeletedFromAllThreeInOrder)
{
    Create(AgentSid(1004), true, 5, 0, false);
    SmartPtr<CTraceLines> const trace(new CTraceLines);
    CActivityHelper::DeleteZemService(SmartPtr<qe::ITraceService>(trace), Store(),
                                      SmartPtr<VelixServer::ICheckIntegrityService>(m_integrity),
                                      SmartPtr<Tiberan::IPenlarkService>(m_penlark), AgentSid(1004), false);
    EXPECT_THROW(Store()->GetService(Yarrick2::CServiceId(AgentSid(1004))), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(0u, Listed().count(AgentSid(1004)));
    EXPECT_EQ((std::vector<std::wstring>{L"AddComputer " + AgentSid(1004) + L" srv.alpha.test",
                                         L"RemoveComputer " + AgentSid(1004) + L" "}),
              Journal());
    EXPECT_TRUE(trace->Lines().empty());

    // The firewall product, last, refuses: the failure passes, the store and
    // the list are already done.
    Create(AgentSid(1005), true, 5, 0, false);
    m_penlark->InjectFailure(AgentSid(1005), true);
    EXPECT_THROW(CActivityHelper::DeleteZemService(SmartPtr<qe::ITraceService>(trace), Store(),
                                                   SmartPtr<VelixServer::ICheckIntegrityService>(m_integrity),
                                                   SmartPtr<Tiberan::IPenlarkService>(m_penlark), AgentSid(1005),
                                                   false),
                 qe::Guard::CInvalidOperationException);
    EXPECT_THROW(Store()->GetService(Yarrick2::CServiceId(AgentSid(1005))), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(0u, Listed().count(AgentSid(1005)));
    EXPECT_TRUE(trace->Lines().empty());
}

TEST_F(AgentRecords, IgnoredFailuresAreTracedAndEndTheDelete)
{
    Create(AgentSid(1006), false, 5, 0, false);
    SmartPtr<CTraceLines> const trace(new CTraceLines);
    SmartPtr<VelixServer::CCheckIntegrityService> const unreachable = Integrity(kNowhere);
    std::wstring reason;
    try {
        unreachable->RemoveComputer(qe::CSid(AgentSid(1006)));
    } catch (std::exception const& e) {
        reason = as_wstring(e.what());
    }
    ASSERT_FALSE(reason.empty());

    // The first step fails: nothing after it runs.
    auto remove = [&](SmartPtr<VelixServer::ICheckIntegrityService> const& integrity, bool ignore) {
        CActivityHelper::DeleteZemService(SmartPtr<qe::ITraceService>(trace), Store(), integrity,
                                          SmartPtr<Tiberan::IPenlarkService>(m_penlark), AgentSid(1006), ignore);
    };
    EXPECT_THROW(remove(SmartPtr<VelixServer::ICheckIntegrityService>(unreachable), false), std::exception);
    EXPECT_NO_THROW(remove(SmartPtr<VelixServer::ICheckIntegrityService>(unreachable), true));
    EXPECT_THROW(remove(SmartPtr<VelixServer::ICheckIntegrityService>(new COddIntegrity), false), int);
    EXPECT_NO_THROW(remove(SmartPtr<VelixServer::ICheckIntegrityService>(new COddIntegrity), true));
    // Without a trace service the failure is swallowed all the same.
    EXPECT_NO_THROW(
        CActivityHelper::DeleteZemService(nullptr, Store(), SmartPtr<VelixServer::ICheckIntegrityService>(unreachable),
                                          SmartPtr<Tiberan::IPenlarkService>(m_penlark), AgentSid(1006), true));

    EXPECT_NO_THROW(Store()->GetService(Yarrick2::CServiceId(AgentSid(1006)))) << "the record was deleted";
    EXPECT_EQ(1u, Listed().count(AgentSid(1006)));
    EXPECT_TRUE(Journal().empty());
    std::vector<std::pair<int, std::wstring>> const expected = {
        {1, L"[VelixServer::CActivityHelper::DeleteZemService] Error occurred while delete service account [" +
                AgentSid(1006) + L"] from storage: " + reason},
        {1, L"[VelixServer::CActivityHelper::DeleteZemService] Unhandled error occurred while delete service "
            L"account [" +
                AgentSid(1006) + L"] from storage"},
    };
    EXPECT_EQ(expected, trace->Lines());
}

TEST_F(AgentRecords, TheOwnSecurityDomainByTheStoresId)
{
    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    SmartPtr<qe::IServiceProvider> const provider(new CLocatorProvider(locator));
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(rix)));
    EXPECT_THROW(CActivityHelper::GetSelfDomain(provider), EGeneric) << "without the server-objects service";
    locator->Add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_directory));

    try {
        CActivityHelper::GetSelfDomain(provider);
        ADD_FAILURE() << "a domain not in the model was found";
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ(L"No Object found", e.get_value("InvalidOperationName").as_wstring());
    }
    Rix::CObjectKey const key = Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", kSecurityDomain);
    SmartPtr<VelixServer::CSecurityDomain> const domain(new VelixServer::CSecurityDomain(Rix::g_NullKey, key));
    SmartPtr<Rix::CRixObject> other(new VelixServer::CSecurityDomain(
        Rix::g_NullKey, Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", L"other")));
    SmartPtr<Rix::CRixObject> node(domain);
    rix->Insert(node);
    rix->Insert(other);
    EXPECT_EQ(domain.get(), CActivityHelper::GetSelfDomain(provider).get());

    // Another class under the key is refused.
    rix->Delete(key, nullptr);
    SmartPtr<Rix::CRixObject> wrong(new VelixServer::CHalcyra(Rix::g_NullKey, key));
    rix->Insert(wrong);
    EXPECT_THROW(CActivityHelper::GetSelfDomain(provider), EBadCastException);
}

// The removal an ended install or uninstall makes through the services it
// finds: the account leaves all three, and a second removal (or one without
// the services) never raises.
TEST_F(AgentRecords, AnEndedInstallRemovesTheAccountThroughItsServicesAndNeverRaises)
{
    Create(AgentSid(1007), true, 5, 0, false);
    SmartPtr<CTraceLines> const trace(new CTraceLines);
    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    SmartPtr<qe::IServiceProvider> const provider(new CLocatorProvider(locator));
    locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(trace));
    EXPECT_NO_THROW(VelixServer::CInstallAccountServices::Of(provider).DeleteZemService(AgentSid(1007)));
    EXPECT_EQ(1u, Listed().count(AgentSid(1007))) << "removed without the services";

    locator->Add(typeid(VelixServer::ICheckIntegrityService), SmartPtr<qe::IService>(m_integrity));
    locator->Add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
    locator->Add(typeid(VelixServer::IVtServerObjectsService), SmartPtr<qe::IService>(m_directory));
    VelixServer::CInstallAccountServices const services = VelixServer::CInstallAccountServices::Of(provider);
    services.DeleteZemService(AgentSid(1007));
    EXPECT_EQ(0u, Listed().count(AgentSid(1007)));
    EXPECT_THROW(Store()->GetService(Yarrick2::CServiceId(AgentSid(1007))), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(L"RemoveComputer " + AgentSid(1007) + L" ", Journal().back());
    EXPECT_NO_THROW(services.DeleteZemService(AgentSid(1007)));
    bool traced = false;
    for (auto const& line : trace->Lines())
        traced = traced || line.second.find(L"Agent account not deleted from storage! Error: ") != std::wstring::npos;
    EXPECT_TRUE(traced) << "the removal without the services left no trace";
}

} // namespace
