// The "FdSync" schema end to end on the workflow test host: the server's own
// federation synchronisation service starts it, on request (PARTIAL) or from
// a timer (FULL), over a private slapd whose self gate each case writes with
// ldapmodify; the gate's state and the copies in its storage are read back
// with ldapsearch. Then the owner changes of the federation load, which hand
// the service its timetable, with the timers on the test clock.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>

#include "clock_helpers.h"
#include "fd_sync_service.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "meridot/load_federation_activity.h"
#include "platform/test_clock.h"
#include "qe/locator.h"
#include "qe/type_info.h"
#include "rix/object_key.h"
#include "rixserver/federation.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::kDirectoryPort;
using halcyra_test::kHostWait;
using halcyra_test::kSecond;
using halcyra_test::Narrow;
using halcyra_test::SystemClocksAtEnd;
using halcyra_test::WideAscii;
using VelixServer::CLoadFederationActivity;

namespace fs = std::filesystem;

constexpr long long kStart = 1700000000; // the test clock's wall time, seconds
constexpr wchar_t kFdSyncDirectoryHost[] = L"dirsrv.fdsync-schema.test";
constexpr wchar_t kFdSyncSecurityDomain[] = L"0f0f0f0f-6666-4666-8666-ffffffffffff";
constexpr char kGates[] = "CN=Gates,o=Vantorel Federation";
constexpr char kGateDn[] = "CN=_self,CN=Gates,o=Vantorel Federation";
// Every six hours since a day long past: armed, and not due within a test.
constexpr char kFullSchedule[] = "<FullSync scheduleType=\"Periodic\"><Periodic startDate=\"2020-01-01T00:00:00\" "
                                 "intervalScale=\"Hours\" interval=\"6\"/></FullSync>";
constexpr char kActivity[] = "[VelixServer::CSyncFederationActivity::Execute] ";
// Used in front of each owner-change trace and also alone, so that a count of it shows whether a
// case traced more owner changes than it expects.
constexpr char kOwnerChange[] = "VelixServer::CLoadFederationActivity::ChangeSelfGateOwner ";

// Each test gets a fixture of its own, with a fresh host, directory and trace. The cases inside a
// test share them, so they rewrite the gate with SetGate and compare trace counts with those taken
// just before.
class FdSyncSchema : public ::testing::Test {
protected:
    // Static because the initialiser of m_host calls it while the fixture is still being built.
    static HostOptions Options()
    {
        HostOptions options;
        options.journal = false;
        return options;
    }

    FdSyncSchema()
    {
        // Timers count on the clock they were armed on: switch before any is.
        platform::UseTestClock(kStart * kSecond);
    }

