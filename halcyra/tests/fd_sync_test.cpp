// The federation synchronisation service on the workflow test host: "FdSync"
// is the test's own schema, registered under the server's name, and records
// what each run was given. Timers are one-shot ones whose time has passed,
// so they fire at once on the service's scheduler thread.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/factories.h"
#include "drumlet/schema.h"
#include "fd_sync_service.h"
#include "halcyra/server_info_service.h"
#include "ko/exceptions.h"
#include "meridot/federation_command_activities.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "rix/rix.h"
#include "rixserver/task_context.h"
#include "support/recording_schema.h"
#include "support/workflow_host.h"

namespace {

using halcyra_test::CRecorder;
using halcyra_test::CWorkflowHost;
using halcyra_test::FutureTimer;
using halcyra_test::HostOptions;
using halcyra_test::kHostWait;
using halcyra_test::OpenAtEnd;
using halcyra_test::PastTimer;
using halcyra_test::RecordedRun;
using halcyra_test::ServerOf;
using halcyra_test::TaskContextsBelow;

constexpr char kScheduled[] = "[Halcyra::FdSyncService::TimerCallback] Starts federation synchronization by schedule";
constexpr char kScheduledBusy[] =
    "[Halcyra::FdSyncService::TimerCallback] Federation synchronization by schedule is already running";
constexpr char kEvent[] = "[Halcyra::FdSyncService::Synchronize] Starts federation synchronization by event";
constexpr char kEventBusy[] = "[Halcyra::FdSyncService::Synchronize] Federation synchronization is already running";

// What a recorded "FdSync" run was started with.
struct SyncRun {
    std::int32_t mode = -1;
    bool exceptionEmpty = false;
};

SyncRun SyncRunOf(RecordedRun const& run)
{
    SyncRun sync;
    _value_t const& mode = run.at(L"Mode");
    sync.mode = mode.has_value() ? mode.as_int() : -1;
    _value_t const& exception = run.at(L"Exception");
    sync.exceptionEmpty = exception.has_value() && !value_cast<SmartPtr<qe::CExceptionHolder>>(exception);
    return sync;
}

// The recorder's runs as "FdSync" runs.
class CSyncRuns {
public:
    static CSyncRuns& Get()
    {
        static CSyncRuns runs;
        return runs;
    }
    void Reset(bool hold, bool fail = false)
    {
        CRecorder::Get().Reset(hold);
        if (fail)
            CRecorder::Get().FailRuns();
    }
    void Open() { CRecorder::Get().Open(); }
    std::vector<SyncRun> Wait(std::size_t count)
    {
        std::vector<SyncRun> runs;
        for (RecordedRun const& run : CRecorder::Get().WaitRuns(count))
            runs.push_back(SyncRunOf(run));
        return runs;
    }
    std::size_t Count() { return CRecorder::Get().Runs(); }
};

// Without the recording schema a start must fail: the server's own "FdSync"
// would run, so a stand-in that names a class without a factory takes its
// name, and the runtime refuses the instance.
HostOptions SyncRecording(bool withSchema = true)
{
    if (withSchema)
        return halcyra_test::Recording({L"FdSync"});
    HostOptions options = halcyra_test::Recording({});
    SmartPtr<Velix::CSchemaNode> const refused(new Velix::CSchemaNode(L"NoFactoryActivity"));
    refused->AddAttribute(L"Name", _value_t(std::wstring(L"FdSync")));
    options.schemas.emplace_back(L"FdSync", refused);
    return options;
}

SmartPtr<Halcyra::FdSyncService> StartedFdSync(CWorkflowHost& host)
{
    return halcyra_test::Started<Halcyra::FdSyncService, Halcyra::IFdSyncService>(host);
}

// The guard is free when the test can take it; it is given back.
bool SyncGuardComesBack(CWorkflowHost& host)
{
    auto const until = std::chrono::steady_clock::now() + kHostWait;
    SmartPtr<Halcyra::IServerInfoService> const server = ServerOf(host);
    while (!server->TryBeginFederationSync()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::yield();
    }
    server->EndFederationSync();
    return true;
}


TEST(FdSyncService, ArmsOnlyWhenStartedAndGivenTimers)
{
    CWorkflowHost host(SyncRecording());
    SmartPtr<Halcyra::FdSyncService> const service(new Halcyra::FdSyncService(halcyra_test::ServiceLocatorOf(host)));
    service->SetSchedule({FutureTimer(host.SelfKey())});
    EXPECT_FALSE(service->IsScheduled());
    host.Runtime().AddService(qe::TypeInfo(typeid(Halcyra::IFdSyncService)), SmartPtr<qe::IService>(service));
    service->SetSchedule({FutureTimer(host.SelfKey())});
    EXPECT_TRUE(service->IsScheduled());
    // The own server no longer owns the synchronisation.
    service->SetSchedule({});
    EXPECT_FALSE(service->IsScheduled());
    service->SetSchedule({FutureTimer(host.SelfKey())});
    service->Dispose();
    EXPECT_FALSE(service->IsScheduled());
}

// Scheduled and requested runs: what each is given, and one at a time
// whichever began first.
TEST(FdSyncService, ScheduledAndRequestedRunsShareOneGuard)
{
    CSyncRuns::Get().Reset(true);
    OpenAtEnd const open;
    CWorkflowHost host(SyncRecording());
    auto const service = StartedFdSync(host);
    Rix::CObjectKey const child = host.AddChildServer(L"S-1-5-21-7-7-7-2001", L"child.alpha.test");

    // Two due ticks in one pass: the first holds the guard, the second is refused,
    // and so is a request meanwhile.
    service->SetSchedule({PastTimer(0, host.SelfKey()), PastTimer(1, host.SelfKey())});
    std::vector<SyncRun> runs = CSyncRuns::Get().Wait(1);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(1, runs[0].mode);
    EXPECT_TRUE(runs[0].exceptionEmpty);
    ASSERT_TRUE(host.WaitTrace(kScheduledBusy));
    EXPECT_EQ(1u, host.TraceCount(kScheduled));
    Rix::ObjectList const contexts = TaskContextsBelow(host, host.SelfKey());
    ASSERT_EQ(1u, contexts.size());
    auto const context = smart_cast<VelixServer::CSyncFederationTaskContext>(contexts.front());
    ASSERT_TRUE(context);
    EXPECT_EQ(L"ZEM\\InternalCommand\\FdSync", context->GetCommandName());
    service->Synchronize(child, 0);
    EXPECT_EQ(1u, host.TraceCount(kEventBusy));
    EXPECT_EQ(0u, host.TraceCount(kEvent));
    EXPECT_TRUE(TaskContextsBelow(host, child).empty());

    CSyncRuns::Get().Open();
    host.WaitNoTaskContexts();
    EXPECT_TRUE(SyncGuardComesBack(host));
    EXPECT_EQ(1u, CSyncRuns::Get().Count());

    // A requested run, under the key and with the mode it was asked with;
    // a tick meanwhile is refused.
    CSyncRuns::Get().Reset(true);
    service->Synchronize(child, 0);
    runs = CSyncRuns::Get().Wait(1);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(0, runs[0].mode);
    EXPECT_EQ(1u, host.TraceCount(kEvent));
    ASSERT_EQ(1u, TaskContextsBelow(host, child).size());
    service->SetSchedule({PastTimer(2, host.SelfKey())});
    ASSERT_TRUE(host.WaitTrace(kScheduledBusy, 2));
    CSyncRuns::Get().Open();
    host.WaitNoTaskContexts();
    EXPECT_TRUE(SyncGuardComesBack(host));
    EXPECT_EQ(1u, CSyncRuns::Get().Count());

    // A guard some other holder took is neither used nor ended by a refused request.
    ASSERT_TRUE(ServerOf(host)->TryBeginFederationSync());
    service->Synchronize(child, 1);
    EXPECT_EQ(2u, host.TraceCount(kEventBusy));
    EXPECT_EQ(0u, host.TaskContexts());
    EXPECT_FALSE(ServerOf(host)->TryBeginFederationSync());
    ServerOf(host)->EndFederationSync();
}

// However a run ends, or fails to begin, the guard is free for the next one,
// and the scheduler's thread outlives the failure.
TEST(FdSyncService, TheGuardComesBackAfterEveryEnd)
{
    struct Case {
        char const* what;
        bool scheduled;
        bool schemaRegistered;
        bool runFails;
        char const* trace;
    } const cases[] = {
        {"a completed scheduled run", true, true, false, kScheduled},
        {"a terminated scheduled run", true, true, true, kScheduled},
        {"a scheduled start that fails", true, false, false, "[Halcyra::FdSyncService::TimerCallback] Exception:"},
        {"a completed requested run", false, true, false, kEvent},
        {"a terminated requested run", false, true, true, kEvent},
        {"a requested start that fails", false, false, false, "[Halcyra::FdSyncService::Synchronize] Exception:"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        CSyncRuns::Get().Reset(false, c.runFails);
        CWorkflowHost host(SyncRecording(c.schemaRegistered));
        auto const service = StartedFdSync(host);
        for (int round = 1; round <= 2; ++round) {
            if (c.scheduled) {
                service->SetSchedule({PastTimer(round, host.SelfKey())});
            } else {
                EXPECT_NO_THROW(service->Synchronize(host.SelfKey(), 1));
            }
            ASSERT_TRUE(host.WaitTrace(c.trace, round));
            if (c.schemaRegistered) {
                EXPECT_EQ(static_cast<std::size_t>(round), CSyncRuns::Get().Wait(round).size());
            }
            host.WaitNoTaskContexts();
            EXPECT_TRUE(SyncGuardComesBack(host));
        }
        service->Dispose();
    }
}

// No failure reaches the caller or keeps the guard: a request before the
// runtime started the service, a timer whose parameter is no key.
TEST(FdSyncService, FailuresAreTracedAndKeepNoGuard)
{
    CWorkflowHost host(SyncRecording());
    SmartPtr<Halcyra::FdSyncService> const service(new Halcyra::FdSyncService(halcyra_test::ServiceLocatorOf(host)));
    EXPECT_NO_THROW(service->Synchronize(host.SelfKey(), 0));
    EXPECT_EQ(1u, host.TraceCount("[Halcyra::FdSyncService::Synchronize] Exception:"));
    host.Runtime().AddService(qe::TypeInfo(typeid(Halcyra::IFdSyncService)), SmartPtr<qe::IService>(service));
    service->SetSchedule({qe::timer::CTimerScheduler::TimerInfo(_time_t(0), 0, qe::timer::CTimerScheduler::Handler(),
                                                                SmartPtr<SmartPtrObj>())});
    ASSERT_TRUE(host.WaitTrace("[Halcyra::FdSyncService::TimerCallback] Exception:"));
    EXPECT_TRUE(SyncGuardComesBack(host));
    EXPECT_EQ(0u, host.TaskContexts());
}

// Requests from many threads at once, with ticks among them: one run, every
// other caller refused, and the guard back once it ends.
TEST(FdSyncService, ManyCallersAtOnceGetOneRun)
{
    CSyncRuns::Get().Reset(true);
    OpenAtEnd const open;
    CWorkflowHost host(SyncRecording());
    auto const service = StartedFdSync(host);
    constexpr std::size_t kCallers = 16;
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            service->Synchronize(host.SelfKey(), static_cast<std::int32_t>(i % 2));
        });
    }
    go = true;
    service->SetSchedule({PastTimer(0, host.SelfKey()), PastTimer(1, host.SelfKey())});
    for (std::thread& caller : callers)
        caller.join();
    ASSERT_EQ(1u, CSyncRuns::Get().Wait(1).size());
    ASSERT_TRUE(host.WaitTrace("already running", kCallers + 1));
    EXPECT_EQ(1u, host.TraceCount(kScheduled) + host.TraceCount(kEvent));
    EXPECT_EQ(1u, CSyncRuns::Get().Count());
    CSyncRuns::Get().Open();
    host.WaitNoTaskContexts();
    EXPECT_TRUE(SyncGuardComesBack(host));
    EXPECT_EQ(1u, CSyncRuns::Get().Count());
}

