#include "qe/perf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ko/exceptions.h"
#include "platform/builtin_module.h"
#include "platform/errors.h"
#include "platform/perf_memory.h"
#include "platform/scoped_machine_root.h"

namespace {

using platform::perf::PerfCall;
using qe::perf::PerfLibFunctions;

// What the independent reader prints for the provider's shared memory.
std::string Reader(std::string const& name)
{
    std::string const command = std::string("python3 ") + VELIX_PERF_READER + " " + name;
    std::string output;
    FILE* const pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "python3 did not start";
        return output;
    }
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, got);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
}

std::string OnlyProvider()
{
    std::vector<std::string> const names = platform::perf::ProcessProviderMemoryNames();
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::string() : names.front();
}

bool TableIsFallback()
{
    PerfLibFunctions const& f = qe::perf::Functions();
    return f.module == nullptr && f.startProvider == &PerfLibFunctions::FallbackStartProvider &&
           f.setCounterSetInfo == &PerfLibFunctions::FallbackSetCounterSetInfo &&
           f.createInstance == &PerfLibFunctions::FallbackCreateInstance &&
           f.deleteInstance == &PerfLibFunctions::FallbackDeleteInstance &&
           f.stopProvider == &PerfLibFunctions::FallbackStopProvider &&
           f.setULongCounterValue == &PerfLibFunctions::FallbackULongCounter &&
           f.incrementULongCounterValue == &PerfLibFunctions::FallbackULongCounter &&
           f.decrementULongCounterValue == &PerfLibFunctions::FallbackULongCounter;
}

struct Calls {
    unsigned counts[8];
    Calls()
    {
        for (unsigned i = 0; i < 8; ++i)
            counts[i] = platform::perf::PerfCallCount(static_cast<PerfCall>(i));
    }
    unsigned Since(PerfCall call) const
    {
        return platform::perf::PerfCallCount(call) - counts[static_cast<unsigned>(call)];
    }
};

