/*
 * Builds a small domain in a private slapd and loads an object model from it. StartDirectory runs
 * once per suite: it joins the test domain, takes this computer's SID, describes the directory
 * around that SID, writes it as LDIF files, starts the server on them and registers its socket in
 * the endpoint map. Each test then calls AddServices and after it LoadModel, which finds its
 * services through the locator that AddServices filled. The static members carry the running
 * directory from StartDirectory to StopDirectory, while the store, the locator and the model
 * belong to the single test.
 */
#include "seeded_model.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "halcyra/server_services.h"
#include "load_services.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "tiberan/trace_settings_service.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace meridot_test {

namespace {

// The recorder it derives from raises on GetClients; this one answers with an empty collection, so
// whoever lists the clients finds none known.
class CFreshRegistry : public CClientInfoRecorder {
public:
    TClients GetClients(std::wstring const&, std::wstring const&) override { return {}; }
};

} // namespace

// Owned from StartDirectory to StopDirectory and null before and after. The header only
// forward-declares both pointed-to types, so they have to be created and deleted here, where the
// types are complete.
yarrick_test::SlapdServer* SeededModelTest::s_server = nullptr;
platform::ScopedMachineRoot* SeededModelTest::s_root = nullptr;
std::string SeededModelTest::s_folder;
std::wstring SeededModelTest::s_self;

// The order of the entries is part of the data: StartDirectory numbers the keys by position, so an
// entry put in the middle renumbers those behind it.
std::vector<RecoveryKeySeedKey> const& RecoveryKeySeed()
{
    static std::vector<RecoveryKeySeedKey> const keys = {
        {4001, L"RK-PC1-C", 1, L"FDE", 1700000000, L"B\u00fcro \U0001F511"},
        {4001, L"RK-PC1-R", 2, L"FDE", 0, L""},
        {4002, L"RK-PC2-C", 0, L"FDE", 1700000002, L""},
        {4003, L"RK-PC3-D", 1, L"DSKCRYPT", 1700000003, L""},
        {4003, L"RK-PC3-X", 3, L"FDE", 1700000004, L""},
        {4099, L"RK-GONE-C", 1, L"FDE", 1700000005, L""},
        {4009, L"RK-PC9-C", 1, L"FDE", 1700000006, L""},
        {4009, L"RK-PC9-R", 2, L"FDE", 1700000007, L""},
    };
    return keys;
}

// Replaces what follows the last hyphen: S-1-5-21-1-2-3-1000 with rid 4001 gives
// S-1-5-21-1-2-3-4001. Without a hyphen the whole text is kept and the rid appended to it.
std::wstring SiblingSid(std::wstring const& self, unsigned rid)
{
    return self.substr(0, self.rfind(L'-')) + L"-" + std::to_wstring(rid);
}

// The provider is made from m_locator while that is still empty; AddServices fills it later. The
// store gets a separate empty locator, so it does not see the services added there. The braces
// around the domain id are added here, so the seed must give the id without them. Port 389 has to
// stay among the ports, because StartDirectory registers the host under it.
SeededModelTest::SeededModelTest(SeededDomain const& domain)
    : m_locator(new qe::CServiceLocator()),
      m_provider(new CLocatorProvider(m_locator)),
      m_store(new VelixServer::CYarrickServiceCore(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false,
                                                   domain.host, 3890, 636, 389, 0,
                                                   L"DC={" + domain.domain + L"},DC=Vantorel-GC"))
{
}