    void SetUp() override
    {
        // Comes first: Sibling cuts its ids from m_self, and the seed records below need them.
        m_self = m_host.SelfKey().GetInstanceID();
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kFdSyncSecurityDomain);
        // The two agents have USN 20 and 22. With a gate that stands at 20, a PARTIAL run has only
        // the second left to copy.
        seed.records.push_back({false, kFdSyncSecurityDomain, Sibling(4001), m_self, 20});
        seed.records.push_back({false, kFdSyncSecurityDomain, Sibling(4003), m_self, 22});
        char pattern[] = "/tmp/fdsyncs.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(seed, m_folder);
        // Leads the invented host name and port to the socket of the private slapd. The directory
        // service below is built with the same name and port.
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kFdSyncDirectoryHost, kDirectoryPort, WideAscii(m_slapd->Ldapi())));
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            halcyra_test::ServiceLocatorOf(m_host), false, kFdSyncDirectoryHost, 0, 0, kDirectoryPort, 0,
            L"DC={" + std::wstring(kFdSyncSecurityDomain) + L"},DC=Vantorel-GC"));
        // One directory object is registered under two interfaces, so a lookup by either type
        // reaches the same slapd.
        m_host.Runtime().AddService(qe::TypeInfo(typeid(VelixServer::IYarrickService)),
                                    SmartPtr<qe::IService>(SmartPtr<VelixServer::IYarrickService>(m_directory)));
        m_host.Runtime().AddService(
            qe::TypeInfo(typeid(VelixServer::IVtServerObjectsService)),
            SmartPtr<qe::IService>(SmartPtr<VelixServer::IVtServerObjectsService>(m_directory)));
        // Started last, when the directory is already registered, so that no run can begin without
        // it.
        m_sync = halcyra_test::Started<Halcyra::FdSyncService, Halcyra::IFdSyncService>(m_host);
    }

    // Also runs when an ASSERT in SetUp gave up early, hence the checks for a null service and an
    // empty folder name.
    void TearDown() override
    {
        // Disarms the timers before slapd stops, otherwise a due one could start a run against a
        // directory that is gone.
        if (m_sync)
            m_sync->SetSchedule({});
        // The server has to end before its folder is removed.
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    // Puts another last part on this server's id: were m_self S-1-5-21-1-2-3-1000, Sibling(4001)
    // would be S-1-5-21-1-2-3-4001. Needs m_self to be set.
    std::wstring Sibling(unsigned rid) const { return m_self.substr(0, m_self.rfind(L'-')) + L"-" + std::to_wstring(rid); }

    // The self gate as the case wants it (none when owner is empty), and no
    // copies left from earlier runs.
    void SetGate(std::wstring const& owner, long long usn, bool delayed = false)
    {
        // "1.1" asks for no attributes, so the answer holds bare entries and is empty when there
        // is no gate.
        bool const there = !m_slapd->Search(kGates, "(cn=_self)", "1.1", "one").empty();
        if (there) {
            std::string ldif;
            for (std::string const folder : {"Servers", "Services"}) {
                // A gate that no run has copied into may lack these folders, and a delete record
                // for a missing entry would fail.
                if (m_slapd->Search(kGateDn, "(cn=" + folder + ")", "1.1", "one").empty())
                    continue;
                std::string const base = "CN=" + folder + "," + kGateDn;
                // The scope "one" lists the children without the folder itself, which gets its own
                // delete record after them.
                std::string const listed = m_slapd->Search(base, "(objectClass=*)", "1.1", "one");
                // Turns each "dn: ..." line of the answer into a delete record, the text being
                // copied up to the line's end.
                for (std::size_t at = listed.find("dn: "); at != std::string::npos; at = listed.find("dn: ", at + 1))
                    ldif += listed.substr(at, listed.find('\n', at) - at) + "\nchangetype: delete\n\n";
                ldif += "dn: " + base + "\nchangetype: delete\n\n";
            }
            // LDAP refuses to delete an entry that still has children, so the order in the LDIF
            // matters: copies, then their folder, then the gate.
            m_slapd->Modify(ldif + "dn: " + kGateDn + "\nchangetype: delete\n");
        }
        if (owner.empty())
            return;
        // The sync time 1 is a marker: a run that records its state replaces it with the test
        // clock's time, so a gate still showing 1 was left alone.
        m_slapd->Modify(std::string("dn: ") + kGateDn + "\nchangetype: add\nobjectClass: yrkGate\ncn: _self\n" +
                        "yrkGateMode: 1\nyrkGateServerId: " + Narrow(owner) + "\nyrkGateSyncUsn: " +
                        std::to_string(usn) + "\nyrkGateSyncTime: 1\nyrkGateDelayedStart: " + (delayed ? "1" : "0") +
                        "\nyrkFullSyncSchedule: " + kFullSchedule + "\nyrkUsnChanged: 2\n");
    }

    // (usn, time) recorded in the gate.
    std::pair<long long, long long> StoredState() const
    {
        std::string const out = m_slapd->Search(kGates, "(cn=_self)", "yrkGateSyncUsn yrkGateSyncTime", "one");
        // Gives -1 for an attribute that is not in the answer, so a missing gate reads as {-1,
        // -1}. The 2 skips the colon and the blank, and stoll stops at the line's end.
        auto const value = [&](std::string const& name) {
            std::size_t const at = out.find(name + ": ");
            return at == std::string::npos ? -1LL : std::stoll(out.substr(at + name.size() + 2));
        };
        return {value("yrkGateSyncUsn"), value("yrkGateSyncTime")};
    }

    std::size_t Copies() const
    {
        // Without a gate there is no base to search below, and the count is 0.
        if (m_slapd->Search(kGates, "(cn=_self)", "1.1", "one").empty())
            return 0;
        // The filter takes server and service copies at any depth. Each entry found has one "dn: "
        // line, and those are counted.
        std::string const out =
            m_slapd->Search(kGateDn, "(|(objectClass=yrkServer)(objectClass=yrkService))", "1.1", "sub");
        std::size_t count = 0;
        for (std::size_t at = out.find("dn: "); at != std::string::npos; at = out.find("dn: ", at + 1))
            ++count;
        return count;
    }

    // The run's end: its trace, then the guard its task context gives back.
    void WaitRunEnd(std::string const& text, std::size_t count)
    {
        // The count is the total since the host began, not the number of new traces, so callers
        // pass the earlier count plus one. A failed ASSERT leaves only this helper, and the
        // calling test goes on.
        ASSERT_TRUE(m_host.WaitTrace(text, count)) << text;
        // Measured in real time, because the test clock stands still until a test advances it.
        auto const until = std::chrono::steady_clock::now() + kHostWait;
        SmartPtr<Halcyra::IServerInfoService> const server = halcyra_test::ServerOf(m_host);
        // The final trace is written while the run still holds the guard. Taking the guard proves
        // that the run gave it back; a case that went on sooner could have its own run refused as
        // already running.
        while (!server->TryBeginFederationSync()) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the run never ended";
            std::this_thread::yield();
        }
        // The guard was taken only as a probe. If it were kept, the next run would be refused.
        server->EndFederationSync();
        m_host.WaitNoTaskContexts();
    }

    // Declared first and therefore destroyed last, after the host and the service that worked on
    // the test clock.
    SystemClocksAtEnd m_clocks;
    CWorkflowHost m_host{Options()};
    std::wstring m_self;
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    SmartPtr<Halcyra::FdSyncService> m_sync;
};

