// The configuration reads that reload from the directory store first, on the
// workflow test host with a private slapd behind the store, the real
// collection and archive schedulers and the test clock: what the reload
// brings is in the document, the timetables are rebuilt from it before the
// answer, and their timers fire when the clock is moved. A reload that fails
// (slapd killed) ends the hierarchy read with its one error answer and
// nothing rebuilt, while the configuration read carries on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "backup_event_log_scheduler_service.h"
#include "clock_helpers.h"
#include "collect_event_log_scheduler_service.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "platform/test_clock.h"
#include "platform/waitable_timer.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/type_info.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_command_service.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/trace_settings_service.h"
#include "yarrick/endpoint_map.h"
#include "zem_policy_notify_service.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CRecorder;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::kDirectoryPort;
using halcyra_test::kSecond;
using halcyra_test::Narrow;
using halcyra_test::RecordedRun;
using halcyra_test::SystemClocksAtEnd;
using halcyra_test::WideAscii;

namespace fs = std::filesystem;

constexpr wchar_t kReloadDirectoryHost[] = L"dirsrv.reload.test";
std::wstring const kReloadSecurityDomain = L"d0000000-0000-4000-8000-0000000000c7";
std::wstring const kReloadConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000057}";
constexpr char kLoadTrace[] = "[VelixServer::CLoadZemConfigurationActivity::Execute] ";
// Both every minute since a day long past.
std::wstring const kCollectEveryMinute =
    L"<CollectSchedule scheduleType=\"Periodic\"><Periodic startDate=\"2020-01-01T00:00:00\" "
    L"intervalScale=\"Minutes\" interval=\"1\"/></CollectSchedule>";
std::wstring const kArchiveEveryMinute =
    L"<ArchiveSchedule scheduleType=\"Periodic\"><Periodic startDate=\"2020-01-01T00:00:00\" "
    L"intervalScale=\"Minutes\" interval=\"1\"/></ArchiveSchedule>";

class ConfigurationReload : public ::testing::Test {
protected:
    static HostOptions Options()
    {
        HostOptions options;
        options.journal = true;
        halcyra_test::AddRecordingSchemas(options, {L"ScheduleCollectEventLog", L"CreateScheduleArchive"});
        return options;
    }