// Another process sets the named events, as the forced synchronisation of a
// console's request does: each starts one run of this server, full or
// partial; once stopped, the service no longer holds them.
TEST(FdSyncService, TheNamedEventsStartRunsOfThisServer)
{
    CSyncRuns::Get().Reset(false);
    CWorkflowHost host(SyncRecording());
    auto const service = StartedFdSync(host);
    struct Case {
        wchar_t const* event;
        std::int32_t mode;
    } const cases[] = {{VelixServer::kFdSyncFullEvent, 1}, {VelixServer::kFdSyncPartialEvent, 0}};
    std::size_t runs = 0;
    for (Case const& c : cases) {
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HANDLE const event = OpenEventW(EVENT_MODIFY_STATE, FALSE, c.event);
            bool const set = event && SetEvent(event);
            if (event)
                CloseHandle(event);
            ::_exit(set ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::vector<SyncRun> const started = CSyncRuns::Get().Wait(++runs);
        ASSERT_EQ(runs, started.size());
        EXPECT_EQ(c.mode, started.back().mode);
        host.WaitNoTaskContexts();
        ASSERT_TRUE(SyncGuardComesBack(host));
    }
    EXPECT_EQ(2u, host.TraceCount(kEvent));
    service->Stop();
    EXPECT_EQ(nullptr, OpenEventW(EVENT_MODIFY_STATE, FALSE, VelixServer::kFdSyncFullEvent));
}

} // namespace
