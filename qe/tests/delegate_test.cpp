#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ko/critical_section.h"
#include "qe/delegate.h"

namespace {

using Progress = qe::CDelegate<bool(unsigned long long, unsigned long long)>;

std::vector<std::string> g_calls;

bool First(unsigned long long, unsigned long long)
{
    g_calls.push_back("first");
    return true;
}
bool Second(unsigned long long, unsigned long long)
{
    g_calls.push_back("second");
    return false;
}

struct Listener : SmartPtrObj {
    int calls = 0;
    bool Step(unsigned long long done, unsigned long long total)
    {
        ++calls;
        return done < total;
    }
};

TEST(Delegate, EmptyRaises)
{
    Progress progress;
    EXPECT_TRUE(progress.IsEmpty());
    try {
        progress.Invoke(1, 2);
        FAIL();
    } catch (qe::Guard::CEmptyDelegateException const& e) {
        EXPECT_EQ(static_cast<std::string>(e.get_value("TypeName")), "EmptyDelegateException");
        EXPECT_EQ(e.values().size(), 1u);
    }
}

TEST(Delegate, CallsInOrderAndReturnsTheLast)
{
    g_calls.clear();
    TCriticalSection lock;
    Progress progress(&lock);
    progress.Add(&First);
    progress.Add(&Second);
    progress.Add(&First);
    EXPECT_TRUE(progress.Invoke(1, 2));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second", "first"}));
    EXPECT_TRUE(progress.Remove(&First)); // the one added last goes
    g_calls.clear();
    EXPECT_FALSE(progress.Invoke(1, 2));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(progress.Remove(static_cast<bool (*)(unsigned long long, unsigned long long)>(
        [](unsigned long long, unsigned long long) { return true; })));
}

TEST(Delegate, MemberHandlersAndDelayedCalls)
{
    Listener listener;
    Progress progress;
    auto const bound = std::make_pair(&listener, &Listener::Step);
    progress.Add(bound);
    progress.Add(bound);
    EXPECT_TRUE(progress.Remove(bound));
    std::vector<SmartPtr<Progress::IDelegateHandler>> handlers;
    progress.GetHandlers(handlers);
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_FALSE(progress.Invoke(5, 5));
    EXPECT_EQ(listener.calls, 1);
    SmartPtr<Progress::IDelayInvoker> const later = handlers[0]->CreateDelayInvoker(1, 9);
    EXPECT_TRUE(later->Invoke());
    EXPECT_EQ(listener.calls, 2);

    SmartPtr<Listener> owned(new Listener);
    progress.Add(std::make_pair(owned, &Listener::Step));
    Listener* raw = owned.get();
    owned.Release(); // the handler keeps it alive
    progress.Invoke(0, 1);
    EXPECT_EQ(raw->calls, 1);
}

TEST(Delegate, HandlerAddedDuringInvokeWaitsForTheNextOne)
{
    qe::CDelegate<void(int)> event;
    std::vector<int> seen;
    struct Adder {
        qe::CDelegate<void(int)>* event;
        std::vector<int>* seen;
        bool added = false;
        void OnFirst(int v)
        {
            seen->push_back(v);
            if (!added) {
                added = true;
                event->Add(std::make_pair(this, &Adder::OnLater));
            }
        }
        void OnLater(int v) { seen->push_back(100 + v); }
    } adder{&event, &seen};
    event.Add(std::make_pair(&adder, &Adder::OnFirst));
    event.Invoke(1);
    EXPECT_EQ(seen, (std::vector<int>{1}));
    event.Invoke(2);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 102}));
}

TEST(Delegate, HookHasTheFirstSay)
{
    struct Hook : qe::CDelegate<void(int)>::IHook {
        int adds = 0, removes = 0, clears = 0;
        bool OnAdd(SmartPtr<qe::CDelegate<void(int)>::IDelegateHandler> const&) override { return ++adds == 1; }
        bool OnRemove(SmartPtr<qe::CDelegate<void(int)>::IDelegateHandler> const&) override
        {
            ++removes;
            return false;
        }
        void OnClear() override { ++clears; }
    } hook;
    {
        qe::CDelegate<void(int)> event(nullptr, &hook);
        auto const f = static_cast<void (*)(int)>([](int) {});
        event.Add(f); // taken by the hook
        EXPECT_TRUE(event.IsEmpty());
        event.Add(f);
        EXPECT_FALSE(event.IsEmpty());
        EXPECT_TRUE(event.Remove(f));
        event.Clear();
    }
    EXPECT_EQ(hook.adds, 2);
    EXPECT_EQ(hook.removes, 1);
    EXPECT_EQ(hook.clears, 2); // Clear and destruction
}

// Counts how often it is taken, and by whom.
struct CountingLock : ILock {
    int locks = 0;
    bool Lock(unsigned int) override
    {
        ++locks;
        return true;
    }
    void Lock() override { ++locks; }
    void Unlock() override {}
};

TEST(Delegate, CopiesTakeTheHandlerList)
{
    g_calls.clear();
    CountingLock sourceLock;
    Progress source(&sourceLock);
    source.Add(&First);
    source.Add(&Second);

    Progress copy(source);
    EXPECT_FALSE(copy.Invoke(1, 2));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second"}));
    copy.Add(&First);
    EXPECT_TRUE(copy.Invoke(1, 2));
    g_calls.clear();
    EXPECT_FALSE(source.Invoke(1, 2)) << "a change of the copy leaves the source alone";
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second"}));

    // Assignment replaces the handlers under the target's own lock, which it keeps.
    CountingLock targetLock;
    Progress target(&targetLock);
    Listener listener;
    target.Add(std::make_pair(&listener, &Listener::Step));
    int const sourceBefore = sourceLock.locks;
    int const targetBefore = targetLock.locks;
    target = copy;
    EXPECT_EQ(targetLock.locks, targetBefore + 1);
    EXPECT_EQ(sourceLock.locks, sourceBefore + 1) << "the copy shares the source's lock and is read under it";
    g_calls.clear();
    EXPECT_TRUE(target.Invoke(1, 2));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second", "first"}));
    EXPECT_EQ(listener.calls, 0);

    Progress const empty;
    target = empty;
    EXPECT_TRUE(target.IsEmpty());
    Progress& same = copy;
    copy = same;
    EXPECT_FALSE(copy.IsEmpty());
}

// Copies and assignments read the source under its lock while other threads
// add to it, remove from it and invoke it; ThreadSanitizer sees any read of
// the list outside that lock.
TEST(Delegate, CopiesWhileTheSourceChanges)
{
    using Event = qe::CDelegate<void(int)>;
    TCriticalSection sourceLock;
    Event source(&sourceLock);
    auto const handler = static_cast<void (*)(int)>([](int) {});
    source.Add(handler);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            TCriticalSection targetLock;
            Event target(&targetLock);
            for (int i = 0; i < 2000; ++i) {
                switch (t) {
                case 0:
                    source.Add(handler);
                    source.Remove(handler);
                    break;
                case 1: source.Invoke(i); break;
                case 2: target = source; break;
                default: {
                    Event const copy(source);
                    EXPECT_FALSE(copy.IsEmpty());
                }
                }
            }
        });
    }
    go = true;
    for (auto& t : threads)
        t.join();
    std::vector<SmartPtr<Event::IDelegateHandler>> left;
    source.GetHandlers(left);
    EXPECT_EQ(left.size(), 1u);
}

} // namespace
