// The task manager on the real database: a private cluster with the
// system's schema, a clock that moves only when told, passes run on demand
// and an executor that records what it is handed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "dorvel/connection_manager.h"
#include "ko/exceptions.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "quornel/messaging_factories.h"
#include "saffen/storage_encrypted_data_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/zem_task.h"
#include "testsupport/pg_cluster.h"
#include "text_helpers.h"
#include "wait_until.h"

namespace {

using namespace VelixServer;
using Task = ITaskManagerService::CTaskInfo;
using Item = ITaskManagerService::CItemInfo;
using History = ITaskManagerService::CItemHistory;
using saffen_test::Wide;

void LoadSchemaAsserted(std::string const& database)
{
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(VELIX_DORVEL_SCHEMA_DIR)) {
        if (entry.path().extension() == ".sql")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (auto const& file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        bool ok = false;
        testsupport::PgCluster::Get().Psql(database, text.str(), &ok);
        ASSERT_TRUE(ok) << file;
    }
}

class RecordingExecutor final : public Halcyra::IZemTaskExecutorService {
public:
    struct Run {
        SmartPtr<Halcyra::IZemTaskContext> context;
        std::uint32_t flags;
    };

    void Execute(SmartPtr<Halcyra::IZemTaskContext> context, std::uint32_t flags) override
    {
        std::wstring const object = context->GetObjectId();
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_throwFor.count(object))
            qe::Guard::ThrowInvalidOperationException(L"Execute", L"no workflow for " + object, L"");
        m_runs.push_back({std::move(context), flags});
    }

    void ThrowFor(std::wstring const& object)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_throwFor.insert(object);
    }
    // The runs handed out since the last call; the contexts stay held by
    // the caller, as a running workflow holds them.
    std::vector<Run> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_runs, {});
    }

private:
    std::mutex m_lock;
    std::set<std::wstring> m_throwFor;
    std::vector<Run> m_runs;
};

struct Events {
    void OnUpdate(std::list<Task> const& tasks)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back(tasks);
    }
    std::vector<std::list<Task>> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_events, {});
    }

private:
    std::mutex m_lock;
    std::vector<std::list<Task>> m_events;
};

std::vector<std::wstring> Objects(std::vector<RecordingExecutor::Run> const& runs)
{
    std::vector<std::wstring> objects;
    for (auto const& run : runs)
        objects.push_back(run.context->GetObjectId());
    return objects;
}

Task NewTask(std::wstring const& id, std::vector<std::wstring> const& objects)
{
    Task task;
    task.id = id;
    task.name = L"Update " + id;
    task.category = L"install";
    task.description = L"d";
    task.command = L"<Invoke command=\"update\"/>";
    for (auto const& object : objects) {
        Item item;
        item.objectId = object;
        item.name = L"pc " + object;
        task.items.push_back(item);
    }
    return task;
}

Item const& ItemOf(Task const& task, std::wstring const& object)
{
    auto const it = std::find_if(task.items.begin(), task.items.end(),
                                 [&](Item const& item) { return item.objectId == object; });
    if (it == task.items.end())
        throw std::runtime_error("no such item");
    return *it;
}

// 2026-01-01 00:00:00 UTC.
constexpr long long kStart = 1767225600LL;

