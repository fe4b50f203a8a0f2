// What a federation load reads from the store, against a private slapd: the
// copies a gate's storage holds (written by its synchronisation), the
// deletion records of the federation database, gates created and deleted,
// read back with ldapsearch; and the containers derived from where the
// published objects sit.

#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory_env.h"
#include "qe/guard.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/users_service.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/federation_objects.h"
#include "yarrick/yarrick.h"

namespace {

using namespace Yarrick2;
using yarrick_test::Guid;
using yarrick_test::kLocalPort;
using yarrick_test::Narrow;

constexpr wchar_t kFdLoadHost[] = L"dirsrv.fdload.test";
constexpr wchar_t kFdLoadSd[] = L"0e0e0e0e-4444-4444-8444-eeeeeeeeeeee";
constexpr wchar_t kPartner[] = L"8a8a8a8a-1111-4111-8111-aaaaaaaaaaaa";

std::wstring FdLoadSid(unsigned rid) { return L"S-1-5-21-71-72-73-" + std::to_wstring(rid); }

template <class T>
std::vector<T> All(std::shared_ptr<IEnumerator<T>> const& e)
{
    std::vector<T> out;
    e->Reset();
    while (e->MoveNext())
        out.push_back(e->Current());
    return out;
}

class FederationStorage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        yarrick_test::DirectoryEnv::Get();
        char pattern[] = "/tmp/yrkfdload.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
        d.computers = {
            {"cn=SRV,cn=Computers,dc=alpha,dc=test", FdLoadSid(1000), Guid(100), "srv.alpha.test", 532480, "",
             static_cast<unsigned>(::getuid())},
            {"cn=PC2,cn=Computers,dc=alpha,dc=test", FdLoadSid(1002), Guid(102), "pc2.alpha.test", 4096, "",
             std::nullopt}};
        d.securityDomains = {{kFdLoadSd, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, FdLoadSid(512),
                              L"srv.alpha.test", L"", L"", 1}};
        d.records = {{true, kFdLoadSd, FdLoadSid(1000), L"", 3},
                     {false, kFdLoadSd, FdLoadSid(1002), FdLoadSid(1000), 6}};
        yarrick_test::SeedGate self;
        self.id = L"_self";
        self.mode = 1;
        self.serverId = FdLoadSid(1000);
        self.usn = 2;
        d.gates = {self};
        std::string const base = s_folder + "/seed";
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        s_server = new yarrick_test::SlapdServer(d.domainSuffix,
                                                 std::map<std::string, std::string>{
                                                     {"domain", base + "-domain.ldif"},
                                                     {"config", base + "-config.ldif"},
                                                     {"federation", base + "-federation.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        SetEndpoint(kFdLoadHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
    }

    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(s_folder), status);
    }

    static std::shared_ptr<IYarrick> Open()
    {
        CLdsServer server{kFdLoadHost, 3890, 636, kLocalPort, 0, false};
        return CreateServerObjects(server, L"", qe::SecureBuf<wchar_t>(), false, false);
    }

    static yarrick_test::SlapdServer* s_server;
    static std::string s_folder;
};

yarrick_test::SlapdServer* FederationStorage::s_server = nullptr;
std::string FederationStorage::s_folder;