    void SetUp() override
    {
        CRecorder::Get().Reset();
        // Timers count on the clock they were armed on: switch before any is.
        platform::UseTestClock(1700000000 * kSecond);
        m_domain = m_host.DomainSid();
        m_console = m_host.AddConsole(L"TamselMonitoring", kReloadConsoleId);
        m_known = m_host.AddAgent(m_domain + L"-1007", L"pc7.alpha.test");
        m_storeOnly = Rix::MakeObjectKey(L"Service", L"Vantorel", m_domain + L"-1008");

        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\tmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        fs::create_directories(m_temp);

        // The store: this server with both schedules, the agent the model
        // already has and one only the store has, each with its computer.
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kReloadSecurityDomain);
        std::wstring const self = seed.records.front().sid;
        seed.records.front().properties = {{L"ZemObjectCollectSchedule", _value_t(kCollectEveryMinute)},
                                           {L"ArchiveSchedule", _value_t(kArchiveEveryMinute)}};
        unsigned guid = 101;
        for (Rix::CObjectKey const& agent : {m_known, m_storeOnly}) {
            std::wstring const sid = agent.GetInstanceID();
            std::string const rid = Narrow(sid.substr(sid.rfind(L'-') + 1));
            seed.computers.push_back({"cn=PC" + rid + ",cn=Computers,dc=alpha,dc=test", sid,
                                      yarrick_test::Guid(guid++), "pc" + rid + ".alpha.test", 4096, "", {}});
            seed.records.push_back({false, kReloadSecurityDomain, sid, self, 20 + guid});
        }
        // The hierarchy document carries the domain's active crypto key.
        auto const bytes = [](std::string const& text) { return Yarrick2::ByteVector(text.begin(), text.end()); };
        Yarrick2::CCryptoKeyRecord key;
        key.publicCryptoKey = bytes("pub-c");
        key.privateCryptoKey = bytes("prv-c");
        key.pckSign = bytes("pck");
        key.publicSignatureKey = bytes("pub-s");
        key.privateSignatureKey = bytes("prv-s");
        key.pskSign = bytes("psk");
        key.pskSelfSign = bytes("self");
        key.label = L"label";
        key.date = 133000000000000000LL;
        seed.securityDomains.front().activeKeyId = L"K1";
        seed.keys = {{kReloadSecurityDomain, L"K1", L"", key, L"", 1}};
        char pattern[] = "/tmp/reload.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(seed, m_folder);
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kReloadDirectoryHost, kDirectoryPort, WideAscii(m_slapd->Ldapi())));

        SmartPtr<qe::IServiceLocator> const locator = halcyra_test::ServiceLocatorOf(m_host);
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            locator, false, kReloadDirectoryHost, 0, 0, kDirectoryPort, 0,
            L"DC={" + kReloadSecurityDomain + L"},DC=Vantorel-GC"));
        Add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_directory));
        Add(typeid(Halcyra::IZemPolicyNotifyService),
            SmartPtr<qe::IService>(new Halcyra::CZemPolicyNotifyService(locator, 3600)));
        Add(typeid(Tiberan::ITraceSettingsService), SmartPtr<qe::IService>(new Tiberan::CTraceSettingsService));
        // A key the reload brings is announced to the agents.
        halcyra_test::Started<Halcyra::CServerCommandService, Halcyra::IServerCommandService>(m_host);
        m_collect = halcyra_test::Started<Halcyra::CCollectEventLogSchedulerServiceCore,
                                          Halcyra::ICollectEventLogSchedulerService>(m_host);
        m_archive = halcyra_test::Started<Halcyra::CBackupEventLogSchedulerServiceCore,
                                          Halcyra::IBackupEventLogSchedulerService>(m_host);
    }
    void TearDown() override
    {
        CRecorder::Get().Open();
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    void Add(std::type_info const& type, SmartPtr<qe::IService> const& service)
    {
        m_host.Runtime().AddService(qe::TypeInfo(type), service);
    }

    std::wstring Session()
    {
        std::wstring const session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, session);
        return session;
    }
    ClientRequest FromConsole(std::wstring const& session, std::wstring const& action, std::wstring const& body) const
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = session;
        request.fromClass = Rix::GetClassValue(m_console);
        request.fromType = Rix::GetTypeValue(m_console);
        request.fromName = L"CONSOLE-57";
        request.fromId = m_console.GetInstanceID();
        request.body = body;
        return request;
    }

    // What the schedulers hold when the client has its answer, with the
    // answer, the instance's end and the documents left behind afterwards.
    struct Outcome {
        ClientReply reply;
        bool collectArmed = false;
        bool archiveArmed = false;
        InstanceEnd end;
        std::set<std::string> documentsLeft;
    };
    Outcome Run(ClientRequest const& request)
    {
        Outcome outcome;
        std::wstring const id = m_host.Send(request);
        outcome.reply = m_host.WaitReply(id);
        outcome.collectArmed = m_collect->IsScheduled();
        outcome.archiveArmed = m_archive->IsScheduled();
        outcome.end = m_host.WaitRequestEnd(id);
        m_host.WaitNoTaskContexts();
        // The file reply's document goes on the deleting service's thread.
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        while (!(outcome.documentsLeft = Documents()).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return outcome;
    }
    std::set<std::string> Documents() const
    {
        std::set<std::string> files;
        std::error_code ignored;
        for (auto const& entry : fs::directory_iterator(m_temp, ignored)) {
            std::string const name = entry.path().filename().string();
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".vtcfg") == 0)
                files.insert(name);
        }
        return files;
    }

    // The model and the timetables as before any reload.
    void Forget()
    {
        m_host.Model()->Delete(m_storeOnly, nullptr);
        m_collect->SetSchedule({}, {});
        m_archive->SetSchedule({});
        ASSERT_FALSE(m_collect->IsScheduled());
        ASSERT_FALSE(m_archive->IsScheduled());
    }

    // Moves the clock a minute at a time until both timetables have started
    // their runs for this server, at most an hour of test time.
    std::set<std::wstring> RunTheTimers()
    {
        std::set<std::wstring> started;
        for (int minute = 0; minute < 60 && started.size() < 2; ++minute) {
            // A scheduler arms its timer on its own thread: a move made
            // before that would be lost on it. Both wait between their runs,
            // so a scheduler that never does has failed already.
            if (!platform::WaitForTestClockWaiters(2, 30000))
                break;
            platform::AdvanceTestClock(60 * kSecond);
            // The archive is this server's alone; a collection names its object.
            for (RecordedRun const& run : CRecorder::Get().WaitRuns(0)) {
                _value_t const& key = run.at(L"ObjectKey");
                if (run.schema == L"CreateScheduleArchive" ||
                    (key.has_value() && *value_cast<SmartPtr<Rix::CObjectKey>>(key) == m_host.SelfKey()))
                    started.insert(run.schema);
            }
        }
        return started;
    }

    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    std::wstring HierarchyBody(std::wstring const& root, bool force) const
    {
        return L"<" + root + L"><Scale>all</Scale><ForceReadPersistentStorage>" + (force ? L"true" : L"false") +
               L"</ForceReadPersistentStorage></" + root + L">";
    }
    std::wstring ConfigurationBody(Rix::CObjectKey const& agent, bool force) const
    {
        return L"<GetZemConfiguration><ForceReadPersistentStorage>" + std::wstring(force ? L"true" : L"false") +
               L"</ForceReadPersistentStorage><Selects><Select><Fields><State/></Fields><Objects type=\"services\">"
               L"<Object>" + agent.GetInstanceID() + L"</Object></Objects></Select></Selects></GetZemConfiguration>";
    }

    SystemClocksAtEnd m_clocks;
    CWorkflowHost m_host{Options()};
    std::wstring m_domain;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    Rix::CObjectKey m_known = Rix::g_NullKey;
    Rix::CObjectKey m_storeOnly = Rix::g_NullKey;
    std::string m_temp;
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    SmartPtr<Halcyra::CCollectEventLogSchedulerServiceCore> m_collect;
    SmartPtr<Halcyra::CBackupEventLogSchedulerServiceCore> m_archive;
};