class TaskManagerPgTest : public testing::Test {
protected:
    TaskManagerPgTest()
    {
        LoadSchemaAsserted(db.Name());
        testsupport::PgCluster const& cluster = testsupport::PgCluster::Get();
        std::wstring password; // the test superuser logs in without one
        pool = Dorvel::GetConnectionManager(locator, 4, dbc::ServerTypeMSSQL, Wide(cluster.Superuser()),
                                            qe::SecureBuf<wchar_t>(password), Wide(cluster.SocketFolder()),
                                            Wide(db.Name()));
        pool->Connect();
        locator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(pool.get()));
        locator->Add(typeid(Halcyra::IZemTaskExecutorService), SmartPtr<qe::IService>(executor.get()));
    }
    ~TaskManagerPgTest() override
    {
        for (auto const& service : services)
            service->Dispose();
        executor->Take();
        locator->RemoveAll();
        pool->Disconnect();
    }

    SmartPtr<CTaskManagerService> Service(std::uint32_t balance = 10, std::uint32_t deadline = 3600,
                                          bool manualPasses = true, std::uint32_t checkTimeout = 60)
    {
        CTaskManagerService::CScheduling scheduling;
        scheduling.clock = [this] { return _time_t(now.load()); };
        scheduling.manualPasses = manualPasses;
        scheduling.finalRunDeadline = deadline;
        scheduling.removeStoredIdentity = [this](std::wstring const& name) {
            std::lock_guard<std::mutex> lock(removedLock);
            removed.push_back(name);
        };
        SmartPtr<CTaskManagerService> service(
            new CTaskManagerService(locator, balance, checkTimeout, 600, scheduling));
        service->GetTasksUpdatedEvent().Add(std::make_pair(&events, &Events::OnUpdate));
        services.push_back(service);
        service->Start();
        return service;
    }

    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = testsupport::PgCluster::Get().Psql(db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    testsupport::PgDatabaseTest db;
    SmartPtr<qe::IServiceLocator> locator{new qe::CServiceLocator()};
    SmartPtr<Dorvel::IDBConnectionManagerService> pool;
    SmartPtr<RecordingExecutor> executor{new RecordingExecutor};
    Events events;
    std::atomic<long long> now{kStart};
    std::mutex removedLock;
    std::vector<std::wstring> removed;
    std::vector<SmartPtr<CTaskManagerService>> services;
};

// At most the balance of items runs at once; a run ends with the item's
// end, and its slot goes to the next due item.
TEST_F(TaskManagerPgTest, BalanceLimitsTheItemsRunningAtOnce)
{
    auto const tasks = Service(2);
    tasks->AddTask(L"S-1-5-21-100", NewTask(L"t1", {L"A", L"B", L"C"}));
    tasks->RunPass();
    auto first = executor->Take();
    EXPECT_EQ(Objects(first), (std::vector<std::wstring>{L"A", L"B"}));
    EXPECT_EQ(first[0].context->GetTaskId(), L"t1");
    EXPECT_EQ(first[0].context->GetCommand(), L"<Invoke command=\"update\"/>");
    EXPECT_EQ(first[0].context->GetContext(), L"");
    tasks->RunPass();
    EXPECT_TRUE(executor->Take().empty());

    first[0].context->Finish();
    tasks->RunPass();
    EXPECT_EQ(Objects(executor->Take()), (std::vector<std::wstring>{L"C"}));
    EXPECT_EQ(Sql("select object_id || ':' || status from taskitems order by object_id"), "A:2\nB:1\nC:1");
    EXPECT_EQ(Sql("select status from task"), "1");
}

// A not-ready item waits out the resume time-out, unless its agent connects.
TEST_F(TaskManagerPgTest, NotReadyWaitsForTheResumeTimeOutOrTheAgent)
{
    auto const tasks = Service();
    tasks->AddTask(L"S-1-5-21-100", NewTask(L"t1", {L"S-1-5-21-7"}));
    tasks->RunPass();
    auto runs = executor->Take();
    ASSERT_EQ(runs.size(), 1u);
    runs[0].context->SetNotReady();
    EXPECT_EQ(tasks->GetTask(L"T1").items.front().status, ITaskManagerService::Idle);
    EXPECT_EQ(static_cast<long long>(tasks->GetTask(L"t1").items.front().lastActivity), kStart);
    runs.clear();

    now += 599;
    tasks->RunPass();
    EXPECT_TRUE(executor->Take().empty());
    now += 1;
    tasks->RunPass();
    runs = executor->Take();
    ASSERT_EQ(runs.size(), 1u);

    runs[0].context->SetNotReady();
    runs.clear();
    now += 5;
    tasks->OnClientConnected(L"s-1-5-21-7");
    tasks->RunPass();
    EXPECT_EQ(executor->Take().size(), 1u);
}

// On its own timer the scheduler runs a pass at start and then every check
// time-out; an agent that connects gets its items at once, not at the next
// pass, which is an hour away: far beyond the wait for them.
TEST_F(TaskManagerPgTest, AConnectingAgentGetsItsItemsAtOnceOnTheTimer)
{
    auto const tasks = Service(10, 3600, false, 3600);
    tasks->RunPass(); // the pass at start is over; the next is an hour away
    tasks->AddTask(L"S-1-5-21-100", NewTask(L"t1", {L"S-1-5-21-7"}));
    std::vector<RecordingExecutor::Run> runs;
    tasks->OnClientConnected(L"S-1-5-21-7");
    saffen_test::WaitUntil([&] {
        runs = executor->Take();
        return !runs.empty();
    });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].context->GetObjectId(), L"S-1-5-21-7");
}