class PerfCounters : public ::testing::Test {
protected:
    void SetUp() override { platform::perf::ClearPerfCallFailures(); }
    void TearDown() override
    {
        qe::perf::CloseServerCounters();
        platform::perf::ClearPerfCallFailures();
        platform::SetBuiltinModuleAbsent(L"AdvAPI32.dll", false);
        EXPECT_TRUE(platform::perf::ProcessProviderMemoryNames().empty());
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(PerfCounters, AnotherProcessReadsTheSetsAndTheValues)
{
    qe::perf::OpenServerCounters();
    EXPECT_FALSE(TableIsFallback());
    qe::perf::SetCounterValue(0, 1, 7);
    qe::perf::IncCounterValue(0, 5, 2);
    qe::perf::DecCounterValue(0, 5, 1);
    qe::perf::IncCounterValue(1, 31, 3);
    qe::perf::DecCounterValue(2, 170, 1); // below zero wraps
    qe::perf::SetCounterValue(2, 1, 42);

    struct Set {
        char const* guid;
        unsigned counters;
        unsigned bytes;
        char const* name;
        unsigned id;
    };
    Set const sets[] = {
        {"4df6d699-cba1-42ef-9af2-44e190167607", 5, 200, "VtServerCounters.Common", 1},
        {"e31759ee-810c-4de2-a4f3-b9b0d30c8a4a", 31, 1032, "VtServerCounters.VelixInstance", 2},
        {"2873870c-38b0-47ff-b575-14acc9e5e71e", 170, 5480, "VtServerCounters.Activity", 3},
    };
    auto value = [](unsigned set, unsigned counter) -> unsigned {
        if (set == 0 && counter == 1)
            return 7;
        if (set == 0 && counter == 5)
            return 1;
        if (set == 1 && counter == 31)
            return 3;
        if (set == 2 && counter == 170)
            return 0xFFFFFFFF;
        if (set == 2 && counter == 1)
            return 42;
        return 0;
    };
    std::string const provider = "09568b60-5574-4a9c-a418-9c8e680c6c9f";
    std::string expected = "provider " + provider + " pid " + std::to_string(::getpid()) + "\n";
    for (Set const& s : sets) {
        expected += std::string("set ") + s.guid + " provider " + provider + " type 0 counters " +
                    std::to_string(s.counters) + " bytes " + std::to_string(s.bytes) + "\n";
        for (unsigned i = 1; i <= s.counters; ++i) {
            expected += std::string("counter ") + s.guid + " " + std::to_string(i) +
                        " type 65536 attrib 0 size 4 detail 100 scale 0 offset " + std::to_string(8 * (i - 1)) + "\n";
        }
    }
    for (unsigned set = 0; set < 3; ++set) {
        Set const& s = sets[set];
        std::size_t const data = (8 * (s.counters - 1) + 4 + 7) / 8 * 8;
        std::size_t const block = (32 + data + 2 * (std::char_traits<char>::length(s.name) + 1) + 7) / 8 * 8;
        expected += std::string("instance ") + s.guid + " id " + std::to_string(s.id) + " name " + s.name +
                    " bytes " + std::to_string(block) + "\n";
        for (unsigned i = 1; i <= s.counters; ++i)
            expected += std::string("value ") + s.guid + " " + std::to_string(i) + " " +
                        std::to_string(value(set, i)) + "\n";
    }
    EXPECT_EQ(Reader(OnlyProvider()), expected);
}

TEST_F(PerfCounters, ChangesBeforeOpenAndAfterCloseDoNothing)
{
    Calls const calls;
    qe::perf::IncCounterValue(0, 1, 1);
    qe::perf::DecCounterValue(1, 31, 1);
    qe::perf::SetCounterValue(2, 170, 1);
    qe::perf::CloseServerCounters(); // without an open it only unbinds
    EXPECT_TRUE(TableIsFallback());
    qe::perf::OpenServerCounters();
    qe::perf::CloseServerCounters();
    qe::perf::IncCounterValue(0, 999, 1); // no set has it, and nobody asks
    EXPECT_EQ(calls.Since(PerfCall::StartProvider), 1u);
    EXPECT_EQ(calls.Since(PerfCall::StopProvider), 1u);
    EXPECT_EQ(calls.Since(PerfCall::DeleteInstance), 3u);
    for (PerfCall const change :
         {PerfCall::IncrementULongCounterValue, PerfCall::DecrementULongCounterValue, PerfCall::SetULongCounterValue})
        EXPECT_EQ(calls.Since(change), 0u);
    EXPECT_TRUE(TableIsFallback());
}

TEST_F(PerfCounters, WithoutTheProviderEverythingSucceedsAndDoesNothing)
{
    platform::SetBuiltinModuleAbsent(L"AdvAPI32.dll", true);
    Calls const calls;
    qe::perf::OpenServerCounters();
    EXPECT_TRUE(TableIsFallback());
    qe::perf::IncCounterValue(0, 1, 1);
    qe::perf::DecCounterValue(1, 1, 1);
    qe::perf::SetCounterValue(2, 1, 1);
    qe::perf::CloseServerCounters();
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(calls.Since(static_cast<PerfCall>(i)), 0u) << i;
    EXPECT_TRUE(platform::perf::ProcessProviderMemoryNames().empty());
}

TEST_F(PerfCounters, AFailedOpenUndoesWhatItDidAndRaisesTheStatus)
{
    struct Case {
        PerfCall call;
        unsigned nth;
        ULONG status;
        unsigned deleted;
        unsigned stopped;
    };
    Case const cases[] = {
        {PerfCall::StartProvider, 1, ERROR_ACCESS_DENIED, 0, 0},
        {PerfCall::SetCounterSetInfo, 1, ERROR_INVALID_PARAMETER, 0, 1},
        {PerfCall::SetCounterSetInfo, 3, ERROR_NOT_ENOUGH_MEMORY, 0, 1},
        {PerfCall::CreateInstance, 1, ERROR_NOT_ENOUGH_MEMORY, 0, 1},
        // The third instance: the first two go again, in their order.
        {PerfCall::CreateInstance, 3, ERROR_NOT_ENOUGH_MEMORY, 2, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.call) * 10 + c.nth);
        platform::perf::FailPerfCall(c.call, c.nth, c.status);
        Calls const calls;
        try {
            qe::perf::OpenServerCounters();
            ADD_FAILURE() << "the open succeeded";
        } catch (ESystemException const& e) {
            EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(c.status));
            EXPECT_EQ(e.get_value("SourceFunction").as_string(), "qe::perf::OpenServerCounters");
            EXPECT_EQ(e.get_value("TypeName").as_string(), "SystemException");
        }
        EXPECT_EQ(calls.Since(PerfCall::DeleteInstance), c.deleted);
        EXPECT_EQ(calls.Since(PerfCall::StopProvider), c.stopped);
        EXPECT_TRUE(TableIsFallback());
        EXPECT_TRUE(platform::perf::ProcessProviderMemoryNames().empty());
        // Back where it started: changes do nothing, and the next open works.
        qe::perf::IncCounterValue(0, 1, 1);
        EXPECT_EQ(calls.Since(PerfCall::IncrementULongCounterValue), 0u);
        qe::perf::OpenServerCounters();
        EXPECT_EQ(OnlyProvider().empty(), false);
        qe::perf::CloseServerCounters();
    }
}

