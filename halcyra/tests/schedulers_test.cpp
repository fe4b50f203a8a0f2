// The event-log schedulers and the server command service on the workflow
// test host: the schemas they start are the test's own, registered under the
// server's names, and record what they were given. Timers are one-shot ones
// whose time has passed, so they fire at once on the scheduler's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup_event_log_scheduler_service.h"
#include "collect_event_log_scheduler_service.h"
#include "drumlet/activity.h"
#include "drumlet/factories.h"
#include "drumlet/schema.h"
#include "halcyra/server_info_service.h"
#include "ko/exceptions.h"
#include "ko/xml.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/task_context.h"
#include "rixserver/zem_service.h"
#include "server_command_service.h"
#include "support/recording_schema.h"
#include "support/workflow_host.h"

namespace {

using halcyra_test::CRecorder;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::kHostWait;
using halcyra_test::OpenAtEnd;
using halcyra_test::PastTimer;
using halcyra_test::FutureTimer;
using halcyra_test::Recording;
using halcyra_test::ServerOf;
using halcyra_test::Started;
using halcyra_test::TaskContextsBelow;
using Timers = std::list<qe::timer::CTimerScheduler::TimerInfo>;

// The archive guard is free when the test can take it; it is given back.
bool ArchiveGuardComesBack(CWorkflowHost& host)
{
    // The guard is given back on another thread some time after a run ends, so a single look could
    // come too early. The deadline turns a guard that stays taken into a failed expectation
    // instead of a hang.
    auto const until = std::chrono::steady_clock::now() + kHostWait;
    SmartPtr<Halcyra::IServerInfoService> const server = ServerOf(host);
    // Asking is taking: a successful call leaves this test holding the guard, hence the EndArchive
    // below. Without it the probe itself would make the next scheduled archive be refused.
    while (!server->TryBeginArchive()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::yield();
    }
    server->EndArchive();
    return true;
}

// The recorded value holds a pointer to the key. The key is copied out, so the result does not
// depend on the run's record.
Rix::CObjectKey KeyIn(_value_t const& value) { return *value_cast<SmartPtr<Rix::CObjectKey>>(value); }

// ------------------------------------------------------------------ archive

TEST(BackupEventLogScheduler, ArmsOnlyWhenStartedAndGivenTimers)
{
    // No schema is registered, as this test looks at arming alone and its timers lie in the
    // future.
    CWorkflowHost host(Recording({}));
    // Built by hand and not through Started, because the test needs the service in the state
    // before the runtime has started it.
    SmartPtr<Halcyra::CBackupEventLogSchedulerServiceCore> const service(
        new Halcyra::CBackupEventLogSchedulerServiceCore(halcyra_test::ServiceLocatorOf(host)));
    // Not yet started by the runtime: a timetable does not arm it.
    service->SetSchedule({FutureTimer(host.SelfKey())});
    EXPECT_FALSE(service->IsScheduled());
    // Adding the service to the runtime is what starts it; from here on the same timetable that
    // was ignored above arms it.
    host.Runtime().AddService(qe::TypeInfo(typeid(Halcyra::IBackupEventLogSchedulerService)),
                              SmartPtr<qe::IService>(service));
    service->SetSchedule({FutureTimer(host.SelfKey())});
    EXPECT_TRUE(service->IsScheduled());
    service->SetSchedule({});
    EXPECT_FALSE(service->IsScheduled());
    // Armed again so that Dispose has something to stop. After the empty timetable above, the last
    // expectation would hold without Dispose doing anything.
    service->SetSchedule({FutureTimer(host.SelfKey())});
    service->Dispose();
    EXPECT_FALSE(service->IsScheduled());
}

TEST(BackupEventLogScheduler, OneArchiveAtATimeAndTheGuardComesBack)
{
    // With true the recorded runs are held until Open is called, so that a run is certain to be
    // still going when the second tick comes.
    CRecorder::Get().Reset(true);
    OpenAtEnd const open;
    CWorkflowHost host(Recording({L"CreateScheduleArchive"}));
    auto const service =
        Started<Halcyra::CBackupEventLogSchedulerServiceCore, Halcyra::IBackupEventLogSchedulerService>(host);

    // Two due ticks in one pass: the first run holds the guard, the second is refused.
    service->SetSchedule({PastTimer(0, host.SelfKey()), PastTimer(1, host.SelfKey())});
    // Waits until the first run has really begun. It stays held, and the guard with it, while the
    // checks below are made.
    auto const runs = CRecorder::Get().WaitRuns(1);
    ASSERT_EQ(1u, runs.size());
    ASSERT_TRUE(host.WaitTrace("[Halcyra::CBackupEventLogSchedulerServiceCore::timerCallback] The archiving by "
                               "schedule is already running"));
    // One line for two ticks: the refused tick must be turned away before it announces a start.
    EXPECT_EQ(1u, host.TraceCount("[Halcyra::CBackupEventLogSchedulerServiceCore::timerCallback] Starts journal "
                                  "archiving by schedule"));
    // The property is read with at, so the scheduler has to pass it, though it holds no message: a
    // timer began this run and not a request.
    EXPECT_FALSE(value_cast<SmartPtr<velix::messaging::IMessage>>(runs[0].at(L"Message")));
    Rix::ObjectList const contexts = TaskContextsBelow(host, host.SelfKey());
    ASSERT_EQ(1u, contexts.size());
    // The cast gives null for a context of another class, so the check after it proves the type as
    // well as the presence.
    auto const context = smart_cast<VelixServer::CBackupEventLogInternalTaskContext>(contexts.front());
    ASSERT_TRUE(context);
    EXPECT_EQ(L"ZEM\\InternalCommand\\ScheduleBackupEventLog", context->GetCommandName());
    // The held run owns the guard, so the attempt must fail. Having failed, it leaves nothing to
    // give back.
    EXPECT_FALSE(ServerOf(host)->TryBeginArchive());

    CRecorder::Get().Open();
    // Waits for the contexts to go first and then polls for the guard, so the test does not assume
    // that both are released at the same moment.
    host.WaitNoTaskContexts();
    EXPECT_TRUE(ArchiveGuardComesBack(host));
    // Still one run after the guard came back: the refused tick was dropped, not queued to be made
    // up later.
    EXPECT_EQ(1u, CRecorder::Get().Runs());

    // An archive a console asked for holds the same guard.
    ASSERT_TRUE(ServerOf(host)->TryBeginArchive());
    service->SetSchedule({PastTimer(2, host.SelfKey())});
    // Waits for the second such line, as the first was written by the refused tick further up. The
    // text is given without its prefix, and so are the counts of it.
    ASSERT_TRUE(host.WaitTrace("The archiving by schedule is already running", 2));
    // Given back after the refusal has been seen. Released earlier, the guard could be free when
    // the timer fires, and an archive would start.
    ServerOf(host)->EndArchive();
    EXPECT_EQ(1u, CRecorder::Get().Runs());
    EXPECT_EQ(0u, host.TaskContexts());
}

// However a run ends, or fails to begin, the guard is free for the next one.
TEST(BackupEventLogScheduler, TheGuardComesBackAfterEveryEnd)
{
    struct Case {
        char const* what;
        // False does not mean that the name is unknown: a schema is then registered whose root
        // cannot take the properties passed, so the failure comes from the start itself.
        bool schemaRegistered;
        bool runFails;
        // The line that each tick of this case leaves in the trace. It is waited for twice, once
        // for either tick.
        char const* trace;
    } const cases[] = {
        {"a completed run", true, false, "Starts journal archiving by schedule"},
        {"a terminated run", true, true, "Starts journal archiving by schedule"},
        {"a start that fails", false, false, "[Halcyra::CBackupEventLogSchedulerServiceCore::timerCallback] Exception:"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorder is one object shared by all tests, so each case has to clear what the last
        // one left in it.
        CRecorder::Get().Reset(false);
        if (c.runFails)
            CRecorder::Get().FailRuns();
        HostOptions options = Recording(c.schemaRegistered ? std::vector<std::wstring>{L"CreateScheduleArchive"}
                                                           : std::vector<std::wstring>{});
        if (!c.schemaRegistered) {
            // A schema of that name whose root lacks the properties the
            // scheduler passes: the start is refused.
            SmartPtr<Velix::CSchemaNode> const root(new Velix::CSchemaNode(L"ZemPoliciesChangedRootActivity"));
            root->AddAttribute(L"Name", _value_t(std::wstring(L"ZemPoliciesChangedRootActivity")));
            options.schemas.emplace_back(L"CreateScheduleArchive", root);
        }
        // A new host for each case brings a new trace, so the wait for two lines below counts the
        // ticks of this case alone.
        CWorkflowHost host(options);
        auto const service =
            Started<Halcyra::CBackupEventLogSchedulerServiceCore, Halcyra::IBackupEventLogSchedulerService>(host);
        service->SetSchedule({PastTimer(0, host.SelfKey())});
        ASSERT_TRUE(host.WaitTrace(c.trace));
        // The refused schema is not a recording one, so in that case there are no runs to wait for
        // and the trace line has to do.
        if (c.schemaRegistered) {
            EXPECT_EQ(1u, CRecorder::Get().WaitRuns(1).size());
        }
        host.WaitNoTaskContexts();
        EXPECT_TRUE(ArchiveGuardComesBack(host));
        // The scheduler's thread outlived the failure: a later tick still runs.
        service->SetSchedule({PastTimer(1, host.SelfKey())});
        // The second line can come from the second tick alone, which shows that an exception in
        // the first did not end the timer thread.
        EXPECT_TRUE(host.WaitTrace(c.trace, 2));
        // The trace comes before the context is in the model; the run after.
        if (c.schemaRegistered) {
            EXPECT_EQ(2u, CRecorder::Get().WaitRuns(2).size());
        }
        host.WaitNoTaskContexts();
        // Checked again after the second tick, so a guard that is given back once but lost on a
        // repeat would be noticed.
        EXPECT_TRUE(ArchiveGuardComesBack(host));
        service->Dispose();
    }
}

// A timer whose parameter is no key: traced, the guard not kept.
TEST(BackupEventLogScheduler, ABadParameterKeepsNoGuard)
{
    CWorkflowHost host(Recording({L"CreateScheduleArchive"}));
    auto const service =
        Started<Halcyra::CBackupEventLogSchedulerServiceCore, Halcyra::IBackupEventLogSchedulerService>(host);
    // The handler is left empty as well, yet the expected line comes from timerCallback, so the
    // service's own callback serves the timer whatever handler it arrives with. The null parameter
    // is what makes the tick fail.
    service->SetSchedule({qe::timer::CTimerScheduler::TimerInfo(_time_t(0), 0, qe::timer::CTimerScheduler::Handler(),
                                                                SmartPtr<SmartPtrObj>())});
    ASSERT_TRUE(host.WaitTrace("[Halcyra::CBackupEventLogSchedulerServiceCore::timerCallback] Exception:"));
    // Either order would pass here, reading the parameter before the guard is taken or releasing
    // the guard on failure. What counts is that it ends up free and that no context is left.
    EXPECT_TRUE(ArchiveGuardComesBack(host));
    EXPECT_EQ(0u, host.TaskContexts());
}

// ------------------------------------------------------------------ collection

TEST(CollectEventLogScheduler, ArmsWithEitherListAndStopsWithNeither)
{
    CWorkflowHost host(Recording({}));
    auto const service =
        Started<Halcyra::CCollectEventLogSchedulerServiceCore, Halcyra::ICollectEventLogSchedulerService>(host);
    Rix::CObjectKey const agent = host.AddAgent(L"S-1-5-21-7-7-7-1001", L"pc1.alpha.test");
    struct Case {
        char const* what;
        // The two lists handed to SetSchedule, the first for this server and the second for its
        // agents.
        Timers server, agents;
        bool armed;
    } const cases[] = {
        {"server timers only", {FutureTimer(host.SelfKey())}, {}, true},
        {"agent timers only", {}, {FutureTimer(agent)}, true},
        {"both", {FutureTimer(host.SelfKey())}, {FutureTimer(agent)}, true},
        {"neither", {}, {}, false},
    };
    // All cases use the same service, and each call replaces both lists. The order matters for the
    // last one: it follows an armed timetable, so it proves that two empty lists disarm the
    // service.
    for (Case const& c : cases) {
        service->SetSchedule(c.server, c.agents);
        EXPECT_EQ(c.armed, service->IsScheduled()) << c.what;
    }
}

TEST(CollectEventLogScheduler, OneCollectionPerObjectAndOnlyForConnectedAgents)
{
    // Runs are held, so the first collection of the connected agent is certainly still going when
    // its second tick is due.
    CRecorder::Get().Reset(true);
    OpenAtEnd const open;
    CWorkflowHost host(Recording({L"ScheduleCollectEventLog"}));
    auto const service =
        Started<Halcyra::CCollectEventLogSchedulerServiceCore, Halcyra::ICollectEventLogSchedulerService>(host);
    Rix::CObjectKey const connected = host.AddAgent(L"S-1-5-21-7-7-7-1001", L"pc1.alpha.test");
    Rix::CObjectKey const offline = host.AddAgent(L"S-1-5-21-7-7-7-1002", L"pc2.alpha.test");
    // The key is well formed but no such object is put into the model, so the tick fails when the
    // agent is looked up.
    Rix::CObjectKey const unknown = Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-7-7-7-1003");
    VelixServer::CZemService::CState state;
    // This session is what makes the agent count as connected; the offline one keeps the state
    // that AddAgent gave it.
    state.m_session = 1;
    SmartPtr<VelixServer::CZemService>(host.Model()->Select(connected))
        ->SetState(state, 0, VelixServer::CZemService::KeepMarker);

    // All due in one pass, in this order: the unknown agent fails alone, the
    // offline one starts nothing, the connected one's second tick is refused.
    service->SetSchedule({PastTimer(0, host.SelfKey())},
                         {PastTimer(0, unknown), PastTimer(0, offline), PastTimer(0, connected), PastTimer(1, connected)});
    // Five ticks give two runs. This server and the connected agent each start one; the unknown
    // agent ends in an exception, the offline one is passed over and the repeated tick is refused.
    auto const runs = CRecorder::Get().WaitRuns(2);
    ASSERT_EQ(2u, runs.size());
    // The refused tick is the last of the pass. Once its line is there the earlier ticks have been
    // dealt with, so the counts that follow are final and need no waiting.
    ASSERT_TRUE(host.WaitTrace("[Halcyra::CCollectEventLogSchedulerServiceCore::CanCollectEventLog] Logs collect is "
                               "already running"));
    // One exception line, and the ticks behind it still ran: a failure is confined to its own tick
    // and does not end the pass.
    EXPECT_EQ(1u, host.TraceCount("[Halcyra::CCollectEventLogSchedulerServiceCore::serviceTimerCallback] Exception:"));
    // Two starts in all. The next check assigns one of them to the connected agent, so the offline
    // one was skipped without announcing a start.
    EXPECT_EQ(2u, host.TraceCount("Starts logs collect by schedule for \nclass:"));
    EXPECT_EQ(1u, host.TraceCount("Starts logs collect by schedule for \nclass:Service\ntype:Vantorel\nsid:"
                                  "S-1-5-21-7-7-7-1001"));
    // The runs are counted by key, not compared in sequence, since the order in which they are
    // recorded is not part of what is tested.
    std::vector<Rix::CObjectKey> collected;
    for (auto const& run : runs)
        collected.push_back(KeyIn(run.at(L"ObjectKey")));
    EXPECT_EQ(1, std::count(collected.begin(), collected.end(), host.SelfKey()));
    EXPECT_EQ(1, std::count(collected.begin(), collected.end(), connected));
    // Each context sits below the object being collected from. That is what allows this server and
    // an agent to be collected at the same time, while a second collection of the same object is
    // refused.
    for (Rix::CObjectKey const& key : {host.SelfKey(), connected}) {
        Rix::ObjectList const below = TaskContextsBelow(host, key);
        ASSERT_EQ(1u, below.size());
        EXPECT_EQ(L"ZEM\\InternalCommand\\ScheduleCollectEventLog",
                  SmartPtr<VelixServer::CTaskContext>(below.front())->GetCommandName());
    }
    EXPECT_TRUE(TaskContextsBelow(host, offline).empty());

    // A finished collection does not block the next.
    CRecorder::Get().Open();
    // The wait is needed before the next timetable is set: a tick that came while the old
    // collection was still ending would be refused.
    host.WaitNoTaskContexts();
    service->SetSchedule({}, {PastTimer(2, connected)});
    EXPECT_EQ(3u, CRecorder::Get().WaitRuns(3).size());
    // Still the one refusal from before, so the third run was accepted at its first tick.
    EXPECT_EQ(1u, host.TraceCount("Logs collect is already running"));
    host.WaitNoTaskContexts();
}

// ------------------------------------------------------------------ server commands

Rix::CObjectKey KeyKey(std::wstring const& id) { return Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", id); }

// Returns the ids in the order they have in the body, so comparing the result with a list checks
// the order of the chain too.
std::vector<std::wstring> KeyIdsOf(SmartPtr<velix::messaging::IMessage> const& message)
{
    xml::pdocument document;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has to return one.
    EXPECT_TRUE(document.put_xml_text(message->GetBody()));
    std::vector<std::wstring> ids;
    // The path asks for the command type as well. A message of another shape gives an empty list
    // and fails the comparison in the caller.
    xml::pnodelist list = document >> xml::nodelist(L"/ServerCommand/Command[@type='ChangeCryptoKey']/CryptoKeys/CryptoKey");
    for (LONG i = 0; i < list.length(); ++i)
        ids.push_back((list.item(i) >> xml::attribute(L"id")).get_text().wstr());
    return ids;
}

// Prepares a domain with two keys, makes this server a member of it and then starts the service.
// The tests add their own targets and call NotifyChangeCryptoKey on them.
class ServerCommand : public ::testing::Test {
protected:
    ServerCommand() : m_host(Recording({L"ServerCommand"}))
    {
        CRecorder::Get().Reset(false);
        // The domain's chain: K1 <- K2 (active).
        SmartPtr<Rix::IRix> const rix = m_host.Model();
        std::wstring const domain = L"{5f1c7a52-0000-4000-8000-000000000001}";
        Rix::CObjectKey const domainKey = Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", domain);
        SmartPtr<Rix::CRixObject> node(new VelixServer::CSecurityDomain(Rix::g_NullKey, domainKey));
        rix->Insert(node);
        // Links this server to the domain by the same id that the domain object was made with.
        // Without it the keys inserted below would belong to a domain that this server is not in.
        SmartPtr<VelixServer::CZemObject>(rix->Select(m_host.SelfKey()))->SetSecurityDomainId(domain);
        for (int n = 1; n <= 2; ++n) {
            SmartPtr<VelixServer::CryptoKey> const key(new VelixServer::CryptoKey(domainKey, KeyKey(kKeys[n - 1])));
            // The newer key is the active one and the older one is archived; the dates agree with
            // that, the second being one second later than the first.
            key->SetStatus(n == 2 ? VelixServer::CryptoKey::Active : VelixServer::CryptoKey::Archive);
            key->SetDate(_time_t(1700000000LL + n));
            key->SetPublicCryptoKey({1, 2, static_cast<unsigned char>(n)});
            key->SetPublicSignatureKey({3, 4, static_cast<unsigned char>(n)});
            key->SetPckSign({5, static_cast<unsigned char>(n)});
            // The link back is set on the second key alone. The first has no predecessor, so a
            // walk from the active key ends there.
            if (n == 2) {
                key->SetPskSign({6, 6});
                key->SetPrevious(KeyKey(kKeys[0]));
            }
            SmartPtr<Rix::CRixObject> held(key);
            rix->Insert(held);
        }
        // Started last, when the domain and its keys are already in the model.
        m_service = Started<Halcyra::CServerCommandService, Halcyra::IServerCommandService>(m_host);
    }

    // A session of the owner that reported the known key (none: no session).
    SmartPtr<Rix::CRixObject> Target(Rix::CObjectKey const& key, std::wstring const& known, int session)
    {
        // An empty key means an owner without any session, not a session that knows nothing. The
        // session number is then unused.
        if (!known.empty()) {
            // The number fills the last group of the id up to twelve digits: session 1 gives 1001
            // and the group 00dd01061001. Sessions within a test need different numbers, and those
            // above 8999 would make the group too long.
            std::wstring const id = L"6b29fc40-ca47-1067-b31d-00dd0106" + std::to_wstring(1000 + session);
            m_host.AddSession(key, id);
            SmartPtr<VelixServer::CSession>(m_host.Model()->Select(Rix::MakeObjectKey(L"Session", L"Logic", id)))
                ->SetKnownCryptoKey(known);
        }
        return m_host.Model()->Select(key);
    }

    // Oldest first, so the key numbered n in the comments stands at index n - 1.
    static constexpr wchar_t const* kKeys[] = {L"{aaaaaaaa-0000-4000-8000-000000000001}",
                                               L"{aaaaaaaa-0000-4000-8000-000000000002}"};
    // Declared before the service, so the service pointer is released first and the host is still
    // there at that time.
    CWorkflowHost m_host;
    SmartPtr<Halcyra::CServerCommandService> m_service;
};

TEST_F(ServerCommand, OneInstanceCarriesAMessagePerTargetSharedByKnownKey)
{
    std::wstring const sid = m_host.DomainSid();
    // The checks below go by position. Targets 0 and 4 know the newer key, 2 and 3 the older one,
    // and 1 has no session. Child servers and agents are mixed on purpose, as 0 and 4 must share a
    // message across the two kinds.
    std::list<SmartPtr<Rix::CRixObject>> const targets = {
        Target(m_host.AddChildServer(sid + L"-1100", L"child1.alpha.test"), kKeys[1], 1),
        Target(m_host.AddChildServer(sid + L"-1101", L"child2.alpha.test"), L"", 2),
        Target(m_host.AddAgent(sid + L"-1200", L"pc1.alpha.test"), kKeys[0], 3),
        Target(m_host.AddAgent(sid + L"-1201", L"pc2.alpha.test"), kKeys[0], 4),
        Target(m_host.AddAgent(sid + L"-1202", L"pc3.alpha.test"), kKeys[1], 5),
    };
    m_service->NotifyChangeCryptoKey(targets);
    auto const runs = CRecorder::Get().WaitRuns(1);
    ASSERT_EQ(1u, runs.size());

    // The two lists belong together by position: message i is meant for service i. Both lengths
    // are therefore checked against the targets, and the services are compared with them in order.
    std::list<SmartPtr<SmartPtrObj>> const services = runs[0].at(L"ServicesList");
    std::list<SmartPtr<SmartPtrObj>> const messages = runs[0].at(L"MessagesList");
    ASSERT_EQ(targets.size(), services.size());
    ASSERT_EQ(targets.size(), messages.size());
    auto target = targets.begin();
    for (SmartPtr<SmartPtrObj> const& service : services)
        EXPECT_EQ((*target++)->GetKey(), *SmartPtr<Rix::CObjectKey>(service));

    // Copied into a vector, since the list has no access by index.
    std::vector<SmartPtr<velix::messaging::IMessage>> message;
    for (SmartPtr<SmartPtrObj> const& m : messages)
        message.push_back(SmartPtr<velix::messaging::IMessage>(m));
    // Same known key, same message object; the one without a session stands apart.
    EXPECT_EQ(message[0].get(), message[4].get());
    EXPECT_EQ(message[2].get(), message[3].get());
    EXPECT_NE(message[0].get(), message[2].get());
    EXPECT_NE(message[1].get(), message[0].get());
    // These two messages carry the same two keys, as shown below, and are still separate objects.
    // Sharing goes by the key a target reported and not by the resulting content.
    EXPECT_NE(message[1].get(), message[2].get());
    EXPECT_EQ(L"ServerCommand", message[0]->GetHeaders()->GetWellKnownHeaders().GetAction());
    // Each carries the chain back to the key its target knows.
    EXPECT_EQ(std::vector<std::wstring>({kKeys[1]}), KeyIdsOf(message[0]));
    // A target with no known key gets the whole chain. One that knows the older key gets the chain
    // back to that key, itself included, and one that knows the active key gets just that one.
    EXPECT_EQ(std::vector<std::wstring>({kKeys[1], kKeys[0]}), KeyIdsOf(message[1]));
    EXPECT_EQ(std::vector<std::wstring>({kKeys[1], kKeys[0]}), KeyIdsOf(message[2]));
    m_host.WaitNoTaskContexts();
}

TEST_F(ServerCommand, TheTaskContextSitsBelowThisServer)
{
    // The run is held, because the context goes away when the run ends and could be gone before
    // the model is read.
    CRecorder::Get().Reset(true);
    OpenAtEnd const open;
    m_service->NotifyChangeCryptoKey({Target(m_host.AddAgent(m_host.DomainSid() + L"-1200", L"pc1"), L"", 1)});
    ASSERT_EQ(1u, CRecorder::Get().WaitRuns(1).size());
    Rix::ObjectList const contexts = TaskContextsBelow(m_host, m_host.SelfKey());
    ASSERT_EQ(1u, contexts.size());
    EXPECT_EQ(L"ZEM\\InternalCommand\\ServerCommand",
              SmartPtr<VelixServer::CTaskContext>(contexts.front())->GetCommandName());
    CRecorder::Get().Open();
    m_host.WaitNoTaskContexts();
}

TEST_F(ServerCommand, NoTargetsStartNothing)
{
    m_service->NotifyChangeCryptoKey({});
    // An empty list must be turned away within the call itself, so the counts are read at once and
    // nothing is waited for.
    EXPECT_EQ(0u, m_host.TaskContexts());
    EXPECT_EQ(0u, CRecorder::Get().Runs());
}

// Sends from several activity threads at once: each gets its own instance.
TEST_F(ServerCommand, ConcurrentSendsEachStartOneInstance)
{
    // The agent and its session are made before the threads begin, so the threads share one ready
    // object and do nothing but send.
    SmartPtr<Rix::CRixObject> const agent = Target(m_host.AddAgent(m_host.DomainSid() + L"-1200", L"pc1"), kKeys[0], 1);
    constexpr int kThreads = 4;
    constexpr int kSends = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kSends; ++i)
                m_service->NotifyChangeCryptoKey({agent});
        });
    // All sends must have returned before the runs are counted, and the threads refer to locals of
    // this test, which must not go out of scope before them.
    for (std::thread& thread : threads)
        thread.join();
    // Four threads with five sends each must give 20 runs, so sends that overlap for the same
    // agent and known key are neither merged nor refused.
    EXPECT_EQ(std::size_t(kThreads * kSends), CRecorder::Get().WaitRuns(kThreads * kSends).size());
    m_host.WaitNoTaskContexts();
}

