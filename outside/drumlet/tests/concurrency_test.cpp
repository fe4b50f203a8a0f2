/*
 * Puts the runtime and its scheduler under load from several threads. The first test creates
 * instances on eight threads and, once each waits on its queue, posts to them from eight others,
 * then checks that each ended once. The second uses the scheduler alone: work items block on a
 * shared gate, which shows how many threads run at the same moment.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <thread>

#include "toys.h"

namespace drumlet_test {
namespace {

class Concurrency : public RuntimeFixture {};

// Many threads create and start instances at once; each waits for an item
// that yet other threads post, and every instance ends exactly once.
TEST_F(Concurrency, AThousandInstancesEachEndOnce)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 125;
    // The wait takes one item and closes. Its result does not satisfy IsYes, so the unnamed else
    // branch runs and logs "no".
    AddSchema(L"S", Node(L"Sequence", L"", {Node(L"Record", L"a"),
                                            With(With(Node(L"QueueWait", L"q"), L"Kind", _value_t(L"go")), L"In",
                                                 _value_t(1)),
                                            IfElse({Branch(L"IsYes", {Node(L"Record", L"yes")}),
                                                    Branch(L"", {Node(L"Record", L"no")})})}));
    auto const queuing = SmartPtr<IRuntimeQueuingService>(runtime->Get(typeid(IRuntimeQueuingService)));
    std::mutex idsLock;
    std::vector<_GUID> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                _GUID const id = CVelixRuntime::CreateNewInstanceID();
                runtime->CreateInstance(EExecutionPriority::Normal, L"S", {}, id)->Start();
                std::lock_guard lock(idsLock);
                ids.push_back(id);
            }
        });
    // After these joins ids is complete, so the posting threads may read it without the lock.
    for (auto& thread : threads)
        thread.join();
    // Each QueueWait has handed its context over once it waits.
    for (int i = 0; i < kThreads * kPerThread; ++i)
        probe->WaitContext(static_cast<std::size_t>(i));
    // Joined thread objects stay in the vector, and joining them a second time would throw.
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes every eighth index: t = 3 posts to 3, 11, 19 and so on, so each
            // instance gets exactly one item.
            for (int i = t; i < kThreads * kPerThread; i += kThreads)
                queuing->EnqueueItem(ids[static_cast<std::size_t>(i)], L"go", _value_t(i));
        });
    for (auto& thread : threads)
        thread.join();
    auto const endings = probe->WaitEndings(ids.size());
    // Keyed by the id as text. An instance that ended twice would leave the map smaller than ids
    // and show a count above 1.
    std::map<std::wstring, int> seen;
    for (auto const& ending : endings) {
        EXPECT_FALSE(ending.terminated) << std::string(ending.description.begin(), ending.description.end());
        ++seen[qe::CGuid(ending.id).toString()];
    }
    EXPECT_EQ(seen.size(), ids.size());
    for (auto const& [id, count] : seen)
        EXPECT_EQ(count, 1);
    auto const log = probe->LogCopy();
    EXPECT_EQ(std::count(log.begin(), log.end(), L"no:-"), kThreads * kPerThread);
    EXPECT_EQ(std::count(log.begin(), log.end(), L"a:-"), kThreads * kPerThread);
    probe->DropContexts();
}

// Work that holds its worker until released.
class CHeldWork : public IScheduledWork {
public:
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        int started = 0;
        bool open = false;
    };
    explicit CHeldWork(Gate& gate) : m_gate(gate) {}
    bool RunNext() override
    {
        std::unique_lock lock(m_gate.lock);
        ++m_gate.started;
        m_gate.changed.notify_all();
        // Waiting gives up the gate's lock, so further items can enter and be counted while this
        // one holds its thread.
        m_gate.changed.wait(lock, [&] { return m_gate.open; });
        return false;
    }
    void Abandon() override {}

private:
    Gate& m_gate;
};

// Work queued in a burst, before the one idle worker has woken, still gets a
// thread of its own while there is room in the pool.
TEST(Scheduler, WorkQueuedWhileTheWorkersAreBusyGetsAThread)
{
    for (int round = 0; round < 20; ++round) {
        SmartPtr<CDefaultInstanceSchedulerService> const scheduler(new CDefaultInstanceSchedulerService(4, 1));
        scheduler->Start(SmartPtr<CVelixRuntime>());
        CHeldWork::Gate gate;
        for (int i = 0; i < 4; ++i)
            scheduler->Schedule(SmartPtr<IScheduledWork>(new CHeldWork(gate)), EExecutionPriority::Normal);
        bool allStarted = false;
        {
            std::unique_lock lock(gate.lock);
            allStarted = gate.changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate.started == 4; });
            // Opened even after a timeout, since otherwise the held workers would never return and
            // could not be joined.
            gate.open = true;
            gate.changed.notify_all();
        }
        EXPECT_TRUE(allStarted) << "round " << round << ": " << gate.started << " of 4 started";
        scheduler->Stop();
        scheduler->JoinWorkers();
        // One failed round is enough; going on could cost another thirty seconds in each round
        // left.
        if (!allStarted)
            break;
    }
}

} // namespace
} // namespace drumlet_test