// As the service starts it: on request with "Mode" 0 or from a timer with 1.
// On a server the gate does not name, the run asks the store, finds another
// owner, says so and changes nothing.
TEST_F(FdSyncSchema, SynchronisesOnlyOnTheOwner)
{
    enum Owner { Self, SelfUpper, Other, NoGate };
    struct Case {
        char const* name;
        Owner owner;
        bool byTimer; // FULL
        // What the run ends with, after the activity's prefix.
        std::string last;
        // What StoredState must give afterwards: {20, 1} is the gate just as SetGate wrote it,
        // {22, kStart} one that a run has updated.
        std::pair<long long, long long> stored;
        std::size_t copies;
    };
    std::string const other = Narrow(Sibling(4100));
    // Every gate here starts at USN 20 with no copies. PARTIAL therefore updates one object, the
    // agent with USN 22, while FULL takes all three whatever their USN. Both end at 22.
    std::vector<Case> const cases = {
        {"PARTIAL on request", Self, false, "Last processed USN '22'; Updated: '1'; Deleted: '0'; Skipped: '0' ",
         {22, kStart}, 1},
        {"FULL by timer, the owner in other letter case",
         SelfUpper,
         true,
         "Last processed USN '22'; Updated: '3'; Deleted: '0'; Skipped: '0' ",
         {22, kStart},
         3},
        {"PARTIAL on a server that is not the owner", Other, false,
         "This computer '" + Narrow(m_self) + "' is not sync owner '" + other + "'. Do nothing.", {20, 1}, 0},
        {"FULL on a server that is not the owner", Other, true,
         "This computer '" + Narrow(m_self) + "' is not sync owner '" + other + "'. Do nothing.", {20, 1}, 0},
        {"no self gate", NoGate, false,
         "Gate '_self' NOT FOUND in Federation. Federation synchronization SKIPPED!", {-1, -1}, 0},
    };
    long long timerStart = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const owner = c.owner == Self        ? m_self
                                   : c.owner == SelfUpper ? strupper(m_self)
                                   : c.owner == Other     ? Sibling(4100)
                                                          : L"";
        SetGate(owner, 20);
        std::string const mode = std::string(kActivity) + "Federation synchronization mode: " +
                                 (c.byTimer ? "FULL'" : "PARTIAL'");
        // Counted before the start because endings repeat: both cases on a server that is not the
        // owner end with the same text, so the second must wait for its second occurrence.
        std::size_t const modes = m_host.TraceCount(mode);
        std::size_t const ends = m_host.TraceCount(kActivity + c.last);
        if (c.byTimer)
            m_sync->SetSchedule({halcyra_test::PastTimer(timerStart++, m_host.SelfKey())});
        else
            m_sync->Synchronize(m_host.SelfKey(), 0);
        // The gate and its copies are read only after this, when the run can no longer change
        // them.
        WaitRunEnd(kActivity + c.last, ends + 1);
        // Exactly one more run, and in the expected mode.
        EXPECT_EQ(modes + 1, m_host.TraceCount(mode));
        EXPECT_EQ(c.stored, StoredState());
        EXPECT_EQ(c.copies, Copies());
        EXPECT_EQ(0u, m_host.TraceCount(std::string(kActivity) + " exception"));
    }
}