// The final-run flag once the task is older than the deadline.
TEST_F(TaskManagerPgTest, FinalRunFlagAfterTheDeadline)
{
    auto const tasks = Service(10, 3600);
    tasks->AddTask(L"S-1-5-21-100", NewTask(L"t1", {L"A"}));
    tasks->RunPass();
    auto runs = executor->Take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].flags, 0u);
    runs[0].context->SetContext(L"1");
    runs[0].context->SetNotReady();
    runs.clear();
    // Handed to the agent already: waiting, still running.
    EXPECT_EQ(tasks->GetTask(L"t1").items.front().status, ITaskManagerService::Running);

    now += 3600;
    tasks->RunPass();
    runs = executor->Take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].flags, CTaskManagerService::kFinalRunFlag);
    EXPECT_EQ(runs[0].context->GetContext(), L"1");
}

// The task's status follows its items'; a cancellation keeps the canceller.
TEST_F(TaskManagerPgTest, TaskStatusFollowsItsItems)
{
    enum Action { Finish, Fail, Cancel, Leave };
    struct Case {
        std::vector<Action> actions;
        std::uint32_t status;
    } const cases[] = {
        {{Finish, Finish}, ITaskManagerService::Completed}, {{Finish, Fail}, ITaskManagerService::Failed},
        {{Finish, Cancel}, ITaskManagerService::Completed}, {{Cancel, Cancel}, ITaskManagerService::Canceled},
        {{Finish, Leave}, ITaskManagerService::Running},
    };
    auto const tasks = Service();
    int n = 0;
    for (Case const& c : cases) {
        std::wstring const id = L"t" + std::to_wstring(++n);
        tasks->AddTask(L"S-1-5-21-100", NewTask(id, {L"A", L"B"}));
        tasks->RunPass();
        auto runs = executor->Take();
        ASSERT_EQ(runs.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            switch (c.actions[i]) {
            case Finish: runs[i].context->Finish(); break;
            case Fail: {
                EGeneric error(named_value("TypeName", std::string("InvalidOperationException")),
                               named_value("Text", std::string("disk full")));
                runs[i].context->SetError(error);
                break;
            }
            case Cancel:
                tasks->CancelTaskItem(L"S-1-5-21-200", id, runs[i].context->GetObjectId(), L"stop");
                break;
            case Leave: break;
            }
        }
        Task const task = tasks->GetTask(id);
        EXPECT_EQ(task.status, c.status) << n;
        EXPECT_EQ(Sql("select status from task where task_id = upper('" + std::string(id.begin(), id.end()) + "')"),
                  std::to_string(c.status));
        if (c.status == ITaskManagerService::Canceled) {
            EXPECT_EQ(task.canceledBy, L"S-1-5-21-200");
        }
        if (c.status == ITaskManagerService::Failed) {
            EGeneric const failure = velix::messaging::ParseMessageExceptionFromXml(task.failure);
            EXPECT_EQ(failure.get_value("Text").as_wstring(), L"disk full");
        }
    }

    // Cancelling a whole task ends its open items as canceled by the user.
    tasks->CancelTask(L"S-1-5-21-300", L"T5", L"no longer needed");
    Task const canceled = tasks->GetTask(L"t5");
    EXPECT_EQ(canceled.status, ITaskManagerService::Canceled);
    EXPECT_EQ(canceled.canceledBy, L"S-1-5-21-300");
    EXPECT_EQ(ItemOf(canceled, L"A").status, ITaskManagerService::Completed);
    EXPECT_EQ(ItemOf(canceled, L"B").status, ITaskManagerService::Canceled);
    EXPECT_EQ(ItemOf(canceled, L"B").history.back().description, L"no longer needed");
    // A canceled item's late result changes nothing.
    tasks->ItemSucceeded(L"t5", L"b");
    EXPECT_EQ(ItemOf(tasks->GetTask(L"t5"), L"B").status, ITaskManagerService::Canceled);
}

