#include "qe/perf.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using qe::perf::PerfLibFunctions;

TEST(PerfTable, StartsWithSuccessfulStubsAndNoProvider)
{
    PerfLibFunctions const& table = qe::perf::Functions();
    EXPECT_EQ(table.module, nullptr);

    HANDLE provider = nullptr;
    EXPECT_EQ(table.startProvider(nullptr, nullptr, &provider), 0u);
    EXPECT_EQ(provider, INVALID_HANDLE_VALUE) << "the starting stub gives the all-ones handle";
    EXPECT_EQ(table.setCounterSetInfo(provider, nullptr, 200), 0u);
    PERF_COUNTERSET_INSTANCE* const instance = table.createInstance(provider, nullptr, L"VtServerCounters.Common", 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(instance), ~std::uintptr_t{0});
    EXPECT_EQ(table.setULongCounterValue(provider, instance, 1, 7), 0u);
    EXPECT_EQ(table.incrementULongCounterValue(provider, instance, 1, 1), 0u);
    EXPECT_EQ(table.decrementULongCounterValue(provider, instance, 1, 1), 0u);
    EXPECT_EQ(table.deleteInstance(provider, instance), 0u);
    EXPECT_EQ(table.stopProvider(provider), 0u);
}

TEST(PerfTable, SetFallbacksPutsTheStubsBack)
{
    PerfLibFunctions table;
    table.incrementULongCounterValue = [](HANDLE, PERF_COUNTERSET_INSTANCE*, ULONG, ULONG) -> ULONG { return 5; };
    table.SetFallbacks();
    EXPECT_EQ(table.incrementULongCounterValue(nullptr, nullptr, 1, 1), 0u);
    EXPECT_EQ(table.module, nullptr);
}

} // namespace
