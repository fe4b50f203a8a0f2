/*
 * Checks the lock and wait classes: critical section, mutex, semaphore, timer, event, handle
 * copies, the reader-writer lock TMultiLock, and TTimedLock wrapped around it. Single-threaded
 * steps pin down counts, ownership and status texts, and extra threads show what an outsider sees
 * while a lock is held. Contention runs collect violations in atomics, which the main thread
 * checks after joining. Where one thread must act first, the test waits for a visible sign of it,
 * such as a counter or a status text, before going on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ko/critical_section.h"
#include "ko/exceptions.h"
#include "ko/handle.h"
#include "ko/multi_lock.h"
#include "ko/sync.h"
#include "ko/timed_lock.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the system time do not matter, and cuts off fractions of a
// millisecond.
long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Hammers a lock from every core and checks that holders never overlap.
void Contend(ILock& lock, int threads, int rounds)
{
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    // A plain integer protected only by the lock under test: if two holders overlap, lost
    // additions can show up as a wrong sum.
    long long total = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                // Lives for one round, so the lock is released after the counter has gone down
                // again.
                TLock guard(lock);
                int const now = ++inside;
                int seen = worst.load();
                // Raises worst to now if it is larger. A failed exchange reloads seen, so the loop
                // ends once the value is stored or another thread has stored one at least as
                // large.
                while (now > seen && !worst.compare_exchange_weak(seen, now)) {
                }
                ++total;
                --inside;
            }
        });
    }
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(worst.load(), 1);
    EXPECT_EQ(total, static_cast<long long>(threads) * rounds);
}

// At least two, since one thread cannot contend and hardware_concurrency may return 0.
int Cores() { return std::max(2u, std::thread::hardware_concurrency()); }

TEST(CriticalSection, ReentrantAndTimedFormRefused)
{
    TCriticalSection cs;
    cs.Lock();
    cs.Lock();
    cs.Unlock();
    cs.Unlock();
    try {
        cs.Lock(10);
        FAIL();
    } catch (ENotImplemented const& e) {
        EXPECT_EQ(e.values()[0].first, "Text");
        EXPECT_EQ(static_cast<std::string>(e.get_value("Text")), "Not implemented");
        // Pins the line recorded where the exception is thrown, so moving that code means updating
        // this number.
        EXPECT_EQ(static_cast<int>(e.get_value("SourceLine")), 18);
        EXPECT_EQ(static_cast<std::string>(e.get_value("Function")), "TCriticalSection::Lock");
    }
    // Still unlocked: another thread gets in at once.
    bool entered = false;
    // Has to be another thread: the section is reentrant, so this one would get in even if a lock
    // were left over.
    std::thread([&] {
        TLock guard(cs);
        entered = true;
    }).join();
    EXPECT_TRUE(entered);
    TCriticalSection copy(cs); // a copy has its own section
    Contend(cs, Cores(), 2000);
}

TEST(Lock, GuardUnlocksOnce)
{
    // A stand-alone lock that only counts calls, which shows exactly what the guard passes on.
    struct Counting : ILock {
        int locks = 0, unlocks = 0;
        bool Lock(unsigned int) override { return true; }
        void Lock() override { ++locks; }
        void Unlock() override { ++unlocks; }
    } counting;
    {
        TLock guard(counting);
        // After the first early release the guard owes nothing, so the second call and its
        // destructor must not reach the lock.
        guard.Unlock();
        guard.Unlock();
    }
    EXPECT_EQ(counting.locks, 1);
    EXPECT_EQ(counting.unlocks, 1);
}

TEST(Mutex, AbandonedByAnExitingThreadIsObtained)
{
    TMutex mutex;
    std::thread([&] { mutex.Lock(); }).join(); // ends holding it
    // Windows hands an abandoned mutex to the next waiter with a special wait result; the lock
    // reports that as obtained, so it has to be released as usual.
    EXPECT_TRUE(mutex.Lock(0));
    mutex.Unlock();
    Contend(mutex, Cores(), 500);
    // Every round released its hold, so this thread owns nothing, and a mutex may be released only
    // by its owner.
    EXPECT_THROW(mutex.Unlock(), ESystemException); // not owned
}

TEST(Semaphore, CountsAndTimedForm)
{
    TSemaphore semaphore(0);
    EXPECT_FALSE(semaphore.Lock(0));
    // Returns the count before the release. From 0 it goes to 3, two locks leave 1, the next
    // release therefore returns 1 and leaves 2, and the two locks after that bring it back to 0.
    EXPECT_EQ(semaphore.ReleaseSemaphore(3), 0);
    EXPECT_TRUE(semaphore.Lock(0));
    EXPECT_TRUE(semaphore.Lock(0));
    EXPECT_EQ(semaphore.ReleaseSemaphore(1), 1);
    semaphore.Lock();
    semaphore.Lock();
    EXPECT_FALSE(semaphore.Lock(0));
    auto const start = Clock::now();
    EXPECT_FALSE(semaphore.Lock(30));
    // One millisecond less than the wait asked for, as slack for rounding.
    EXPECT_GE(MillisecondsSince(start), 29);
    // A release that would exceed the maximum raises an error.
    EXPECT_THROW(semaphore.ReleaseSemaphore(TSemaphore::kMaximumCount + 1), ESystemException);
}

TEST(WaitableTimer, FiresOnceAfterItsTime)
{
    TWaitableTimer timer(true);
    auto const start = Clock::now();
    timer.SetTimer(60, 0);
    // Polled right after being set, the timer cannot have fired yet; the endless wait below
    // returns only once it has.
    EXPECT_EQ(timer.WaitForSingleObject(0, 0), WAIT_TIMEOUT);
    EXPECT_EQ(timer.WaitForSingleObject(INFINITE, 0), WAIT_OBJECT_0);
    EXPECT_GE(MillisecondsSince(start), 59);
    timer.SetTimer(10000, 0);
    // Cancelling must not signal the timer, or the short wait below would end at once.
    timer.CancelTimer();
    EXPECT_EQ(timer.WaitForSingleObject(20, 0), WAIT_TIMEOUT);
}

TEST(Event, SetResetAndClose)
{
    TEvent event(true, false);
    EXPECT_FALSE(event.Signaled(0));
    event.Set();
    EXPECT_TRUE(event.Signaled(0));
    EXPECT_TRUE(event.Signaled(0)); // manual reset stays set
    event.Reset();
    EXPECT_FALSE(event.Signaled(10));
    // An automatic event that starts set: the first successful wait uses up the signal, so the
    // second one finds it reset.
    TEvent automatic(false, true);
    EXPECT_TRUE(automatic.Signaled(0));
    EXPECT_FALSE(automatic.Signaled(0));
    automatic.CloseHandle();
    EXPECT_FALSE(automatic.IsValidHandle());
    THandle empty;
    EXPECT_FALSE(empty.IsValidHandle());
    THandle null(nullptr);
    // A failed wait raises an exception and is not returned as a result code.
    EXPECT_THROW(null.WaitForSingleObject(0, 0), ESystemException);
}

// A copy holds its own duplicate of the same object: signalling through one
// is seen through the other, and each closes only its own handle.
TEST(Handle, CopiesDuplicateAndCloseTheirOwn)
{
    TEvent event(true, false);
    TEvent copy(event);
    ASSERT_TRUE(copy.IsValidHandle());
    // Two handle values for one event object, which is why the signal set through the copy is seen
    // through the original.
    EXPECT_NE(copy.GetHandle(), event.GetHandle());
    copy.Set();
    EXPECT_TRUE(event.Signaled(0));
    event.Close();
    EXPECT_FALSE(event.IsValidHandle());
    EXPECT_TRUE(copy.Signaled(0)) << "the copy outlives the original's close";

    // Assignment closes the handle held before and keeps a duplicate.
    TEvent other(true, false);
    HANDLE const before = other.GetHandle();
    other = copy;
    // A failed duplication leaves the target as it was, as shown further down, so the new handle
    // must exist before the old one is closed.
    EXPECT_NE(other.GetHandle(), before);
    EXPECT_NE(other.GetHandle(), copy.GetHandle());
    EXPECT_FALSE(::SetEvent(before)) << "the earlier handle was closed";
    EXPECT_TRUE(other.Signaled(0));
    TEvent const& same = other;
    // Closing the held handle before duplicating would destroy the very source of the copy.
    other = same;
    EXPECT_EQ(other.WaitForSingleObject(0, 0), WAIT_OBJECT_0) << "assigned to itself it keeps its handle";

    // Empty holders copy as they are; a handle that names nothing fails to
    // duplicate and leaves the target untouched.
    THandle empty;
    THandle const emptyCopy(empty);
    // INVALID_HANDLE_VALUE and null both mean there is nothing to duplicate, and each is carried
    // over as it is.
    EXPECT_EQ(emptyCopy.GetHandle(), INVALID_HANDLE_VALUE);
    THandle null(nullptr);
    THandle const nullCopy(null);
    EXPECT_EQ(nullCopy.GetHandle(), nullptr);
    THandle target(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE const kept = target.GetHandle();
    // Its handle is closed below through the raw system call, so the holder still carries a value
    // that no longer names an object.
    THandle stale;
    stale.AttachHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ::CloseHandle(stale.GetHandle());
    try {
        THandle const failed(stale);
        ADD_FAILURE() << "a closed handle was duplicated";
    } catch (ESystemException const& e) {
        EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(ERROR_INVALID_HANDLE));
    }
    EXPECT_THROW(target = stale, ESystemException);
    EXPECT_EQ(target.GetHandle(), kept);
    EXPECT_EQ(target.WaitForSingleObject(0, 0), WAIT_OBJECT_0);
    // Gives up the dead value so that the destructor does not close it again; the system may have
    // reused the number for another handle by then.
    stale.Detach();
}

TEST(MultiLock, UpgradeAndReentry)
{
    TMultiLock lock;
    lock.ReadLock();
    EXPECT_TRUE(lock.WriteLock(0)); // the only reader upgrades at once
    // Only the leading state word is compared; the list of holders follows it.
    EXPECT_EQ(lock.GetStatusText().substr(0, 12), "locked_write");
    // Undoes the latest entry, the write, and the thread falls back to the read it held before.
    lock.Unlock();
    EXPECT_EQ(lock.GetStatusText().substr(0, 11), "locked_read");
    lock.Unlock();
    EXPECT_EQ(lock.GetStatusText(), "not_locked");

    lock.WriteLock();
    EXPECT_TRUE(lock.ReadLock(0));
    EXPECT_TRUE(lock.WriteLock(0));
    std::string const id = std::to_string(GetCurrentThreadId());
    // One thread may stack entries of both kinds. They are listed in the order taken, W, R, W, and
    // each needs its own Unlock.
    EXPECT_EQ(lock.GetStatusText(), "locked_write, " + id + ":W," + id + ":R," + id + ":W");
    lock.Unlock();
    lock.Unlock();
    lock.Unlock();
    EXPECT_EQ(lock.GetStatusText(), "not_locked");
    lock.Unlock(); // holds nothing: changes nothing
    EXPECT_EQ(lock.GetStatusText(), "not_locked");
}

TEST(MultiLock, OthersWaitAndTimeOut)
{
    TMultiLock lock;
    lock.ReadLock();
    // Runs on another thread because the reader itself would simply be upgraded.
    std::thread([&] {
        EXPECT_FALSE(lock.WriteLock(0));
        auto const start = Clock::now();
        EXPECT_FALSE(lock.WriteLock(40));
        EXPECT_GE(MillisecondsSince(start), 39);
        // A writer that timed out leaves nothing behind that would keep new readers out.
        EXPECT_TRUE(lock.ReadLock(0)); // readers are not held back
        lock.Unlock();
    }).join();
    lock.Unlock();
    std::thread([&] {
        EXPECT_TRUE(lock.WriteLock(0));
        lock.Unlock();
    }).join();
}

TEST(MultiLock, SecondUpgradeIsADeadLock)
{
    // An upgrade waits for the other readers to leave. If two readers both upgrade, each waits for
    // the other's read entry for good, so the second one is refused with an exception.
    TMultiLock lock;
    std::atomic<bool> firstWaiting{false};
    std::atomic<DWORD> firstId{0};
    lock.ReadLock();
    std::thread first([&] {
        firstId = GetCurrentThreadId();
        // Joins the main thread as a second reader, which is what makes the upgrade below wait.
        lock.ReadLock();
        firstWaiting = true;
        lock.WriteLock(); // waits until the main thread gives up its read
        lock.Unlock();
        lock.Unlock();
    });
    // Wait until the first upgrader is counted.
    while (lock.GetStatusText().find("1 r->w waiters") == std::string::npos)
        std::this_thread::yield();
    // The loop above has seen the first upgrader waiting, so this thread is certain to be the
    // second and the one refused.
    try {
        lock.WriteLock();
        FAIL();
    } catch (EGeneric const& e) {
        EXPECT_EQ(static_cast<std::string>(e.get_value("Text")), "Dead-lock in multilock");
        std::string const status = e.get_value("Status").as_string();
        std::string const me = std::to_string(GetCurrentThreadId());
        EXPECT_NE(status.find(me + ":R"), std::string::npos) << status;
        EXPECT_NE(status.find(std::to_string(firstId.load()) + ":R"), std::string::npos) << status;
        // One waiter, not two: the refused caller is not counted, while both threads still appear
        // as readers.
        EXPECT_NE(status.find(", 1 r->w waiters"), std::string::npos) << status;
    }
    lock.Unlock(); // the caller still held its read entry
    first.join();
    EXPECT_EQ(lock.GetStatusText(), "not_locked");
}

TEST(MultiLock, ManyReadersGrowTheListInOrder)
{
    TMultiLock lock;
    std::vector<std::thread> readers;
    std::atomic<int> in{0};
    TEvent release(true, false);
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            lock.ReadLock();
            ++in;
            // Holds all three read entries at once until the main thread has read the status.
            release.WaitForSingleObject(INFINITE, 0);
            lock.Unlock();
        });
    }
    // The status is taken only when all three readers are in; earlier it would list fewer entries.
    while (in < 3)
        std::this_thread::yield();
    std::string const status = lock.GetStatusText();
    // Thread ids differ from run to run, so only the shape is checked: three read entries.
    EXPECT_TRUE(std::regex_match(status, std::regex("locked_read, \\d+:R,\\d+:R,\\d+:R"))) << status;
    release.Set();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(lock.GetStatusText(), "not_locked");
}

TEST(MultiLock, DetachedOwner)
{
    TMultiLock lock;
    // The entry is recorded under id 0 and belongs to no thread, so any thread that knows of it
    // can release it.
    lock.WriteLockDetached();
    EXPECT_EQ(lock.GetStatusText(), "locked_write, 0:W");
    std::thread([&] {
        EXPECT_FALSE(lock.ReadLock(0));
        lock.UnlockDetached(); // any thread may release it
    }).join();
    EXPECT_EQ(lock.GetStatusText(), "not_locked");
    EXPECT_TRUE(lock.ReadLockDetached(0));
    EXPECT_TRUE(lock.ReadLockDetached(0));
    // With two detached reads held, a detached write is refused and adds no entry, so two releases
    // are enough.
    EXPECT_FALSE(lock.WriteLockDetached(0));
    lock.UnlockDetached();
    lock.UnlockDetached();
}

TEST(MultiLock, ContentionOfReadersAndWriters)
{
    TMultiLock lock;
    std::atomic<int> writers{0}, readers{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> pool;
    int const n = Cores();
    for (int t = 0; t < n; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Every fourth round writes, shifted by thread number: thread 0 writes in rounds
                // 0, 4, 8 and thread 1 in rounds 3, 7, 11, so reads and writes meet.
                if ((i + t) % 4 == 0) {
                    TLock guard(lock); // a write lock
                    // A writer must be alone, with no second writer and no reader inside.
                    if (++writers != 1 || readers != 0)
                        broken = true;
                    --writers;
                } else {
                    TMultiLockGuard guard(lock, TMultiLockGuard::Read);
                    ++readers;
                    // Other readers are allowed here, so only the writer count is checked.
                    if (writers != 0)
                        broken = true;
                    --readers;
                }
            }
        });
    }
    for (auto& t : pool)
        t.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(lock.GetStatusText(), "not_locked");
}

// The lock's events are left alone while nobody waits: a waiter that comes
// after many quiet rounds must still be woken by the release it waits for,
// and must not get in before it, for each kind of wait.
TEST(MultiLock, AWaiterAfterQuietRoundsIsWokenByTheRelease)
{
    enum class Held { Read, Write };
    enum class Wants { Read, Write, Upgrade };
    struct Case {
        Held held;
        Wants wants;
    };
    // Twice over, on one lock: the second time every event was made before
    // and left behind by the quiet rounds.
    Case const cases[] = {{Held::Read, Wants::Write},  {Held::Write, Wants::Write}, {Held::Write, Wants::Read},
                          {Held::Read, Wants::Upgrade}, {Held::Read, Wants::Write},  {Held::Write, Wants::Write},
                          {Held::Write, Wants::Read},   {Held::Read, Wants::Upgrade}};
    TMultiLock lock;
    int round = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(round++);
        // These rounds take and release both kinds of lock with nobody waiting.
        for (int i = 0; i < 50; ++i) {
            lock.ReadLock();
            lock.Unlock();
            lock.WriteLock();
            lock.Unlock();
        }

        if (c.held == Held::Read)
            lock.ReadLock();
        else
            lock.WriteLock();
        std::atomic<bool> trying{false}, got{false};
        std::thread waiter([&] {
            // The upgrade needs its own read entry first. It is granted at once, because the
            // upgrade cases have the main thread hold only a read.
            if (c.wants == Wants::Upgrade) {
                EXPECT_TRUE(lock.ReadLock(0));
            }
            trying = true;
            // The long but finite limit turns a lost wake-up into a failed check where an endless
            // wait would hang the test.
            bool const ok = c.wants == Wants::Read ? lock.ReadLock(20000) : lock.WriteLock(20000);
            got = ok;
            EXPECT_TRUE(ok);
            if (ok)
                lock.Unlock();
            // The upgrade case holds two entries, the write and the read below it.
            if (c.wants == Wants::Upgrade)
                lock.Unlock();
        });
        while (!trying)
            std::this_thread::yield();
        // The flag only says that the attempt is about to start; the yields give the waiter a
        // chance to block before the release.
        for (int i = 0; i < 200; ++i)
            std::this_thread::yield();
        // The main thread still holds the lock, so an entry by now would be one made too early.
        EXPECT_FALSE(got);
        lock.Unlock();
        waiter.join();
        EXPECT_TRUE(got);
        EXPECT_EQ(lock.GetStatusText(), "not_locked");
    }
}

TEST(TimedLock, CountsHoldsAndIgnoresStrayReleases)
{
    TMultiLock inner;
    TTimedLock timed(inner);
    // The read and the upgrade by the same thread count as two holds, so two releases bring the
    // count to 0.
    timed.ReadLock();
    EXPECT_TRUE(timed.WriteLock(0));
    EXPECT_EQ(timed.holders(), 2);
    std::thread([&] {
        EXPECT_FALSE(timed.WriteLock(0)); // refused: nothing counted
        // The stray release must not lower the count, which would otherwise drop to 1 while the
        // main thread still holds both entries.
        timed.Unlock();                   // holds nothing: nothing counted
    }).join();
    EXPECT_EQ(timed.holders(), 2);
    timed.Unlock();
    timed.Unlock();
    EXPECT_EQ(timed.holders(), 0);
    // Even a hold this short has to show, so the tick source must be fine enough to advance within
    // it.
    EXPECT_GT(timed.BusyTicks(), 0);
    // A hold without an owning thread is counted like the others.
    timed.WriteLockDetached();
    EXPECT_EQ(timed.holders(), 1);
    timed.UnlockDetached();
    EXPECT_GT(timed.IdleTicks(), 0);
    // Each hold was passed on to the wrapped lock and released there too, so it ends up free.
    EXPECT_EQ(inner.GetStatusText(), "not_locked");
}

} // namespace