void SeededModelTest::StartDirectory(SeededDomain const& domain)
{
    s_root = new platform::ScopedMachineRoot();
    if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
        throw std::runtime_error("JoinDomain failed");
    SmartPtr<qe::CNtSystemService> const system(
        new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
    // Read after the join, since it is the SID of the domain's computer account. The other
    // accounts' SIDs are derived from it, so seeding cannot start earlier.
    s_self = system->GetDomainComputerSID()->toString();
    std::string pattern = domain.folderPattern;
    // mkdtemp writes the final name over the trailing XXXXXX of its argument, hence the writable
    // copy of folderPattern. s_folder is set only once the folder exists, because StopDirectory
    // deletes whatever it names.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    s_folder = pattern;
    using yarrick_test::Guid;
    yarrick_test::SeedDirectory d;
    d.domainSuffix = "dc=test";
    d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
    // kSales in seeded_directory.h spells out the id that Guid(3) gives, so the two must change
    // together.
    d.ous = {{"ou=Sales,dc=alpha,dc=test", Guid(3)}};
    // SRV is this computer: it takes s_self unchanged and the user id the test process runs under.
    // The others get sibling SIDs by rid.
    d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", s_self, Guid(100), "srv.alpha.test", 532480, "",
                    static_cast<unsigned>(::getuid())},
                   {"cn=SRV2,cn=Computers,dc=alpha,dc=test", SiblingSid(s_self, 4100), Guid(101), "srv2.alpha.test",
                    532480, ""},
                   {"cn=PC1,ou=Sales,dc=alpha,dc=test", SiblingSid(s_self, 4001), Guid(102), "pc1.alpha.test", 4096,
                    ""},
                   {"cn=PC2,ou=Sales,dc=alpha,dc=test", SiblingSid(s_self, 4002), Guid(103), "pc2.alpha.test", 4096,
                    ""},
                   {"cn=PC3,ou=Sales,dc=alpha,dc=test", SiblingSid(s_self, 4003), Guid(104), "pc3.alpha.test", 4096,
                    ""}};
    if (domain.recoveryKeys) {
        d.computers.push_back({"cn=PC9,ou=Sales,dc=alpha,dc=test", SiblingSid(s_self, 4009), Guid(109),
                               "pc9.alpha.test", 4096, ""});
        long long usn = 0;
        for (RecoveryKeySeedKey const& k : RecoveryKeySeed()) {
            Yarrick2::CRecoveryKeyRecord r;
            r.id = k.id;
            r.kind = k.kind;
            r.subsystem = k.subsystem;
            r.bindId = L"bind-" + k.id;
            r.bindName = L"Volume " + k.id;
            // The increment comes before usn is used below, so container and usn agree: the first
            // key gets bytes 00 FF 01 and usn 1, the eighth 00 FF 08 and usn 8.
            r.cryptoContainer = {0, 0xFF, static_cast<std::uint8_t>(++usn)};
            r.time = k.time;
            r.cryptoKeyId = domain.key;
            r.comment = k.comment;
            // The key is filed under the SID made from its rid, whether or not d.computers has
            // that account; for 4099 it has none.
            d.recoveryKeys.push_back({SiblingSid(s_self, k.rid), r, usn});
        }
    }
    d.securityDomains = {
        {domain.domain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", domain.key, 1}};
    Yarrick2::CCryptoKeyRecord key;
    key.publicCryptoKey = {1, 2, 3};
    key.date = 133000000000000000LL;
    d.keys = {{domain.domain, domain.key, L"", key, L"", 1}};
    // The fourth member names the server above: empty for this one, s_self for SRV2, and SRV2's
    // SID for rid 4002, which is what puts PC2 below SRV2. The leading flag is true for the two
    // servers and false for the agents.
    d.records = {{true, domain.domain, s_self, L"", 10},
                 {true, domain.domain, SiblingSid(s_self, 4100), s_self, 11},
                 {false, domain.domain, SiblingSid(s_self, 4001), s_self, 20},
                 {false, domain.domain, SiblingSid(s_self, 4002), SiblingSid(s_self, 4100), 21},
                 {false, domain.domain, SiblingSid(s_self, 4003), s_self, 22}};
    std::string const base = s_folder + "/seed";
    // Each stream is a temporary that closes at the end of its statement, so the four files are
    // complete before the server below is given their paths.
    std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
    std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
    std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
    std::ofstream(base + "-keys.ldif") << yarrick_test::KeysLdif(d);
    s_server = new yarrick_test::SlapdServer(
        d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                           {"config", base + "-config.ldif"},
                                                           {"federation", base + "-federation.ldif"},
                                                           {"keys", base + "-keys.ldif"}});
    std::string const ldapi = s_server->Ldapi();
    // Has to follow the server's start, because the address comes from the running server. Host
    // and port must match what the constructor gives the store.
    Yarrick2::SetEndpoint(domain.host, 389, std::wstring(ldapi.begin(), ldapi.end()));
}

void SeededModelTest::StopDirectory()
{
    // Takes things down in reverse: the server before the folder with its seed files, the machine
    // root last. The pointers are reset so that a later StartDirectory begins from null.
    delete s_server;
    s_server = nullptr;
    int status = 0;
    yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(s_folder), status);
    delete s_root;
    s_root = nullptr;
}

void SeededModelTest::AddServices()
{
    RegisterXmlFactories();
    // A failed ASSERT_EQ returns from this function only; the caller carries on with a locator
    // that has no services yet.
    ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
    // The fake reports tracking as on for events it was not told about, so the ones to be silent
    // are named here.
    for (std::uint32_t const event : {600u, 601u, 616u, 640u, 641u})
        m_server->SwitchOff(event);
    m_locator->Add(typeid(qe::INtSystemService),
                   SmartPtr<qe::IService>(
                       new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
    // The trace lines, server fake, model service and store are the fixture's own members, so a
    // test can look at the same objects that the code under test used.
    m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
    m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
    m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(m_rixService));
    m_locator->Add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_store));
    m_locator->Add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(new CFreshRegistry));
    m_locator->Add(typeid(Halcyra::IZemPolicyNotifyService), SmartPtr<qe::IService>(new CNoNotices));
    m_locator->Add(typeid(Halcyra::IServerCommandService), SmartPtr<qe::IService>(new CNoCommands));
    m_locator->Add(typeid(Tiberan::ITraceSettingsService), SmartPtr<qe::IService>(new Tiberan::CTraceSettingsService));
}

void SeededModelTest::LoadModel()
{
    // Needs AddServices first: the load gets at its services through m_provider, and the model
    // service registered there wraps m_rix, which the tests query.
    VelixServer::CLoadZemConfigurationActivity().LoadRixFromStorage(m_provider);
    // Emptied after the load, so a query starts with a bare folder whatever the load or an earlier
    // test left. remove_all accepts a missing folder.
    std::filesystem::remove_all(platform::HostPathFromWindows(kSeededTemp));
    std::filesystem::create_directories(platform::HostPathFromWindows(kSeededTemp));
}

// Closes this test's store only; the slapd goes on for the next test. A fixture that overrides
// TearDown has to call this one.
void SeededModelTest::TearDown() { m_store->Dispose(); }

} // namespace meridot_test