// An imported gate whose copies are this hierarchy's own, synchronised into
// it: what a partner would have published.
TEST_F(FederationStorage, ALoadReadsTheCopiesAndDeletionsAfterANumber)
{
    std::shared_ptr<IYarrick> const store = Open();
    std::shared_ptr<IFederation> const federation = store->GetFederation();
    CGateInfo info;
    info.id = kPartner;
    info.name = L"Partner";
    info.serverId = FdLoadSid(9000);
    info.partner = L"partner.example";
    info.fullSyncSchedule = L"<Schedule/>";
    std::unique_ptr<IGate> const gate = federation->CreateGate(info, 2);
    ASSERT_TRUE(gate);
    EXPECT_EQ(2, gate->GetMode());
    EXPECT_GT(gate->GetUsn(), 0);
    EXPECT_EQ(L"partner.example", gate->GetInfo().partner);
    EXPECT_THROW(federation->CreateGate(info, 2), qe::Guard::CInvalidOperationException);

    std::shared_ptr<IGateStorage> const storage = gate->GetStorage();
    SyncResult const first = storage->Synchronize(L"", 0, 7);
    EXPECT_EQ(3, first.updated);

    std::vector<FdObject<CServerInfo>> const servers = All(storage->EnumerateServers(0));
    ASSERT_EQ(1u, servers.size());
    EXPECT_EQ(FdLoadSid(1000), servers[0].record.id);
    EXPECT_EQ(L"srv.alpha.test", servers[0].record.hostName);
    EXPECT_EQ(L"cn=SRV,cn=Computers,dc=alpha,dc=test", servers[0].record.ldapPath);
    EXPECT_EQ(kFdLoadSd, servers[0].record.securityDomainId);
    EXPECT_EQ(532480u, servers[0].record.userAccountControl);
    // Numbers of the federation database: past the gate's own.
    EXPECT_GT(servers[0].usn, gate->GetUsn());

    std::vector<FdObject<CServiceInfo>> const agents = All(storage->EnumerateServices(0));
    ASSERT_EQ(1u, agents.size());
    EXPECT_EQ(FdLoadSid(1000), agents[0].record.parentId.toString());
    EXPECT_EQ(L"cn=PC2,cn=Computers,dc=alpha,dc=test", agents[0].record.ldapPath);

    std::vector<CFdDomain> const domains = All(storage->EnumerateDomains(0));
    ASSERT_EQ(1u, domains.size());
    EXPECT_EQ(kFdLoadSd, domains[0].id);
    EXPECT_EQ(L"Alpha", domains[0].name);
    EXPECT_EQ(L"dc=alpha,dc=test", domains[0].ldapPath);
    EXPECT_EQ(1u, domains[0].type);
    EXPECT_EQ(FdLoadSid(512), domains[0].adminsGroupId);

    // What ldapsearch sees of the copy: its own number and the account's fields.
    std::string const copy = s_server->Search("CN=Servers,CN=" + Narrow(kPartner) + ",CN=Gates,o=Vantorel Federation",
                                              "(objectClass=yrkFdCopy)", "yrkFdUsn yrkFdHostName", "one");
    EXPECT_NE(std::string::npos, copy.find("yrkFdUsn: " + std::to_string(servers[0].usn))) << copy;
    EXPECT_NE(std::string::npos, copy.find("yrkFdHostName: srv.alpha.test")) << copy;

    // From the highest number read so far: nothing.
    std::int64_t const high = std::max({servers[0].usn, agents[0].usn, domains[0].usn});
    EXPECT_TRUE(All(storage->EnumerateServers(high)).empty());
    EXPECT_TRUE(All(storage->EnumerateServices(high)).empty());
    EXPECT_TRUE(All(storage->EnumerateDomains(high)).empty());

    // A deleted agent: its copy goes, and a deletion record follows the number.
    store->DeleteService(CServiceId(FdLoadSid(1002)));
    SyncResult const second = storage->Synchronize(L"", first.usn, 7);
    EXPECT_EQ(1, second.deleted);
    EXPECT_TRUE(All(storage->EnumerateServices(0)).empty());
    std::vector<FdDeleted> const deleted = All(federation->EnumerateDeleted(high));
    ASSERT_EQ(1u, deleted.size());
    EXPECT_EQ(4, deleted[0].kind);
    EXPECT_EQ(FdLoadSid(1002), deleted[0].id);
    EXPECT_GT(deleted[0].usn, high);
    EXPECT_TRUE(All(federation->EnumerateDeleted(deleted[0].usn)).empty());

    // The gate goes with its copies; its deletion is recorded after the agent's.
    federation->DeleteGate(kPartner);
    EXPECT_FALSE(federation->FindGate(kPartner));
    EXPECT_EQ("", s_server->Search("CN=Gates,o=Vantorel Federation", "(cn=" + Narrow(kPartner) + ")", "cn", "sub"));
    std::vector<FdDeleted> const gone = All(federation->EnumerateDeleted(deleted[0].usn));
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(1, gone[0].kind);
    EXPECT_EQ(kPartner, gone[0].id);
    EXPECT_NO_THROW(federation->DeleteGate(kPartner));
    // The self gate is still there, untouched.
    EXPECT_TRUE(federation->GetSelfGate());
}