TEST_F(PerfCounters, AFailingChangeRaisesItsStatusAndAForeignSetIsRefused)
{
    qe::perf::OpenServerCounters();
    struct Case {
        void (*change)(ULONG, ULONG, ULONG);
        ULONG set;
        ULONG counter;
        int code;
        char const* function;
    };
    Case const cases[] = {
        {&qe::perf::IncCounterValue, 0, 6, ERROR_NOT_FOUND, "qe::perf::IncCounterValue"},
        {&qe::perf::DecCounterValue, 1, 32, ERROR_NOT_FOUND, "qe::perf::DecCounterValue"},
        {&qe::perf::SetCounterValue, 2, 0, ERROR_NOT_FOUND, "qe::perf::SetCounterValue"},
        {&qe::perf::IncCounterValue, 3, 1, ERROR_INVALID_PARAMETER, "qe::perf::IncCounterValue"},
        {&qe::perf::SetCounterValue, 0xFFFFFFFF, 1, ERROR_INVALID_PARAMETER, "qe::perf::SetCounterValue"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.function);
        Calls const calls;
        try {
            c.change(c.set, c.counter, 1);
            ADD_FAILURE() << "set " << c.set << " counter " << c.counter << " changed";
        } catch (ESystemException const& e) {
            EXPECT_EQ(e.get_value("Code").as_int(), c.code);
            EXPECT_EQ(e.get_value("SourceFunction").as_string(), c.function);
        }
        if (c.set > 2) {
            for (unsigned i = 0; i < 8; ++i)
                EXPECT_EQ(calls.Since(static_cast<PerfCall>(i)), 0u) << "nothing was asked of the provider";
        }
    }
    // A failure the provider reports for a known counter comes through as well.
    platform::perf::FailPerfCall(PerfCall::IncrementULongCounterValue, 1, ERROR_INVALID_DATA);
    EXPECT_THROW(qe::perf::IncCounterValue(0, 1, 1), ESystemException);
    // Without an open the index is refused too.
    qe::perf::CloseServerCounters();
    EXPECT_THROW(qe::perf::DecCounterValue(3, 1, 1), ESystemException);
}

TEST_F(PerfCounters, ASecondOpenKeepsTheFirstRegistration)
{
    qe::perf::OpenServerCounters();
    std::string const first = OnlyProvider();
    qe::perf::SetCounterValue(1, 2, 11);
    Calls const calls;
    qe::perf::OpenServerCounters();
    EXPECT_EQ(calls.Since(PerfCall::StartProvider), 0u);
    EXPECT_EQ(OnlyProvider(), first);
    qe::perf::IncCounterValue(1, 2, 1);
    std::string const text = Reader(first);
    EXPECT_NE(text.find("value e31759ee-810c-4de2-a4f3-b9b0d30c8a4a 2 12\n"), std::string::npos) << text;
    qe::perf::CloseServerCounters();
    EXPECT_TRUE(platform::perf::ProcessProviderMemoryNames().empty());
}

TEST_F(PerfCounters, ChangesFromManyThreadsAllCount)
{
    qe::perf::OpenServerCounters();
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kRounds; ++i) {
                qe::perf::IncCounterValue(0, 5, 3);
                qe::perf::DecCounterValue(0, 5, 1);
                qe::perf::IncCounterValue(2, 100, 1);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::string const text = Reader(OnlyProvider());
    EXPECT_NE(text.find("value 4df6d699-cba1-42ef-9af2-44e190167607 5 " + std::to_string(kThreads * kRounds * 2) +
                        "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("value 2873870c-38b0-47ff-b575-14acc9e5e71e 100 " + std::to_string(kThreads * kRounds) +
                        "\n"),
              std::string::npos);
}

} // namespace
