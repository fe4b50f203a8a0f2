// The federation synchronisation activity against a private slapd started
// through scripts/slapd-fixture: this computer's server record and two of its
// agents in the configuration store, and the self gate whose owner, state and
// source each case writes with ldapmodify before it runs. The copies the
// store makes are read back with ldapsearch. The wall clock is the test
// clock, so the recorded time is exact. The helpers of the federation load
// that need no directory run on their own.

#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "meridot/load_federation_activity.h"
#include "meridot/sync_federation_activities.h"
#include "meridot_test_support.h"
#include "outside_tools.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "platform/test_clock.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "rix/object_key.h"
#include "rixserver/federation.h"
#include "rixserver/halcyra.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/types.h"

namespace {

using meridot_test::CLocatorProvider;
using meridot_test::CTraceLines;
using quornel_test::Utf8;
using VelixServer::CLoadFederationActivity;
using VelixServer::CSyncFederationActivity;
using yarrick_test::Guid;

constexpr wchar_t kFdSyncHost[] = L"dirsrv.fdsync.test";
constexpr wchar_t kSd[] = L"0e0e0e0e-5555-4555-8555-eeeeeeeeeeee";
constexpr char kGateDn[] = "CN=_self,CN=Gates,o=Vantorel Federation";
constexpr long long kNow = 1800000000; // the test clock's wall time, seconds
constexpr long long kEarlier = 1700000000;

std::wstring Sibling(std::wstring const& self, unsigned rid)
{
    return self.substr(0, self.rfind(L'-')) + L"-" + std::to_wstring(rid);
}

class CTestSync : public CSyncFederationActivity {
public:
    using CSyncFederationActivity::Run;
};

class SyncFederation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            throw std::runtime_error("JoinDomain failed");
        s_self = SmartPtr<qe::CNtSystemService>(
                     new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())))
                     ->GetDomainComputerSID()
                     ->toString();
        char pattern[] = "/tmp/merfdsync.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
        d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", s_self, Guid(100), "srv.alpha.test", 532480, "",
                        static_cast<unsigned>(::getuid())}};
        d.securityDomains = {{kSd, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", L"", 1}};
        d.records = {{true, kSd, s_self, L"", 10},
                     {false, kSd, Sibling(s_self, 4001), s_self, 20},
                     {false, kSd, Sibling(s_self, 4003), s_self, 22}};
        yarrick_test::SeedGate self;
        self.id = L"_self";
        self.mode = 1;
        self.serverId = s_self;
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
        Yarrick2::SetEndpoint(kFdSyncHost, 389, std::wstring(ldapi.begin(), ldapi.end()));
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
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        platform::UseTestClock(kNow * 1000000000LL);
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kFdSyncHost, 3890, 636, 389, 0, L""));
        m_provider = Provider();
    }

    // A provider with the store, the system service and a fresh trace.
    SmartPtr<qe::IServiceProvider> Provider()
    {
        m_trace = SmartPtr<CTraceLines>(new CTraceLines());
        SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
        locator->Add(typeid(VelixServer::IVtServerObjectsService),
                     SmartPtr<qe::IService>(SmartPtr<VelixServer::IVtServerObjectsService>(m_directory)));
        locator->Add(typeid(qe::INtSystemService),
                     SmartPtr<qe::IService>(
                         new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        return SmartPtr<qe::IServiceProvider>(new CLocatorProvider(locator));
    }

    void TearDown() override
    {
        m_directory->Dispose();
        platform::UseSystemClocks();
        // The next test finds the gate as seeded.
        SetGate(true, s_self, 0, 0, L"");
    }

    // The gate as the case wants it, and no copies left from earlier runs.
    static void SetGate(bool present, std::wstring const& owner, long long usn, long long time,
                        std::wstring const& source)
    {
        bool const there = !s_server->Search("CN=Gates,o=Vantorel Federation", "(cn=_self)", "1.1", "one").empty();
        for (std::string const folder : {"Servers", "Services"}) {
            if (!there || s_server->Search(kGateDn, "(cn=" + folder + ")", "1.1", "one").empty())
                continue;
            std::string const base = "CN=" + folder + "," + kGateDn;
            std::string ldif;
            std::string const listed = s_server->Search(base, "(objectClass=*)", "1.1", "one");
            for (std::size_t at = listed.find("dn: "); at != std::string::npos; at = listed.find("dn: ", at + 1))
                ldif += listed.substr(at, listed.find('\n', at) - at) + "\nchangetype: delete\n\n";
            ldif += "dn: " + base + "\nchangetype: delete\n\n";
            s_server->Modify(ldif);
        }
        if (!present) {
            if (there)
                s_server->Modify(std::string("dn: ") + kGateDn + "\nchangetype: delete\n");
            return;
        }
        if (!there)
            s_server->Modify(std::string("dn: ") + kGateDn +
                             "\nchangetype: add\nobjectClass: yrkGate\ncn: _self\nyrkGateMode: 1\nyrkUsnChanged: 2\n");
        std::string ldif = std::string("dn: ") + kGateDn + "\nchangetype: modify\nreplace: yrkGateServerId\n" +
                           "yrkGateServerId: " + Utf8(owner) + "\n-\nreplace: yrkGateSyncUsn\nyrkGateSyncUsn: " +
                           std::to_string(usn) + "\n-\nreplace: yrkGateSyncTime\nyrkGateSyncTime: " +
                           std::to_string(time) + "\n-\nreplace: yrkSyncFromDn\n";
        if (!source.empty())
            ldif += "yrkSyncFromDn: " + Utf8(source) + "\n";
        s_server->Modify(ldif + "-\n");
    }

    // The gate's recorded (usn, time) as ldapsearch reads them.
    static std::pair<long long, long long> StoredState()
    {
        std::string const out = s_server->Search(kGateDn, "(objectClass=*)", "yrkGateSyncUsn yrkGateSyncTime", "base");
        auto const value = [&](std::string const& name) {
            std::size_t const at = out.find(name + ": ");
            return at == std::string::npos ? -1LL : std::stoll(out.substr(at + name.size() + 2));
        };
        return {value("yrkGateSyncUsn"), value("yrkGateSyncTime")};
    }

    // The copies below the gate, of either kind.
    static std::size_t CopyCount()
    {
        std::string const out =
            s_server->Search(kGateDn, "(|(objectClass=yrkServer)(objectClass=yrkService))", "1.1", "sub");
        std::size_t count = 0;
        for (std::size_t at = out.find("dn: "); at != std::string::npos; at = out.find("dn: ", at + 1))
            ++count;
        return count;
    }

    std::vector<std::wstring> Traces()
    {
        std::vector<std::wstring> lines;
        for (auto const& [category, line] : m_trace->Lines())
            lines.push_back(line);
        return lines;
    }

    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;
    static std::wstring s_self;

    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    SmartPtr<CTraceLines> m_trace{new CTraceLines()};
    SmartPtr<qe::IServiceProvider> m_provider;
};

yarrick_test::SlapdServer* SyncFederation::s_server = nullptr;
platform::ScopedMachineRoot* SyncFederation::s_root = nullptr;
std::string SyncFederation::s_folder;
std::wstring SyncFederation::s_self;

std::wstring const kSyncPrefix = L"[VelixServer::CSyncFederationActivity::Execute] ";

// Each case: the gate as found, the mode given, and what the run must trace
// and leave behind.
TEST_F(SyncFederation, RunsOnlyOnTheOwnerAndRecordsProgressOnlyWhenThereIsAny)
{
    enum Owner { Self, SelfUpper, Other };
    struct Case {
        char const* name;
        Owner owner;
        _value_t mode;
        long long seededUsn;
        // The traces after the mode line; empty for a run that stops early.
        std::wstring previous;
        std::wstring last;
        std::pair<long long, long long> stored;
        std::size_t copies;
    };
    std::vector<Case> const cases = {
        {"FULL starts from 0 whatever was processed", Self, _value_t(true), 20, L"0",
         L"'22'; Updated: '3'; Deleted: '0'; Skipped: '0' ", {22, kNow}, 3},
        {"the service's mode number 1 is FULL", Self, _value_t(1), 0, L"0",
         L"'22'; Updated: '3'; Deleted: '0'; Skipped: '0' ", {22, kNow}, 3},
        {"PARTIAL goes on from the processed number", Self, _value_t(false), 20, L"20",
         L"'22'; Updated: '1'; Deleted: '0'; Skipped: '0' ", {22, kNow}, 1},
        {"an owner differing only in case is this server", SelfUpper, _value_t(0), 20, L"20",
         L"'22'; Updated: '1'; Deleted: '0'; Skipped: '0' ", {22, kNow}, 1},
        {"PARTIAL with nothing new keeps the state and its time", Self, _value_t(false), 22, L"22",
         L"'22'; Updated: '0'; Deleted: '0'; Skipped: '0' ", {22, kEarlier}, 0},
        {"another owner: nothing", Other, _value_t(true), 5, L"", L"", {5, kEarlier}, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const owner = c.owner == Self        ? s_self
                                   : c.owner == SelfUpper ? strupper(s_self)
                                                          : Sibling(s_self, 4100);
        SetGate(true, owner, c.seededUsn, kEarlier, L"");
        m_provider = Provider();
        SmartPtr<CTestSync> const activity(new CTestSync());
        activity->SetValue(CSyncFederationActivity::m_dpMode, c.mode);
        activity->SetValue(CSyncFederationActivity::m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
        EXPECT_EQ(Velix::CActivity::Closed, activity->Run(m_provider));

        std::vector<std::wstring> expected = {
            kSyncPrefix + L"Federation synchronization mode: " + (c.mode.as_bool() ? L"FULL'" : L"PARTIAL'")};
        if (c.owner == Other)
            expected.push_back(kSyncPrefix + L"This computer '" + s_self + L"' is not sync owner '" + owner +
                               L"'. Do nothing.");
        else
            expected.insert(expected.end(), {kSyncPrefix + L"Previous processed USN: '" + c.previous + L"'",
                                             kSyncPrefix + L"Last processed USN " + c.last});
        EXPECT_EQ(expected, Traces());
        EXPECT_FALSE(value_cast<SmartPtr<qe::CExceptionHolder>>(activity->GetValue(CSyncFederationActivity::m_dpException)));
        EXPECT_EQ(c.stored, StoredState());
        EXPECT_EQ(c.copies, CopyCount());
    }
}

TEST_F(SyncFederation, NoSelfGateIsSkipped)
{
    SetGate(false, L"", 0, 0, L"");
    SmartPtr<CTestSync> const activity(new CTestSync());
    activity->SetValue(CSyncFederationActivity::m_dpMode, _value_t(false));
    activity->SetValue(CSyncFederationActivity::m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
    EXPECT_EQ(Velix::CActivity::Closed, activity->Run(m_provider));
    EXPECT_EQ((std::vector<std::wstring>{kSyncPrefix + L"Federation synchronization mode: PARTIAL'",
                                         kSyncPrefix + L"Gate '_self' NOT FOUND in Federation. Federation "
                                                   L"synchronization SKIPPED!"}),
              Traces());
    EXPECT_FALSE(value_cast<SmartPtr<qe::CExceptionHolder>>(activity->GetValue(CSyncFederationActivity::m_dpException)));
}

// A source the directory does not hold fails the store's synchronisation:
// the failure is held and the gate's state stays as it was.
TEST_F(SyncFederation, AStoreFailureIsHeldAndLeavesTheStateAlone)
{
    SetGate(true, s_self, 7, kEarlier, L"ou=missing,dc=Vantorel-GC");
    SmartPtr<CTestSync> const activity(new CTestSync());
    activity->SetValue(CSyncFederationActivity::m_dpMode, _value_t(false));
    activity->SetValue(CSyncFederationActivity::m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
    EXPECT_EQ(Velix::CActivity::Closed, activity->Run(m_provider));
    auto const held =
        value_cast<SmartPtr<qe::CExceptionHolder>>(activity->GetValue(CSyncFederationActivity::m_dpException));
    ASSERT_TRUE(held);
    std::vector<std::wstring> const lines = Traces();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(kSyncPrefix + L"Previous processed USN: '7'", lines[1]);
    // The store's own failure, as the store raised it.
    EXPECT_EQ(0u, lines[2].find(kSyncPrefix + L" exception")) << Utf8(lines[2]);
    EXPECT_NE(std::wstring::npos, lines[2].find(L"InvalidOperationName: Synchronize")) << Utf8(lines[2]);
    EXPECT_EQ((std::pair<long long, long long>{7, kEarlier}), StoredState());
}

// The owner is rewritten only when it differs from the gate's, so an owner
// recorded without its timetable would never get one. This provider lacks
// the object model and the synchronisation service: each change fails
// after the new owner was noted, and the old one must stay for the next load.
TEST_F(SyncFederation, AFailedOwnerChangeKeepsTheOldOwnerForTheNextLoad)
{
    struct Case {
        char const* name;
        bool gate;
        std::wstring before;
    };
    Case const cases[] = {{"this server becomes the owner", true, L""},
                          {"the owner is cleared", false, Sibling(s_self, 4100)}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SetGate(c.gate, s_self, 0, 0, L"");
        SmartPtr<VelixServer::Federation> const federation(new VelixServer::Federation());
        federation->SetSyncOwner(c.before);
        EXPECT_THROW(CLoadFederationActivity::ChangeSelfGateOwner(m_provider, federation,
                                                                  m_directory->GetServerObjects()->GetFederation()),
                     EGeneric);
        EXPECT_EQ(c.before, federation->GetSyncOwner());
    }
}

TEST(SyncFederationHelpers, NeedUpdateUsnIgnoresOnlySkippedRecords)
{
    struct Case {
        Yarrick2::SyncResult result;
        std::int64_t previous;
        bool expected;
    };
    Case const cases[] = {
        {{10, 0, 0, 0}, 10, false}, {{10, 0, 0, 7}, 10, false}, {{11, 0, 0, 0}, 10, true},
        {{10, 1, 0, 0}, 10, true},  {{10, 0, 1, 0}, 10, true},  {{0, 0, 0, 0}, 0, false},
        {{5, 0, 0, 0}, 0, true},    {{9, 0, 0, 0}, 10, true},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.expected, CSyncFederationActivity::NeedUpdateUsn(c.result, c.previous))
            << c.result.usn << "/" << c.result.updated << "/" << c.result.deleted << "/" << c.result.skipped
            << " after " << c.previous;
}

// The numbers are Python's: FNV-1a 64 over the UTF-16LE bytes, mod 10007,
// then poll * 10000 * r // 10007.
TEST(SyncFederationHelpers, DelayedStartSpreadsByTheIdsUtf16Hash)
{
    struct Case {
        std::wstring id;
        ULONG poll;
        std::uint64_t expected;
    };
    Case const cases[] = {
        {L"S-1-5-21-7-23-34-1000", 0, 0},
        {L"S-1-5-21-7-23-34-1000", 1, 5404},
        {L"S-1-5-21-7-23-34-1000", 300, 1621265},
        {L"S-1-5-21-7-23-34-1000", 0xFFFFFFFFu, 23210935476526ULL},
        {L"s-1-5-21-7-23-34-1000", 300, 780353},
        {L"", 300, 2159388},
        {L"\u0421\u0435\u0440\u0432\u0435\u0440-\U0001F600", 300, 2784151},
    };
    for (Case const& c : cases) {
        std::uint64_t const delay = CLoadFederationActivity::DelayedStart(c.id, c.poll);
        EXPECT_EQ(c.expected, delay) << Utf8(c.id) << " poll " << c.poll;
        EXPECT_LE(delay, static_cast<std::uint64_t>(c.poll) * 10000U);
    }
}

TEST(SyncFederationHelpers, InitSyncTimesPutsTheDelayedTimerFirst)
{
    platform::UseTestClock(kNow * 1000000000LL);
    Rix::CObjectKey const key = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-7-23-34-1000");
    SmartPtr<VelixServer::CHalcyra> const server(new VelixServer::CHalcyra(Rix::g_NullKey, key));
    Yarrick2::CGateInfo info;
    // Only the full schedule makes timers.
    info.fullSyncSchedule = L"<FullSync scheduleType=\"Periodic\"><Periodic startDate=\"2027-01-02T03:04:05\" "
                            L"intervalScale=\"Hours\" interval=\"6\"/></FullSync>";
    info.partialSyncSchedule = L"<PartialSync scheduleType=\"Periodic\"><Periodic startDate=\"2027-01-02T03:04:05\" "
                               L"intervalScale=\"Minutes\" interval=\"5\"/></PartialSync>";
    SmartPtr<CTraceLines> const trace(new CTraceLines());
    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(trace));
    SmartPtr<qe::IServiceProvider> const provider(new CLocatorProvider(locator));

    auto const delayed = CLoadFederationActivity::InitSyncTimes(info, server, key.GetInstanceID(), true, 300, provider);
    ASSERT_EQ(2u, delayed.size());
    // 1621265 ms: 1621 whole seconds.
    EXPECT_EQ(kNow + 1621, static_cast<long long>(delayed.front().start));
    EXPECT_EQ(0, delayed.front().period);
    EXPECT_EQ(6 * 3600, delayed.back().period);
    for (auto const& timer : delayed) {
        SmartPtr<Rix::CObjectKey> const parameter(timer.parameter);
        ASSERT_TRUE(parameter);
        EXPECT_EQ(key, *parameter);
    }
    // One copy of the key serves every timer of the list.
    EXPECT_EQ(delayed.front().parameter.get(), delayed.back().parameter.get());
    EXPECT_EQ((std::vector<std::pair<int, std::wstring>>{
                  {0, L"VelixServer::CLoadFederationActivity::InitSyncTimesSelf gate sync delayed for '1621' sec"}}),
              trace->Lines());

    auto const prompt = CLoadFederationActivity::InitSyncTimes(info, server, key.GetInstanceID(), false, 300, provider);
    ASSERT_EQ(1u, prompt.size());
    EXPECT_EQ(delayed.back().start, prompt.front().start);
    EXPECT_EQ(6 * 3600, prompt.front().period);
    EXPECT_EQ(1u, trace->Lines().size());
    platform::UseSystemClocks();
}

} // namespace