// One load after another, each finding the gate as the case left it.
TEST_F(FdSyncSchema, OwnerChangesHandTheServiceItsTimetable)
{
    // Lives through all the cases: the owner one case leaves in it is the former owner the next
    // one starts from.
    SmartPtr<VelixServer::Federation> const federation(new VelixServer::Federation());
    SmartPtr<qe::IServiceProvider> const provider(m_sync->GetRuntime());
    std::string const self = Narrow(m_self);
    std::string const other = Narrow(Sibling(4100));
    std::string const partial = std::string(kActivity) + "Federation synchronization mode: PARTIAL'";
    std::string const full = std::string(kActivity) + "Federation synchronization mode: FULL'";
    std::string const assigned = std::string(kOwnerChange) + "Self server has been assigned as FdSyncOwner";
    std::string const cleared = std::string(kOwnerChange) + "Federation synchronization owner was CLEARED";
    // An empty "from" stands for no owner before.
    auto const changed = [](std::string const& from, std::string const& to) {
        return std::string(kOwnerChange) + "Federation synchronization owner was CHANGED from '" + from + "' to '" +
               to + "'";
    };
    struct Case {
        char const* name;
        std::wstring gateOwner; // empty: no gate
        bool delayed;
        std::wstring ownerAfter;
        bool scheduled;
        bool runsAtOnce;
        std::vector<std::string> traces; // each once more than before
    };
    // The order of the rows matters. The owner goes from none to this server, stays, passes to the
    // sibling, is cleared, stays none and returns to this server; the third row, for one, can
    // report a change from this server only because the second left it there.
    std::vector<Case> const cases = {
        {"this server becomes the owner", m_self, false, m_self, true, true, {changed("", self), assigned}},
        {"the same owner again", m_self, false, m_self, true, false, {}},
        {"another server becomes the owner: the timetable stays", Sibling(4100), false, Sibling(4100), true, false,
         {changed(self, other)}},
        {"the gate goes", L"", false, L"", false, false, {cleared}},
        {"no gate and no owner", L"", false, L"", false, false, {}},
        {"this server again, the first run delayed", m_self, true, m_self, true, false, {changed("", self), assigned}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // From USN 0 even a PARTIAL run finds all three objects new.
        SetGate(c.gateOwner, 0, c.delayed);
        std::vector<std::size_t> before;
        for (std::string const& trace : c.traces)
            before.push_back(m_host.TraceCount(trace));
        std::size_t const changes = m_host.TraceCount(kOwnerChange);
        std::size_t const runs = m_host.TraceCount(partial);
        CLoadFederationActivity::ChangeSelfGateOwner(provider, federation,
                                                     m_directory->GetServerObjects()->GetFederation());
        EXPECT_EQ(c.ownerAfter, federation->GetSyncOwner());
        EXPECT_EQ(c.scheduled, m_sync->IsScheduled());
        for (std::size_t i = 0; i < c.traces.size(); ++i)
            EXPECT_EQ(before[i] + 1, m_host.TraceCount(c.traces[i])) << c.traces[i];
        // Counts by the bare prefix, so an owner-change trace that the case does not list fails
        // here. The rows without traces must add none.
        EXPECT_EQ(changes + c.traces.size(), m_host.TraceCount(kOwnerChange));
        if (c.runsAtOnce) {
            WaitRunEnd(std::string(kActivity) + "Last processed USN '22'", runs + 1);
            EXPECT_EQ(runs + 1, m_host.TraceCount(partial));
            // The run moved the gate from USN 0 to 22 and replaced the marker time.
            EXPECT_EQ((std::pair<long long, long long>{22, kStart}), StoredState());
        } else {
            EXPECT_EQ(runs, m_host.TraceCount(partial));
        }
    }
    // The delayed first run is a FULL one once the clock reaches it.
    std::uint64_t const delay = CLoadFederationActivity::DelayedStart(
        m_self, halcyra_test::ServerOf(m_host)->GetDirectoryServiceSetting().GetFederationPollTime());
    // The delay is in milliseconds and the trace gives whole seconds: 90500 would show as '90'.
    EXPECT_EQ(1u, m_host.TraceCount("VelixServer::CLoadFederationActivity::InitSyncTimesSelf gate sync delayed for '" +
                                    std::to_string(delay / 1000) + "' sec"));
    // The first case's PARTIAL run, starting from USN 0, updated three objects too and has left
    // this same trace once already.
    std::string const done = std::string(kActivity) + "Last processed USN '22'; Updated: '3'";
    std::size_t const dones = m_host.TraceCount(done);
    // Under a second the timer is due at once.
    if (delay >= 1000) {
        // The clock has not moved since the timer was armed, so the FULL run must not have begun.
        EXPECT_EQ(0u, m_host.TraceCount(full));
    }
    // One second more than the whole seconds of the delay always passes it: for 90500 ms the clock
    // moves 91 s.
    platform::AdvanceTestClock((static_cast<long long>(delay / 1000) + 1) * kSecond);
    // With a delay under a second the FULL run may or may not have been counted in dones, so the
    // total is given instead: one trace from the first case and one from this run.
    WaitRunEnd(done, delay >= 1000 ? dones + 1 : 2);
    EXPECT_EQ(1u, m_host.TraceCount(full));
    EXPECT_EQ(22, StoredState().first);
    // A shorter delay lets the run finish before or after the clock moves, so its recorded time is
    // not fixed and is not checked.
    if (delay >= 1000) {
        EXPECT_EQ(kStart + static_cast<long long>(delay / 1000) + 1, StoredState().second);
    }
}

} // namespace