// Either read with the flag: the agent only the store held is in the
// document, both timetables already hold this server's schedules when the
// answer arrives, and moving the clock starts a collection and an archive.
TEST_F(ConfigurationReload, AForcedReadReloadsAndRebuildsBothTimetablesBeforeItAnswers)
{
    struct Case {
        char const* what;
        std::wstring action;
        std::wstring body;
    } const cases[] = {
        {"the hierarchy", L"GetZemHierarchy", HierarchyBody(L"GetZemHierarchy", true)},
        {"the configuration of the agent the store alone has", L"GetZemConfiguration",
         ConfigurationBody(m_storeOnly, true)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Forget();
        CRecorder::Get().Reset();
        Outcome const outcome = Run(FromConsole(Session(), c.action, c.body));
        ASSERT_EQ(c.action + L".Response", outcome.reply.action) << Narrow(outcome.reply.body);
        EXPECT_EQ(1, outcome.reply.replies);
        ASSERT_EQ(1u, outcome.reply.attachments.size());
        EXPECT_NE(std::string::npos, outcome.reply.attachments.front().second.find(Narrow(m_storeOnly.GetInstanceID())))
            << outcome.reply.attachments.front().second;
        EXPECT_TRUE(m_host.HasObject(m_storeOnly));
        EXPECT_TRUE(outcome.collectArmed);
        EXPECT_TRUE(outcome.archiveArmed);
        EXPECT_TRUE(outcome.documentsLeft.empty());
        EXPECT_EQ((std::set<std::wstring>{L"CreateScheduleArchive", L"ScheduleCollectEventLog"}), RunTheTimers());
    }
}

// Without the flag, or with it under another request's root element, nothing
// is reloaded and the timetables stay as they were.
TEST_F(ConfigurationReload, OnlyTheFlagUnderTheRequestsOwnRootReloads)
{
    struct Case {
        char const* what;
        std::wstring action;
        std::wstring body;
    } const cases[] = {
        {"the hierarchy read, flag false", L"GetZemHierarchy", HierarchyBody(L"GetZemHierarchy", false)},
        {"the hierarchy read, flag under the configuration read's root", L"GetZemHierarchy",
         HierarchyBody(L"GetZemConfiguration", true)},
        {"the configuration read, flag false", L"GetZemConfiguration", ConfigurationBody(m_known, false)},
        {"the configuration read, no flag", L"GetZemConfiguration",
         L"<GetZemConfiguration><Selects><Select><Fields><State/></Fields><Objects type=\"services\"><Object>" +
             m_known.GetInstanceID() + L"</Object></Objects></Select></Selects></GetZemConfiguration>"},
    };
    Forget();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const loads = m_host.TraceCount(kLoadTrace);
        Outcome const outcome = Run(FromConsole(Session(), c.action, c.body));
        EXPECT_EQ(1, outcome.reply.replies);
        EXPECT_FALSE(m_host.HasObject(m_storeOnly));
        EXPECT_FALSE(outcome.collectArmed);
        EXPECT_FALSE(outcome.archiveArmed);
        EXPECT_EQ(loads, m_host.TraceCount(kLoadTrace));
    }
}