// An imported gate reads its partner's published copies in the partner's
// own directory, bound as the account the partner made for the gateway;
// nothing of them is kept or written here.
TEST_F(FederationStorage, AnImportedGateReadsThePartnersCopiesAsItsAccount)
{
    constexpr wchar_t kPartnerHost[] = L"partner.fdload.test";
    constexpr wchar_t kAccount[] = L"gw-fdload";
    constexpr wchar_t kGood[] = L"Pa55-w0rd";
    constexpr wchar_t kImported[] = L"8a8a8a8a-2222-4222-8222-bbbbbbbbbbbb";
    std::string const base = s_folder + "/seed";
    // The partner: a hierarchy of its own (seeded alike), whose own gate
    // publishes its records, and the account it made for this gateway.
    yarrick_test::SlapdServer partner("dc=test", std::map<std::string, std::string>{
                                                     {"domain", base + "-domain.ldif"},
                                                     {"config", base + "-config.ldif"},
                                                     {"federation", base + "-federation.ldif"}});
    std::string const ldapi = partner.Ldapi();
    ASSERT_EQ(ERROR_SUCCESS, SetEndpoint(kPartnerHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end())));
    CLdsServer const where{kPartnerHost, 3890, 636, kLocalPort, 0, false};
    std::shared_ptr<IYarrick> const theirs = CreateServerObjects(where, L"", qe::SecureBuf<wchar_t>(), false, false);
    SyncResult const published = theirs->GetFederation()->GetSelfGate()->GetStorage()->Synchronize(L"", 0, 7);
    ASSERT_EQ(3, published.updated);
    Tiberan::CUsersService users(kPartnerHost, kLocalPort, 0, L"");
    std::wstring secret = kGood;
    users.CreateUser(kAccount, qe::SecureBuf<wchar_t>(secret), 0x10201);

    std::shared_ptr<IYarrick> const ours = Open();
    std::shared_ptr<IFederation> const federation = ours->GetFederation();
    auto import = [&](std::wstring const& id, std::wstring const& password) {
        CGateInfo info;
        info.id = id;
        info.name = L"Partner";
        info.serverId = FdLoadSid(9000);
        info.partner = kPartnerHost;
        info.partnerPort = kLocalPort;
        info.user = kAccount;
        info.password = Tiberan::CGostCryptoService().EncryptPassword(password.data(), password.size());
        return federation->CreateGate(info, 2);
    };
    std::unique_ptr<IGate> const gate = import(kImported, kGood);
    std::shared_ptr<IGateStorage> const storage = gate->GetStorage();
    std::vector<FdObject<CServerInfo>> const servers = All(storage->EnumerateServers(0));
    ASSERT_EQ(1u, servers.size());
    EXPECT_EQ(FdLoadSid(1000), servers[0].record.id);
    EXPECT_EQ(L"srv.alpha.test", servers[0].record.hostName);
    // The partner's numbers, as its directory shows them.
    std::string const copy = partner.Search("CN=Servers,CN=_self,CN=Gates,o=Vantorel Federation",
                                            "(objectClass=yrkFdCopy)", "yrkFdUsn", "one");
    EXPECT_NE(std::string::npos, copy.find("yrkFdUsn: " + std::to_string(servers[0].usn))) << copy;
    EXPECT_EQ(1u, All(storage->EnumerateServices(0)).size());
    EXPECT_EQ(1u, All(storage->EnumerateDomains(0)).size());
    EXPECT_TRUE(All(storage->EnumerateServers(servers[0].usn)).empty());
    // Nothing of the partner's is kept here, and nothing is written there.
    EXPECT_EQ("", s_server->Search("CN=Gates,o=Vantorel Federation", "(objectClass=yrkFdCopy)", "cn", "sub"));
    EXPECT_THROW(storage->Synchronize(L"", 0, 7), qe::Guard::CInvalidOperationException);

    // A wrong password, and the account once the partner deleted it, read nothing.
    constexpr wchar_t kWrong[] = L"8a8a8a8a-3333-4333-8333-cccccccccccc";
    std::unique_ptr<IGate> const wrong = import(kWrong, L"not-the-password");
    EXPECT_THROW(wrong->GetStorage()->EnumerateServers(0), EGeneric);

    // The two directories count apart. Once the partner's numbers are read,
    // ours continue above them, so a load that keeps the highest number it
    // saw still finds our later deletion records.
    auto ourCounter = [&] {
        std::string const text = s_server->Search("o=Vantorel Federation", "(objectClass=*)", "yrkUsn", "base");
        std::size_t const at = text.find("yrkUsn: ");
        return at == std::string::npos ? -1LL : std::stoll(text.substr(at + 8));
    };
    std::int64_t const partnerHigh = std::max(servers[0].usn, All(storage->EnumerateServices(0)).at(0).usn);
    EXPECT_GE(ourCounter(), partnerHigh);
    std::int64_t const high = ourCounter();

    // An agent the partner deleted: its deletion record there becomes one of
    // ours, above high, whichever directory counted further; the gate that
    // read it does not count as changed, a second call takes nothing again,
    // and the gate whose partner refuses it does not hold the others up.
    theirs->DeleteService(CServiceId(FdLoadSid(1002)));
    SyncResult const removed = theirs->GetFederation()->GetSelfGate()->GetStorage()->Synchronize(L"", published.usn, 7);
    ASSERT_EQ(1, removed.deleted);
    std::vector<FdDeleted> const taken = All(federation->EnumerateDeleted(high));
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(4, taken[0].kind);
    EXPECT_EQ(FdLoadSid(1002), taken[0].id);
    EXPECT_GT(taken[0].usn, high);
    EXPECT_EQ(1u, All(federation->EnumerateDeleted(high)).size());
    EXPECT_TRUE(All(federation->EnumerateDeleted(taken[0].usn)).empty());
    EXPECT_EQ(gate->GetUsn(), federation->FindGate(kImported)->GetUsn());
    std::string const mark = s_server->Search("CN=Gates,o=Vantorel Federation", "(cn=" + Narrow(kImported) + ")",
                                              "yrkGatePartnerDeletedUsn", "one");
    EXPECT_EQ(std::string::npos, mark.find("yrkGatePartnerDeletedUsn: 0")) << mark;
    EXPECT_NE(std::string::npos, mark.find("yrkGatePartnerDeletedUsn: ")) << mark;

    // The agent published again: a gate that reads the partner for the first
    // time takes the earlier deletion for superseded by the later copy.
    theirs->CreateService(CServiceId(FdLoadSid(1002)), 1, 0);
    ASSERT_EQ(1, theirs->GetFederation()->GetSelfGate()->GetStorage()->Synchronize(L"", removed.usn, 7).updated);
    constexpr wchar_t kAgain[] = L"8a8a8a8a-4444-4444-8444-dddddddddddd";
    std::unique_ptr<IGate> const again = import(kAgain, kGood);
    EXPECT_EQ(1u, All(federation->EnumerateDeleted(high)).size());
    EXPECT_EQ(1u, All(again->GetStorage()->EnumerateServices(0)).size());

    users.DeleteUser(kAccount);
    EXPECT_THROW(gate->GetStorage()->EnumerateServers(0), EGeneric);
    // A partner that cannot be read leaves our own records readable.
    EXPECT_EQ(1u, All(federation->EnumerateDeleted(high)).size());

    federation->DeleteGate(kImported);
    federation->DeleteGate(kWrong);
    federation->DeleteGate(kAgain);
    SetEndpoint(kPartnerHost, kLocalPort, L"");
}

