#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <thread>

#include "platform/watch_length.h"

namespace {

using platform::WatchLength;
using std::chrono::microseconds;

// Few processors: never a watch, whatever the watches saw; plenty: the whole
// watch, shrinking after misses and whole again once one finds work.
TEST(WatchLength, WatchesOnlyWithProcessorsToSpare)
{
    struct Case {
        unsigned processors;
        bool watches;
    } const cases[] = {{1, false}, {2, false}, {4, false}, {5, true}, {64, true}};
    for (auto const& c : cases) {
        WatchLength w(c.processors);
        microseconds const whole = c.watches ? WatchLength::kWhole : microseconds{0};
        EXPECT_EQ(whole, w.Next()) << c.processors;
        for (unsigned i = 0; i < WatchLength::kMissesBeforeShrinking; ++i)
            w.Saw(false);
        EXPECT_EQ(c.watches ? WatchLength::kWhole / 2 : microseconds{0}, w.Next()) << c.processors;
        w.Saw(true);
        EXPECT_EQ(whole, w.Next()) << c.processors;
    }
}

// The processors counted are those the thread may run on, not the machine's.
TEST(WatchLength, CountsTheProcessorsOfTheAffinity)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(0, ::sched_getaffinity(0, sizeof all, &all));
    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    unsigned pinned = 0;
    microseconds pinnedWatch{-1};
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0)
            return;
        pinned = WatchLength::ProcessorsToRunOn();
        pinnedWatch = WatchLength().Next();
    }).join();
    EXPECT_EQ(1u, pinned);
    EXPECT_EQ(microseconds{0}, pinnedWatch);
    EXPECT_EQ(static_cast<unsigned>(CPU_COUNT(&all)), WatchLength::ProcessorsToRunOn());
}

} // namespace