// One event per change, holding the task that changed and nothing else,
// each with a later time marker.
TEST_F(TaskManagerPgTest, OneEventPerChangeWithTheChangedTaskOnly)
{
    auto const tasks = Service();
    tasks->AddTasks(L"S-1-5-21-100", {NewTask(L"t1", {L"A"}), NewTask(L"t2", {L"A"})});
    tasks->RunPass();
    auto added = events.Take();
    ASSERT_EQ(added.size(), 2u); // the addition, then the pass
    EXPECT_EQ(added[0].size(), 2u);
    EXPECT_EQ(added[0].front().owner, L"S-1-5-21-100");
    EXPECT_EQ(static_cast<long long>(added[0].front().dateCreated), kStart);
    EXPECT_EQ(added[1].size(), 2u);
    std::uint32_t const marker = added[1].front().timeMarker;
    auto runs = executor->Take();

    now += 10;
    tasks->AddItemHistory(L"T2", L"a", {History{_time_t(kStart + 5), L"2026-01-01T00:00:05Z", 1, 0, 1, 7, L"copying"}});
    tasks->ItemSucceeded(L"t2", L"A");
    tasks->RunPass(); // delivers what is queued; nothing is due
    auto const changed = events.Take();
    ASSERT_EQ(changed.size(), 2u);
    for (auto const& event : changed) {
        ASSERT_EQ(event.size(), 1u);
        EXPECT_EQ(event.front().id, L"t2");
    }
    EXPECT_GT(changed[0].front().timeMarker, marker);
    EXPECT_GT(changed[1].front().timeMarker, changed[0].front().timeMarker);
    Item const& item = changed[1].front().items.front();
    EXPECT_EQ(item.status, ITaskManagerService::Completed);
    EXPECT_EQ(static_cast<long long>(item.dateEnding), kStart + 10);
    EXPECT_EQ(changed[1].front().status, ITaskManagerService::Completed);
    ASSERT_EQ(item.history.size(), 1u);
    EXPECT_EQ(item.history.front().description, L"copying");
}

// What the database holds comes back after a restart.
TEST_F(TaskManagerPgTest, TasksSurviveARestart)
{
    {
        auto const tasks = Service();
        tasks->AddTask(L"S-1-5-21-100", NewTask(L"t1", {L"A", L"B"}));
        tasks->AddTask(L"S-1-5-21-100", NewTask(L"t2", {L"C"}));
        tasks->RunPass();
        auto runs = executor->Take();
        ASSERT_EQ(runs.size(), 3u);
        runs[0].context->SetContext(L"1");
        runs[0].context->AddHistory({History{_time_t(kStart + 1), L"t+1", 1, 0, 2, 5, L"half way"}});
        EGeneric error(named_value("TypeName", std::string("InvalidOperationException")),
                       named_value("Text", std::string("refused")));
        runs[1].context->SetError(error);
        tasks->CancelTask(L"S-1-5-21-200", L"t2", L"why");
        tasks->Dispose();
    }
    auto const restarted = Service();
    std::list<Task> const all = restarted->GetTasks();
    ASSERT_EQ(all.size(), 2u);
    Task const& t1 = all.front();
    EXPECT_EQ(t1.id, L"T1");
    EXPECT_EQ(t1.name, L"Update t1");
    EXPECT_EQ(t1.category, L"install");
    EXPECT_EQ(t1.command, L"<Invoke command=\"update\"/>");
    EXPECT_EQ(t1.owner, L"S-1-5-21-100");
    EXPECT_EQ(t1.status, ITaskManagerService::Running);
    EXPECT_EQ(static_cast<long long>(t1.dateCreated), kStart);
    EXPECT_EQ(static_cast<long long>(t1.dateRunning), kStart);
    EXPECT_TRUE(t1.canceledBy.empty());
    Item const& a = ItemOf(t1, L"A");
    EXPECT_EQ(a.status, ITaskManagerService::Running);
    EXPECT_EQ(a.context, L"1");
    ASSERT_EQ(a.history.size(), 1u);
    EXPECT_EQ(a.history.front().dateText, L"t+1");
    EXPECT_EQ(a.history.front().level, 2u);
    EXPECT_EQ(a.history.front().code, 5);
    EXPECT_EQ(a.history.front().description, L"half way");
    Item const& b = ItemOf(t1, L"B");
    EXPECT_EQ(b.status, ITaskManagerService::Failed);
    EXPECT_EQ(velix::messaging::ParseMessageExceptionFromXml(b.failure).get_value("Text").as_wstring(), L"refused");
    Task const& t2 = all.back();
    EXPECT_EQ(t2.status, ITaskManagerService::Canceled);
    EXPECT_EQ(t2.canceledBy, L"S-1-5-21-200");
    EXPECT_EQ(t2.items.front().canceledBy, L"S-1-5-21-200");

    // The open item runs again, with its context.
    restarted->RunPass();
    auto runs = executor->Take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].context->GetObjectId(), L"A");
    EXPECT_EQ(runs[0].context->GetContext(), L"1");
}