TEST(ContainerStorage, DerivesEachContainerOnceParentsFirst)
{
    DomainRefList const domains{{L"sd-a", L"DC=alpha,DC=test"}, {L"sd-b", L"OU=Sales,DC=alpha,DC=test"}};
    struct Added {
        std::wstring dn;
        std::wstring domain;
        bool isDomain;
    };
    struct Case {
        char const* name;
        std::vector<Added> added;
        // (id, kind, parent id, domain ids joined by ',')
        std::vector<std::vector<std::wstring>> expected;
    };
    std::vector<Case> const cases = {
        {"a computer directly in the domain", {{L"CN=PC1,CN=Computers,DC=alpha,DC=test", L"sd-a", false}},
         {{L"dc=alpha,dc=test", L"1", L"", L"sd-a"}}},
        {"a computer in a nested unit",
         {{L"CN=PC2,OU=East,OU=Sales,DC=alpha,DC=test", L"sd-b", false}},
         {{L"ou=sales,dc=alpha,dc=test", L"2", L"", L"sd-b"},
          {L"ou=east,ou=sales,dc=alpha,dc=test", L"2", L"ou=sales,dc=alpha,dc=test", L"sd-b"}}},
        {"a security domain's own root, then an object in it",
         {{L"DC=alpha,DC=test", L"sd-a", true}, {L"CN=S,CN=Computers,DC=alpha,DC=test", L"sd-x", false}},
         {{L"dc=alpha,dc=test", L"1", L"", L"sd-a,sd-x"}}},
        {"outside every domain, or no DN", {{L"CN=PC,DC=other,DC=test", L"sd-a", false}, {L"not a dn", L"", false}},
         {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<IAdContainerStorage> const storage = CreateContainerStorage(domains);
        for (Added const& a : c.added)
            storage->AddObject(a.dn, a.domain, a.isDomain);
        std::vector<std::vector<std::wstring>> got;
        for (CContainerInfo const& info : All(storage->GetContainers())) {
            std::wstring ids;
            for (std::wstring const& id : info.securityDomainIds)
                ids += (ids.empty() ? L"" : L",") + id;
            got.push_back({info.id.id, std::to_wstring(info.id.kind), info.parentId.id, ids});
        }
        EXPECT_EQ(c.expected, got);
    }
}

TEST(ContainerStorage, KeepsTheContainersGatheredBefore)
{
    DomainRefList const domains{{L"sd-a", L"DC=alpha,DC=test"}};
    std::shared_ptr<IAdContainerStorage> const first = CreateContainerStorage(domains);
    first->AddObject(L"CN=PC1,OU=Sales,DC=alpha,DC=test", L"sd-a", false);
    std::shared_ptr<IAdContainerStorage> const second = CreateContainerStorage(domains, first->GetContainers());
    second->AddObject(L"CN=PC2,OU=East,DC=alpha,DC=test", L"sd-a", false);
    std::vector<std::wstring> ids;
    for (CContainerInfo const& info : All(second->GetContainers()))
        ids.push_back(info.id.id);
    EXPECT_EQ((std::vector<std::wstring>{L"dc=alpha,dc=test", L"ou=sales,dc=alpha,dc=test", L"ou=east,dc=alpha,dc=test"}),
              ids);
}

TEST(FdAccumulator, OffersEachRecordToItsStrategiesAndStartsOverOnReset)
{
    std::vector<FdObject<CServerInfo>> records(3);
    // Above the start, so that offering it after a reset would show.
    records[0].usn = 15;
    records[0].record.ldapPath = L"CN=A,OU=X,DC=alpha,DC=test";
    records[1].usn = 12;
    records[1].record.ldapPath = L"CN=B,DC=alpha,DC=test";
    records[2].usn = 9;
    using Record = FdObject<CServerInfo>;
    MaxUsnStrategy<Record> max(10);
    ContainerAccStrategy<Record> containers({{L"sd-a", L"DC=alpha,DC=test"}}, nullptr);
    FdAccumulator<Record> walk(std::make_shared<CVectorEnumerator<Record>>(records), {&containers, &max});
    walk.Reset();
    int count = 0;
    while (walk.MoveNext()) {
        walk.Current();
        ++count;
    }
    EXPECT_EQ(3, count);
    EXPECT_EQ(15, max.GetMaxUsn());
    EXPECT_EQ(2u, All(containers.GetContainers()).size());
    // A record not taken by Current is not offered.
    walk.Reset();
    EXPECT_EQ(10, max.GetMaxUsn());
    EXPECT_TRUE(walk.MoveNext());
    EXPECT_EQ(10, max.GetMaxUsn());
    EXPECT_TRUE(All(containers.GetContainers()).empty());
}

} // namespace