// Timetables replaced from several threads while the timers fire.
TEST(CollectEventLogScheduler, ScheduleChangesFromManyThreads)
{
    // Runs are not held here: they must be able to end by themselves while the timetables change.
    CRecorder::Get().Reset(false);
    CWorkflowHost host(Recording({L"ScheduleCollectEventLog"}));
    auto const service =
        Started<Halcyra::CCollectEventLogSchedulerServiceCore, Halcyra::ICollectEventLogSchedulerService>(host);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // About every third change clears the timetable, shifted by the thread's number:
                // thread 0 clears at 0, 3, 6 and 9, thread 1 at 2, 5 and 8. Clearing and arming
                // are thus mixed between the threads. The timer numbers, t * 100 + i, do not
                // repeat.
                if ((i + t) % 3 == 0)
                    service->SetSchedule({}, {});
                else
                    service->SetSchedule({PastTimer(t * 100 + i, host.SelfKey()), FutureTimer(host.SelfKey())}, {});
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Which thread's change came last is left to chance, so the service may be armed or not at
    // this point; after Dispose it must not be. The number of runs depends on timing as well and
    // is not checked.
    service->Dispose();
    EXPECT_FALSE(service->IsScheduled());
    // Runs begun before Dispose may still be going, and have to end before the host is taken down.
    host.WaitNoTaskContexts();
}

} // namespace