// The store goes away under a forced read. The hierarchy read journals the
// failure once (617), answers with it alone, writes no document and leaves
// the timetables as they were; the configuration read has no such branch:
// it rebuilds the timetables from the model as it stands and answers with
// the document, journaling no 617.
TEST_F(ConfigurationReload, AFailedReloadEndsTheHierarchyReadWhileTheConfigurationReadCarriesOn)
{
    // A first reload puts the schedules and the agent into the model.
    Outcome const first = Run(FromConsole(Session(), L"GetZemHierarchy", HierarchyBody(L"GetZemHierarchy", true)));
    ASSERT_EQ(L"GetZemHierarchy.Response", first.reply.action) << Narrow(first.reply.body);
    m_slapd->Kill();

    struct Case {
        char const* what;
        std::wstring action;
        std::wstring body;
        bool document;
    } const cases[] = {
        {"the hierarchy read", L"GetZemHierarchy", HierarchyBody(L"GetZemHierarchy", true), false},
        {"the configuration read", L"GetZemConfiguration", ConfigurationBody(m_storeOnly, true), true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        m_collect->SetSchedule({}, {});
        m_archive->SetSchedule({});
        std::wstring const session = Session();
        std::size_t const failures = m_host.TraceCount(kLoadTrace);
        Outcome const outcome = Run(FromConsole(session, c.action, c.body));
        EXPECT_EQ(failures + 1, m_host.TraceCount(kLoadTrace)) << "the reload ran and failed";
        EXPECT_EQ(1, outcome.reply.replies);
        EXPECT_EQ(c.document ? c.action + L".Response" : L"Exception", outcome.reply.action)
            << Narrow(outcome.reply.body);
        EXPECT_EQ(c.document ? 1u : 0u, outcome.reply.attachments.size());
        if (c.document && !outcome.reply.attachments.empty()) {
            EXPECT_NE(std::string::npos,
                      outcome.reply.attachments.front().second.find(Narrow(m_storeOnly.GetInstanceID())));
        }
        EXPECT_TRUE(outcome.end.ended);
        EXPECT_EQ(c.document, outcome.collectArmed);
        EXPECT_EQ(c.document, outcome.archiveArmed);
        EXPECT_TRUE(outcome.documentsLeft.empty());
        EXPECT_TRUE(m_host.HasObject(m_storeOnly)) << "the model stays as it was";
        std::string const journal = Entries(session);
        if (c.document) {
            EXPECT_EQ(std::string::npos, journal.find("617|")) << journal;
        } else {
            EXPECT_EQ("617|617|1", journal);
        }
    }
}

} // namespace

namespace {

// The configuration load as the directory poll starts it: the agent only the
// store held comes into the model, the load is journaled under this server's
// own session, and the timetables are rebuilt; a second load that finds
// nothing new journals nothing, though it runs to its end as well.
TEST_F(ConfigurationReload, TheLoadJournalsWhatItBroughtAndNothingWhenNothingChanged)
{
    Forget();
    InstanceEnd const first = m_host.WaitInstanceEnd(m_host.StartInternalCommand(L"LoadConfiguration", {}));
    ASSERT_TRUE(first.ended);
    EXPECT_FALSE(first.terminated) << Narrow(first.description);
    m_host.WaitNoTaskContexts();
    EXPECT_TRUE(m_host.HasObject(m_storeOnly));
    EXPECT_TRUE(m_collect->IsScheduled());
    EXPECT_TRUE(m_archive->IsScheduled());
    std::string const journal = Entries(m_host.SelfSessionId());
    // One load entry among what else the load announced under the same session.
    EXPECT_NE(std::string::npos, journal.find("603|603|0")) << journal;
    EXPECT_EQ(journal.find("603|603|0"), journal.rfind("603|603|0")) << journal;
    std::string const parameters =
        m_host.Psql("select a.actionparameters from dbo.sessionaction a join dbo.clientsession s "
                    "on s.clientsessionid = a.clientsessionid where s.sessionguid = '" +
                    Narrow(m_host.SelfSessionId()) + "' and a.actioncode = 603");
    EXPECT_NE(std::string::npos, parameters.find("pc1008")) << parameters;

    InstanceEnd const second = m_host.WaitInstanceEnd(m_host.StartInternalCommand(L"LoadConfiguration", {}));
    ASSERT_TRUE(second.ended);
    EXPECT_FALSE(second.terminated) << Narrow(second.description);
    m_host.WaitNoTaskContexts();
    EXPECT_EQ(journal, Entries(m_host.SelfSessionId()));
}

} // namespace
