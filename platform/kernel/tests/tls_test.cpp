/*
 * Exercises the thread-local slot calls for privacy between threads, emptiness after reuse, and
 * behaviour at the edges of the index range. Slots hold bare pointers, so the addresses of two
 * file-level ints serve as recognisable values, and threads are joined before their results are
 * judged. Indexes belong to the whole process, so each test frees what it allocated and leaves
 * them for the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/tls.h"

namespace {

int g_a;
int g_b;

TEST(ThreadLocalSlots, EachThreadHasItsOwnValue)
{
    DWORD const index = TlsAlloc();
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    ASSERT_TRUE(TlsSetValue(index, &g_a));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            if (TlsGetValue(index) != nullptr)
                ++wrong; // a new thread starts with 0
            std::vector<int> mine(1);
            for (int i = 0; i < 1000; ++i) {
                mine[0] = t * 1000 + i;
                TlsSetValue(index, mine.data());
                // The number ranges of the threads do not overlap: thread 3 in round 5 stores
                // 3005, and no other thread writes 3000 to 3999. A slot shared by mistake would
                // show a foreign pointer or number.
                if (TlsGetValue(index) != mine.data() || *static_cast<int*>(TlsGetValue(index)) != t * 1000 + i)
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Null is a legal slot value as well as the failure result, so a successful read must reset
    // the last error. Planting an error first makes that reset visible.
    SetLastError(ERROR_INVALID_FUNCTION);
    EXPECT_EQ(TlsGetValue(index), &g_a);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(TlsFree(index));
}

TEST(ThreadLocalSlots, AFreedIndexReadsZeroInEveryThreadWhenItIsGivenOutAgain)
{
    DWORD const index = TlsAlloc();
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    ASSERT_TRUE(TlsSetValue(index, &g_a));
    // Another thread that stays alive holds a value of its own meanwhile.
    std::mutex lock;
    std::condition_variable changed;
    int step = 0;
    // Starts non-null, so the null expected at the end can only come from the thread's own read.
    void* seenAfter = &g_b;
    std::thread other([&] {
        TlsSetValue(index, &g_b);
        std::unique_lock hold(lock);
        step = 1;
        changed.notify_all();
        changed.wait(hold, [&] { return step == 2; });
        seenAfter = TlsGetValue(index);
    });
    {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return step == 1; });
    }
    ASSERT_TRUE(TlsFree(index));
    // The same number must come back, or the null reads that follow would say nothing about reuse.
    EXPECT_EQ(TlsAlloc(), index) << "the lowest free index";
    EXPECT_EQ(TlsGetValue(index), nullptr);
    {
        std::lock_guard hold(lock);
        step = 2;
    }
    changed.notify_all();
    other.join();
    EXPECT_EQ(seenAfter, nullptr);
    EXPECT_TRUE(TlsFree(index));
}

TEST(ThreadLocalSlots, AllIndexesHighOnesIncludedAndTheErrors)
{
    std::vector<DWORD> taken;
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc())
        taken.push_back(index);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    ASSERT_GE(taken.size(), 1000u);
    DWORD const high = taken.back();
    ASSERT_GE(high, TLS_MINIMUM_AVAILABLE);
    EXPECT_EQ(TlsGetValue(high), nullptr);
    ASSERT_TRUE(TlsSetValue(high, &g_a));
    EXPECT_EQ(TlsGetValue(high), &g_a);
    std::thread([high] { EXPECT_EQ(TlsGetValue(high), nullptr); }).join();
    for (DWORD index : taken)
        EXPECT_TRUE(TlsFree(index));

    EXPECT_FALSE(TlsFree(taken.front())) << "not allocated";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TlsGetValue(1088), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TlsSetValue(1088, &g_a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
