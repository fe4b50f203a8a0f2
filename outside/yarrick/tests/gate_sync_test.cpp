// The self gate's synchronisation against a private slapd of its own: the
// gate's state and delayed-start flag as stored, and the copies its storage
// keeps of this hierarchy's servers and agents, read back with ldapsearch.

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "directory_env.h"
#include "ldif_values.h"
#include "qe/guard.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using namespace Yarrick2;
using yarrick_test::Guid;
using yarrick_test::kLocalPort;
using yarrick_test::Narrow;

constexpr wchar_t kSyncHost[] = L"dirsrv.sync.test";
constexpr wchar_t kSyncSd[] = L"0d0d0d0d-4444-4444-8444-dddddddddddd";
constexpr char kServers[] = "CN=Servers,CN=_self,CN=Gates,o=Vantorel Federation";
constexpr char kServices[] = "CN=Services,CN=_self,CN=Gates,o=Vantorel Federation";

std::wstring SyncSid(unsigned rid) { return L"S-1-5-21-61-62-63-" + std::to_wstring(rid); }

class GateSync : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The program's directory first: it sets up the machine root and the
        // client library's TLS settings, which the library reads only once.
        yarrick_test::DirectoryEnv::Get();
        char pattern[] = "/tmp/yrksync.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
        d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", SyncSid(1000), Guid(100), "srv.alpha.test", 532480, "",
                        static_cast<unsigned>(::getuid())}};
        d.securityDomains = {
            {kSyncSd, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", L"", 1}};
        // The agent 1002 shares its computer with nothing; the server 1000
        // is an agent too, so one id has a copy of each kind.
        d.records = {{true, kSyncSd, SyncSid(1000), L"", 3},
                     {false, kSyncSd, SyncSid(1000), SyncSid(1000), 4},
                     {false, kSyncSd, SyncSid(1002), SyncSid(1000), 6}};
        yarrick_test::SeedGate self;
        self.id = L"_self";
        self.mode = 1;
        self.serverId = SyncSid(1000);
        self.delayedStart = true;
        self.syncUsn = 2;
        self.syncTime = 1700000000;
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
        SetEndpoint(kSyncHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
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
        CLdsServer server{kSyncHost, 3890, 636, kLocalPort, 0, false};
        return CreateServerObjects(server, L"", qe::SecureBuf<wchar_t>(), false, false);
    }

    // (id, yrkUsnChanged) of each copy below the folder, as ldapsearch sees them.
    static std::map<std::string, std::string> Copies(char const* folder)
    {
        std::map<std::string, std::string> copies;
        std::string const out = s_server->Search(folder, "(objectClass=*)", "cn yrkUsnChanged", "one");
        std::string cn;
        std::size_t at = 0;
        while (at < out.size()) {
            std::size_t const end = out.find('\n', at);
            std::string const line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? out.size() : end + 1;
            if (line.rfind("cn: ", 0) == 0)
                cn = line.substr(4);
            else if (line.rfind("yrkUsnChanged: ", 0) == 0)
                copies[cn] = line.substr(15);
        }
        return copies;
    }

    static yarrick_test::SlapdServer* s_server;
    static std::string s_folder;
};

yarrick_test::SlapdServer* GateSync::s_server = nullptr;
std::string GateSync::s_folder;

TEST_F(GateSync, TheSelfGateKeepsItsStateApartFromItsSequenceNumber)
{
    std::shared_ptr<IFederation> const federation = Open()->GetFederation();
    bool delayed = false;
    std::unique_ptr<IGate> gate = federation->QuerySelfGate(delayed);
    ASSERT_TRUE(gate);
    EXPECT_TRUE(delayed);
    EXPECT_EQ(L"_self", gate->GetId());
    EXPECT_EQ(SyncSid(1000), gate->GetInfo().serverId);
    EXPECT_EQ(2, gate->GetSyncState().usn);
    EXPECT_EQ(1700000000, gate->GetSyncState().time);

    gate->SetSyncState({41, 1800000000});
    EXPECT_EQ(41, gate->GetSyncState().usn);
    std::string const stored = s_server->Search("CN=_self,CN=Gates,o=Vantorel Federation", "(objectClass=yrkGate)",
                                                "yrkGateSyncUsn yrkGateSyncTime yrkUsnChanged", "base");
    EXPECT_NE(std::string::npos, stored.find("yrkGateSyncUsn: 41\n")) << stored;
    EXPECT_NE(std::string::npos, stored.find("yrkGateSyncTime: 1800000000\n")) << stored;
    // Loads compare the gate's number to see a changed gate; bookkeeping
    // must not look like one.
    EXPECT_NE(std::string::npos, stored.find("yrkUsnChanged: 2\n")) << stored;
    std::unique_ptr<IGate> const again = federation->GetSelfGate();
    ASSERT_TRUE(again);
    EXPECT_EQ(41, again->GetSyncState().usn);
    EXPECT_EQ(2, again->GetUsn());
    gate->SetSyncState({2, 1700000000});
}

// One story in order: the first run copies everything, a repeat finds
// nothing, a new and a deleted record come through, and the kinds asked for
// limit what is copied.
TEST_F(GateSync, SynchronizeCopiesChangesAndDeletionsAfterTheNumber)
{
    std::shared_ptr<IYarrick> const store = Open();
    std::unique_ptr<IGate> const gate = store->GetFederation()->GetSelfGate();
    ASSERT_TRUE(gate);
    std::shared_ptr<IGateStorage> const storage = gate->GetStorage();

    struct Expected {
        std::int64_t usn;
        std::int32_t updated, deleted, skipped;
    };
    auto const check = [](SyncResult const& r, Expected const& e) {
        EXPECT_EQ(e.usn, r.usn);
        EXPECT_EQ(e.updated, r.updated);
        EXPECT_EQ(e.deleted, r.deleted);
        EXPECT_EQ(e.skipped, r.skipped);
    };

    check(storage->Synchronize(gate->GetSyncSource(), 0, 5), {6, 3, 0, 0});
    EXPECT_EQ((std::map<std::string, std::string>{{Narrow(SyncSid(1000)), "3"}}), Copies(kServers));
    EXPECT_EQ((std::map<std::string, std::string>{{Narrow(SyncSid(1000)), "4"}, {Narrow(SyncSid(1002)), "6"}}),
              Copies(kServices));
    // From where it stopped: nothing; from the start again: all current.
    check(storage->Synchronize(L"", 6, 5), {6, 0, 0, 0});
    check(storage->Synchronize(L"", 0, 5), {6, 0, 0, 3});

    // A record another writer changed, and a deleted agent.
    std::string const partition = "DC={" + Narrow(kSyncSd) + "},DC=Vantorel-GC";
    s_server->Modify("dn: CN=" + Narrow(SyncSid(1002)) + ",CN=Computers," + partition +
                     "\nchangetype: modify\nreplace: yrkUsnChanged\nyrkUsnChanged: 50\n");
    store->DeleteService(CServiceId(SyncSid(1000)));
    SyncResult const next = storage->Synchronize(L"", 6, 5);
    EXPECT_GT(next.usn, 6);
    EXPECT_EQ(1, next.updated);
    EXPECT_EQ(1, next.deleted);
    EXPECT_EQ(0, next.skipped);
    EXPECT_EQ((std::map<std::string, std::string>{{Narrow(SyncSid(1002)), "50"}}), Copies(kServices));
    EXPECT_EQ(1u, Copies(kServers).size());
    // The deletion again: no copy left to remove.
    check(storage->Synchronize(L"", 6, 4), {next.usn, 0, 0, 2});

    // Servers only: the agents are not looked at.
    s_server->Modify("dn: CN=" + Narrow(SyncSid(1002)) + ",CN=Computers," + partition +
                     "\nchangetype: modify\nreplace: yrkUsnChanged\nyrkUsnChanged: 90\n");
    check(storage->Synchronize(L"", next.usn, 1), {next.usn, 0, 0, 0});
    EXPECT_EQ("50", Copies(kServices)[Narrow(SyncSid(1002))]);
}

// A source that is not there must not pass for a hierarchy without changes.
TEST_F(GateSync, ASourceThatIsNoDnOrIsMissingIsRefused)
{
    std::unique_ptr<IGate> const gate = Open()->GetFederation()->GetSelfGate();
    ASSERT_TRUE(gate);
    EXPECT_THROW(gate->GetStorage()->Synchronize(L"not a dn", 0, 5), qe::Guard::CArgumentException);
    EXPECT_THROW(gate->GetStorage()->Synchronize(L"ou=missing,dc=Vantorel-GC", 0, 5),
                 qe::Guard::CInvalidOperationException);
}

// A gate of its own, so that the self gate's numbers stay as the tests above
// expect them.
TEST_F(GateSync, NameAndSchedulesAreWritesThatRaiseTheGatesNumber)
{
    // Writes go through the store: it must outlive its federation's objects.
    std::shared_ptr<IYarrick> const store = Open();
    std::shared_ptr<IFederation> const federation = store->GetFederation();
    CGateInfo info;
    info.id = L"gate-settings";
    info.name = L"Before";
    info.partialSyncSchedule = L"<Schedule kind=\"partial\"/>";
    info.fullSyncSchedule = L"<Schedule kind=\"full\"/>";
    std::unique_ptr<IGate> const gate = federation->CreateGate(info, 3);
    ASSERT_TRUE(gate);
    std::string const dn = "CN=gate-settings,CN=Gates,o=Vantorel Federation";
    // The one entry's value as ldapsearch prints it (the DN in the directory's own case).
    auto stored = [&](std::string const& attr) {
        std::map<std::string, std::string> const values =
            yarrick_test::FromLdif(s_server->Search(dn, "(objectClass=yrkGate)", attr, "base"), attr);
        return values.size() == 1 ? values.begin()->second : "<" + std::to_string(values.size()) + " entries>";
    };

    struct Case {
        char const* attr;
        std::function<void(IGate&, std::wstring const&)> set;
        std::function<std::wstring(CGateInfo const&)> get;
        std::wstring value;
        char const* utf8;
    } const cases[] = {
        {"yrkGateName", [](IGate& g, std::wstring const& v) { g.SetName(v); },
         [](CGateInfo const& i) { return i.name; }, L"Zweigstelle K\u00f6ln",
         "Zweigstelle K\xc3\xb6ln"},
        {"yrkPartialSyncSchedule", [](IGate& g, std::wstring const& v) { g.SetPartialSyncSchedule(v); },
         [](CGateInfo const& i) { return i.partialSyncSchedule; }, L"<Schedule every=\"15\"/>",
         "<Schedule every=\"15\"/>"},
        {"yrkFullSyncSchedule", [](IGate& g, std::wstring const& v) { g.SetFullSyncSchedule(v); },
         [](CGateInfo const& i) { return i.fullSyncSchedule; }, L"<Schedule at=\"02:00\"/>",
         "<Schedule at=\"02:00\"/>"},
        // An empty text clears the value.
        {"yrkGateName", [](IGate& g, std::wstring const& v) { g.SetName(v); },
         [](CGateInfo const& i) { return i.name; }, L"", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.attr);
        std::int64_t const before = gate->GetUsn();
        CGateInfo const old = federation->FindGate(info.id)->GetInfo();
        c.set(*gate, c.value);
        EXPECT_GT(gate->GetUsn(), before);
        EXPECT_EQ(c.value, c.get(gate->GetInfo()));
        std::unique_ptr<IGate> const again = federation->FindGate(info.id);
        ASSERT_TRUE(again);
        EXPECT_EQ(gate->GetUsn(), again->GetUsn());
        EXPECT_EQ(c.value, c.get(again->GetInfo()));
        EXPECT_EQ(c.utf8, stored(c.attr));
        // The other values stay as they were.
        EXPECT_EQ(old.id, again->GetInfo().id);
        EXPECT_EQ(old.syncFromDn, again->GetInfo().syncFromDn);
        // Loads that ask for gates changed since the number before see it.
        bool seen = false;
        for (std::unique_ptr<IGate> const& g : federation->EnumerateGates({3}, before))
            seen = seen || g->GetId() == info.id;
        EXPECT_TRUE(seen);
    }
    EXPECT_EQ(L"<Schedule every=\"15\"/>", federation->FindGate(info.id)->GetInfo().partialSyncSchedule);

    federation->DeleteGate(info.id);
    EXPECT_THROW(gate->SetName(L"After"), qe::Guard::CInvalidOperationException);
}

} // namespace
