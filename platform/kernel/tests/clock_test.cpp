#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/wait.h"

namespace {

TEST(Clock, CountersAdvanceWithTime)
{
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    LARGE_INTEGER before{}, after{};
    ULONGLONG const tick = GetTickCount64();
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    Sleep(25);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    EXPECT_GE(after.QuadPart - before.QuadPart, 25 * frequency.QuadPart / 1000);
    EXPECT_GE(GetTickCount64() - tick, 24u); // whole milliseconds, truncated
    // The low 32 bits of the same count: within the full counts read around it.
    ULONGLONG const first = GetTickCount64();
    DWORD const low = GetTickCount();
    ULONGLONG const last = GetTickCount64();
    EXPECT_LE(static_cast<DWORD>(low - static_cast<DWORD>(first)), last - first);
}

} // namespace