// An executor that fails fails that item alone; the scheduler goes on.
TEST_F(TaskManagerPgTest, AThrowingExecutorFailsOnlyItsItem)
{
    executor->ThrowFor(L"B");
    auto const tasks = Service();
    tasks->AddTask(L"S-1-5-21-100", NewTask(L"t1", {L"A", L"B", L"C"}));
    tasks->RunPass();
    auto runs = executor->Take();
    EXPECT_EQ(Objects(runs), (std::vector<std::wstring>{L"A", L"C"}));
    Task const task = tasks->GetTask(L"t1");
    EXPECT_EQ(ItemOf(task, L"B").status, ITaskManagerService::Failed);
    EXPECT_NE(ItemOf(task, L"B").failure.find(L"no workflow for B"), std::wstring::npos);
    EXPECT_EQ(ItemOf(task, L"A").status, ITaskManagerService::Running);
    EXPECT_EQ(task.status, ITaskManagerService::Running);

    tasks->AddTask(L"S-1-5-21-100", NewTask(L"t2", {L"D"}));
    tasks->RunPass();
    EXPECT_EQ(Objects(executor->Take()), (std::vector<std::wstring>{L"D"}));
}

// A removed task leaves the database, and its stored identity goes with it.
TEST_F(TaskManagerPgTest, RemovingATaskForgetsItsStoredIdentity)
{
    auto const tasks = Service();
    tasks->AddTasks(L"S-1-5-21-100", {NewTask(L"t1", {L"A"}), NewTask(L"t2", {L"A"}), NewTask(L"t3", {L"A"})});
    tasks->RunPass();
    auto runs = executor->Take();
    runs[0].context->AddHistory({History{_time_t(kStart), L"x", 1, 0, 0, 0, L"x"}});
    tasks->RunPass();
    events.Take();

    tasks->RemoveTask(L"", L"t1");
    tasks->RemoveTasks(L"", {L"T2", L"t3"});
    tasks->RunPass();
    EXPECT_EQ(removed, (std::vector<std::wstring>{L"t1", L"t2", L"t3", L"T2"}));
    EXPECT_TRUE(tasks->GetTasks().empty());
    EXPECT_EQ(Sql("select (select count(*) from task) + (select count(*) from taskitems) + "
                  "(select count(*) from taskhistory)"),
              "0");
    auto const changed = events.Take();
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_TRUE(changed[0].empty());
    // A late word from a removed task's workflow is refused, not applied.
    EXPECT_THROW(runs[0].context->Finish(), EGeneric);
    EXPECT_THROW(tasks->RemoveTask(L"", L"t1"), EGeneric);
}

// Without a hook of its own the service forgets identities in the
// encrypted store the locator holds.
TEST_F(TaskManagerPgTest, RemovedTasksLeaveNoCredentialsInTheEncryptedStore)
{
    platform::ScopedMachineRoot root;
    SmartPtr<CStorageEncryptedDataService> const store(new CStorageEncryptedDataService);
    locator->Add(typeid(IStorageEncryptedDataService), SmartPtr<qe::IService>(store.get()));
    SmartPtr<CTaskManagerService> const tasks(new CTaskManagerService(locator, 10, 60, 600));
    services.push_back(tasks);
    tasks->Start();
    tasks->AddTasks(L"S-1-5-21-100", {NewTask(L"t1", {L"A"}), NewTask(L"t2", {L"A"})});
    store->Store(L"t1", {1, 2, 3});
    store->Store(L"t2", {4});
    tasks->RemoveTask(L"", L"t1");
    EXPECT_THROW(store->Load(L"t1"), EGeneric);
    EXPECT_EQ(store->Load(L"t2"), (std::vector<unsigned char>{4}));
}

// Refused additions leave nothing behind.
TEST_F(TaskManagerPgTest, AdditionsAreWholeOrRefused)
{
    auto const tasks = Service();
    tasks->AddTask(L"S-1-5-21-100", NewTask(L"t1", {L"A"}));
    std::list<Task> const refused[] = {
        {NewTask(L"t2", {L"A"}), NewTask(L"T1", {L"A"})},
        {NewTask(L"t2", {L"A"}), NewTask(L"t3", {})},
        {NewTask(L"t2", {L"A", L"a"})},
        {NewTask(L"t2", {L"A"}), NewTask(L"T2", {L"A"})},
    };
    for (auto const& list : refused)
        EXPECT_THROW(tasks->AddTasks(L"S-1-5-21-100", list), EGeneric);
    EXPECT_EQ(tasks->GetTasks().size(), 1u);
    EXPECT_EQ(Sql("select count(*) from task"), "1");
    EXPECT_THROW(tasks->GetTask(L"t2"), EGeneric);
}

// After Dispose the scheduler's thread is gone: changes are refused and no
// event is delivered any more.
TEST_F(TaskManagerPgTest, DisposeStopsTheSchedulerAndDropsEvents)
{
    auto const tasks = Service();
    tasks->AddTask(L"S-1-5-21-100", NewTask(L"t1", {L"A"}));
    tasks->RunPass();
    auto runs = executor->Take();
    events.Take();
    tasks->Dispose();
    EXPECT_THROW(runs[0].context->Finish(), EGeneric);
    EXPECT_THROW(tasks->ItemSucceeded(L"t1", L"A"), EGeneric);
    runs.clear();
    EXPECT_TRUE(events.Take().empty());
    EXPECT_EQ(Sql("select status from taskitems"), "1");
}

// Items reported from many threads at once, while passes run and readers
// read: every report lands once, in memory and in the database.
TEST_F(TaskManagerPgTest, NotifyCallsFromManyThreads)
{
    constexpr int kThreads = 8;
    constexpr int kItems = 6;
    auto const tasks = Service(kThreads * kItems);
    std::list<Task> list;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::wstring> objects;
        for (int i = 0; i < kItems; ++i)
            objects.push_back(L"O" + std::to_wstring(i));
        list.push_back(NewTask(L"t" + std::to_wstring(t), objects));
    }
    tasks->AddTasks(L"S-1-5-21-100", list);
    tasks->RunPass();
    auto runs = executor->Take();
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kThreads * kItems));

    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            for (Task const& task : tasks->GetTasks())
                EXPECT_FALSE(task.id.empty());
            tasks->RunPass();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::wstring const id = L"T" + std::to_wstring(t);
            for (int i = 0; i < kItems; ++i) {
                std::wstring const object = L"o" + std::to_wstring(i);
                tasks->AddItemHistory(id, object, {History{_time_t(kStart), L"d", 1, 0, 0, i, L"step"}});
                if (i % 2 == 0) {
                    tasks->ItemSucceeded(id, object);
                } else {
                    EGeneric error(named_value("Text", std::string("no")));
                    tasks->ItemFailed(id, object, error);
                }
            }
            // All at one item: every record lands, the first end wins.
            tasks->AddItemHistory(L"t0", L"O5", {History{_time_t(kStart), L"d", 1, 0, 0, 0, L"shared"}});
            tasks->ItemSucceeded(L"t0", L"O5");
        });
    }
    for (auto& thread : threads)
        thread.join();
    done = true;
    reader.join();
    runs.clear();

    for (Task const& task : tasks->GetTasks()) {
        EXPECT_EQ(task.status, ITaskManagerService::Failed) << task.id;
        for (Item const& item : task.items) {
            bool const shared = task.id == L"t0" && item.objectId == L"O5";
            EXPECT_EQ(item.history.size(), shared ? 1u + kThreads : 1u);
            EXPECT_TRUE(item.status == ITaskManagerService::Completed || item.status == ITaskManagerService::Failed);
        }
    }
    EXPECT_EQ(Sql("select count(*) from taskhistory"), std::to_string(kThreads * kItems + kThreads));
    EXPECT_EQ(Sql("select count(*) from taskitems where status in (2, 3) and date_ending is not null"),
              std::to_string(kThreads * kItems));
    EXPECT_EQ(Sql("select count(*) from task where status = 3"), std::to_string(kThreads));
}

} // namespace
