/*
 * Drives the performance-counter provider calls as a client program would and checks what they
 * leave in shared memory. The fixture starts one provider per test under a scoped machine root and
 * stops it afterwards. The tests register counter sets on it, create instances and change
 * counters, then look at the result through a separate Python process, through the instance block
 * or under /dev/shm. Order matters: a set must be registered before an instance of it is created,
 * and a single-instance set takes a new instance only once the old one is deleted.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/perf_memory.h"
#include "platform/perflib.h"
#include "platform/scoped_machine_root.h"

namespace {

using platform::perf::PerfCall;

// The three GUIDs and their texts below must be kept in step: the last eight bytes are printed as
// two groups, so {1, 2, 3, ...} of kSetA reads 0102-030405060708.
constexpr GUID kProvider{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
constexpr GUID kSetA{0xA0A0A0A0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kSetB{0xB0B0B0B0, 0x0003, 0x0004, {8, 7, 6, 5, 4, 3, 2, 1}};
char const* const kProviderText = "11223344-5566-7788-99aa-bbccddeeff00";
char const* const kSetAText = "a0a0a0a0-0001-0002-0102-030405060708";
char const* const kSetBText = "b0b0b0b0-0003-0004-0807-060504030201";

// A template of N counters in the registered layout.
template <std::size_t N>
struct Template {
    // One pointer to info and the size of the whole struct go to PerfSetCounterSetInfo, so the
    // counters must follow the header without a gap. Three counters make 40 + 3 * 32 = 136 bytes,
    // the size the reader test expects.
    PERF_COUNTERSET_INFO info;
    PERF_COUNTER_INFO counters[N];
};

// Counters 1..N, 32-bit, one every 8 bytes.
template <std::size_t N>
Template<N> RawCounters(GUID const& set)
{
    Template<N> t{};
    t.info = {set, kProvider, static_cast<ULONG>(N), PERF_COUNTERSET_SINGLE_INSTANCE};
    // With N = 3 this gives ids 1, 2, 3 at offsets 0, 8, 16. Each counter uses four of its eight
    // bytes, so the offsets are aligned for that size.
    for (ULONG i = 0; i < N; ++i)
        t.counters[i] = {i + 1, PERF_COUNTER_RAWCOUNT, 0, 4, PERF_DETAIL_NOVICE, 0, 8 * i};
    return t;
}

// Runs the reader script in a process of its own and returns all it printed. The encoding is
// forced to UTF-8 because one test compares a non-ASCII instance name byte for byte, which must
// not depend on the locale.
std::string Reader(std::string const& name)
{
    std::string const command = std::string("PYTHONIOENCODING=utf-8 python3 ") + VELIX_PERF_READER + " " + name;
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

bool MemoryExists(std::string const& name) { return std::filesystem::exists("/dev/shm" + name); }

class PerfProvider : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failure still armed from an earlier test would otherwise hit the start below.
        platform::perf::ClearPerfCallFailures();
        GUID guid = kProvider;
        ASSERT_EQ(PerfStartProvider(&guid, nullptr, &m_provider), ERROR_SUCCESS);
        ASSERT_NE(m_provider, nullptr);
    }
    void TearDown() override
    {
        // Done before the stop, so that a failure a test armed but never used up cannot make it
        // fail. A test that stops the provider itself must set m_provider to null.
        platform::perf::ClearPerfCallFailures();
        if (m_provider) {
            EXPECT_EQ(PerfStopProvider(m_provider), ERROR_SUCCESS);
        }
    }

    platform::ScopedMachineRoot m_root;
    HANDLE m_provider = nullptr;
};

TEST_F(PerfProvider, AnotherProcessReadsTemplatesInstancesAndValues)
{
    Template<3> a = RawCounters<3>(kSetA);
    // A 64-bit counter between two 32-bit ones, and one with its own scale and level.
    Template<3> b{};
    b.info = {kSetB, kProvider, 3, PERF_COUNTERSET_SINGLE_INSTANCE};
    b.counters[0] = {7, PERF_COUNTER_RAWCOUNT, 0, 4, PERF_DETAIL_NOVICE, 0, 0};
    b.counters[1] = {9, PERF_COUNTER_LARGE_RAWCOUNT, 0, 8, PERF_DETAIL_NOVICE, 0, 8};
    b.counters[2] = {8, PERF_COUNTER_RAWCOUNT, 0, 4, PERF_DETAIL_EXPERT, -2, 16};
    ASSERT_EQ(PerfSetCounterSetInfo(m_provider, &a.info, sizeof a), ERROR_SUCCESS);
    ASSERT_EQ(PerfSetCounterSetInfo(m_provider, &b.info, sizeof b), ERROR_SUCCESS);
    PERF_COUNTERSET_INSTANCE* const ia = PerfCreateInstance(m_provider, &kSetA, L"Common", 1);
    PERF_COUNTERSET_INSTANCE* const ib = PerfCreateInstance(m_provider, &kSetB, L"Z\u00E4hler \u20AC", 2);
    ASSERT_NE(ia, nullptr);
    ASSERT_NE(ib, nullptr);

    // Counter 1 ends at 41 + 1 = 42, counter 2 at 0 - 1 = 4294967295, and counter 3 at 4294967295
    // + 2 = 1, all modulo 2^32.
    EXPECT_EQ(PerfSetULongCounterValue(m_provider, ia, 1, 41), ERROR_SUCCESS);
    EXPECT_EQ(PerfIncrementULongCounterValue(m_provider, ia, 1, 1), ERROR_SUCCESS);
    EXPECT_EQ(PerfDecrementULongCounterValue(m_provider, ia, 2, 1), ERROR_SUCCESS); // wraps
    EXPECT_EQ(PerfSetULongCounterValue(m_provider, ia, 3, 0xFFFFFFFF), ERROR_SUCCESS);
    EXPECT_EQ(PerfIncrementULongCounterValue(m_provider, ia, 3, 2), ERROR_SUCCESS); // wraps
    EXPECT_EQ(PerfSetULongCounterValue(m_provider, ib, 8, 123456), ERROR_SUCCESS);
    // The block is the caller's too: a 64-bit counter written through it is seen.
    std::uint64_t const large = 0x0102030405060708ull;
    // Counter data starts right after the instance header, and id 9 has offset 8 in set B. The
    // reader prints the value in decimal, 72623859790382856.
    std::memcpy(reinterpret_cast<char*>(ib) + sizeof(PERF_COUNTERSET_INSTANCE) + 8, &large, sizeof large);

    std::string const name = platform::perf::ProviderMemoryName(m_provider);
    ASSERT_EQ(name.rfind("/velix-perf-", 0), 0u) << name;
    // The text is compared whole, so order counts: the provider, the sets as registered with their
    // counters in template order (7, 9, 8, not sorted), then the instances with their values.
    // Types print in decimal, 65536 for 0x10000 and 65792 for 0x10100.
    std::string const expected = std::string("provider ") + kProviderText + " pid " + std::to_string(::getpid()) +
                                 "\n"
                                 "set " + kSetAText + " provider " + kProviderText + " type 0 counters 3 bytes 136\n"
                                 "counter " + kSetAText + " 1 type 65536 attrib 0 size 4 detail 100 scale 0 offset 0\n"
                                 "counter " + kSetAText + " 2 type 65536 attrib 0 size 4 detail 100 scale 0 offset 8\n"
                                 "counter " + kSetAText + " 3 type 65536 attrib 0 size 4 detail 100 scale 0 offset 16\n"
                                 "set " + kSetBText + " provider " + kProviderText + " type 0 counters 3 bytes 136\n"
                                 "counter " + kSetBText + " 7 type 65536 attrib 0 size 4 detail 100 scale 0 offset 0\n"
                                 "counter " + kSetBText + " 9 type 65792 attrib 0 size 8 detail 100 scale 0 offset 8\n"
                                 "counter " + kSetBText + " 8 type 65536 attrib 0 size 4 detail 300 scale -2 offset 16\n"
                                 "instance " + kSetAText + " id 1 name Common bytes 72\n"
                                 "value " + kSetAText + " 1 42\n"
                                 "value " + kSetAText + " 2 4294967295\n"
                                 "value " + kSetAText + " 3 1\n"
                                 "instance " + kSetBText + " id 2 name Z\xC3\xA4hler \xE2\x82\xAC bytes 80\n"
                                 "value " + kSetBText + " 7 0\n"
                                 "value " + kSetBText + " 9 72623859790382856\n"
                                 "value " + kSetBText + " 8 123456\n";
    EXPECT_EQ(Reader(name), expected);

    // A deleted instance is gone for readers; a new one starts from zero.
    EXPECT_EQ(PerfDeleteInstance(m_provider, ia), ERROR_SUCCESS);
    std::string const afterDelete = Reader(name);
    EXPECT_EQ(afterDelete.find(std::string("instance ") + kSetAText), std::string::npos) << afterDelete;
    // Set A takes a second instance only because the first is gone. Id 5 tells the new one from
    // the old, and value 0 shows that the earlier 42 was not carried over.
    PERF_COUNTERSET_INSTANCE* const again = PerfCreateInstance(m_provider, &kSetA, L"Common", 5);
    ASSERT_NE(again, nullptr);
    std::string const afterCreate = Reader(name);
    EXPECT_NE(afterCreate.find(std::string("instance ") + kSetAText + " id 5 name Common bytes 72\n"
                                                                       "value " + kSetAText + " 1 0\n"),
              std::string::npos)
        << afterCreate;

    // Stopping removes the name.
    EXPECT_EQ(PerfStopProvider(m_provider), ERROR_SUCCESS);
    EXPECT_FALSE(MemoryExists(name));
    // The handle is spent; TearDown would otherwise stop it again and get ERROR_INVALID_HANDLE.
    m_provider = nullptr;
}

TEST_F(PerfProvider, RefusesWhatItCannotServe)
{
    // Each template but the first starts out valid and is then changed in one field, so a refusal
    // points at that field. The misaligned one has offset 6 for a 4-byte counter: no overlap with
    // bytes 0 to 3, but not a multiple of 4.
    Template<2> good = RawCounters<2>(kSetA);
    Template<2> multi = RawCounters<2>(kSetB);
    multi.info.InstanceType = PERF_COUNTERSET_MULTI_INSTANCES;
    Template<2> foreign = RawCounters<2>(kSetB);
    foreign.info.ProviderGuid = kSetA;
    Template<2> duplicateIds = RawCounters<2>(kSetB);
    duplicateIds.counters[1].CounterId = 1;
    Template<2> oddSize = RawCounters<2>(kSetB);
    oddSize.counters[1].Size = 2;
    Template<2> misaligned = RawCounters<2>(kSetB);
    misaligned.counters[1].Offset = 6;
    Template<2> noCounters = RawCounters<2>(kSetB);
    noCounters.info.NumCounters = 0;
    struct Case {
        char const* what;
        PERF_COUNTERSET_INFO* info;
        ULONG size;
        ULONG status;
    };
    // Order matters for the first two rows: the first registers set A, which makes the second a
    // duplicate and which the instance calls below rely on. The later templates name set B, and
    // none may register it.
    Case const cases[] = {
        {"good", &good.info, sizeof good, ERROR_SUCCESS},
        {"again", &good.info, sizeof good, ERROR_ALREADY_EXISTS},
        {"multi-instance", &multi.info, sizeof multi, ERROR_NOT_SUPPORTED},
        {"another provider's", &foreign.info, sizeof foreign, ERROR_INVALID_PARAMETER},
        {"short", &duplicateIds.info, sizeof duplicateIds - 1, ERROR_INVALID_PARAMETER},
        {"duplicate ids", &duplicateIds.info, sizeof duplicateIds, ERROR_INVALID_PARAMETER},
        {"two-byte counter", &oddSize.info, sizeof oddSize, ERROR_INVALID_PARAMETER},
        {"misaligned", &misaligned.info, sizeof misaligned, ERROR_INVALID_PARAMETER},
        {"no counters", &noCounters.info, sizeof noCounters, ERROR_INVALID_PARAMETER},
        {"null", nullptr, sizeof good, ERROR_INVALID_PARAMETER},
    };
    for (Case const& c : cases)
        EXPECT_EQ(PerfSetCounterSetInfo(m_provider, c.info, c.size), c.status) << c.what;
    EXPECT_EQ(PerfSetCounterSetInfo(nullptr, &good.info, sizeof good), ERROR_INVALID_HANDLE);

    SetLastError(0);
    EXPECT_EQ(PerfCreateInstance(m_provider, &kSetB, L"x", 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "a set that was refused is not registered";
    EXPECT_EQ(PerfCreateInstance(m_provider, &kSetA, nullptr, 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    PERF_COUNTERSET_INSTANCE* const instance = PerfCreateInstance(m_provider, &kSetA, L"x", 1);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(PerfCreateInstance(m_provider, &kSetA, L"y", 2), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "one instance of a single-instance set";

    EXPECT_EQ(PerfSetULongCounterValue(m_provider, instance, 3, 1), ERROR_NOT_FOUND);
    EXPECT_EQ(PerfIncrementULongCounterValue(m_provider, instance, 0, 1), ERROR_NOT_FOUND);
    // An address no instance can have. The calls must find it unknown without reading through it,
    // or the test would crash.
    PERF_COUNTERSET_INSTANCE* const allOnes = reinterpret_cast<PERF_COUNTERSET_INSTANCE*>(~std::uintptr_t{0});
    EXPECT_EQ(PerfDecrementULongCounterValue(m_provider, allOnes, 1, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PerfDecrementULongCounterValue(m_provider, nullptr, 1, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PerfSetULongCounterValue(reinterpret_cast<HANDLE>(~std::uintptr_t{0}), instance, 1, 1),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(PerfDeleteInstance(m_provider, allOnes), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PerfDeleteInstance(m_provider, instance), ERROR_SUCCESS);
    EXPECT_EQ(PerfDeleteInstance(m_provider, instance), ERROR_INVALID_PARAMETER);
    // The pointer is stale after the delete; the update must be refused rather than written to the
    // old block.
    EXPECT_EQ(PerfSetULongCounterValue(m_provider, instance, 1, 1), ERROR_INVALID_PARAMETER);

    GUID guid = kProvider;
    EXPECT_EQ(PerfStartProvider(&guid, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // The refused start gets the fixture's own handle variable and must leave it alone, since
    // TearDown still has to stop that provider.
    EXPECT_EQ(PerfStartProvider(nullptr, nullptr, &m_provider), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PerfStopProvider(nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(PerfProvider, ChosenCallsFailWithTheirStatusAndDoNothing)
{
    Template<2> t = RawCounters<2>(kSetA);
    // Counted relative to a starting value, because earlier tests in the process may have called
    // too. Failed calls count as well, hence before + 2.
    unsigned const before = platform::perf::PerfCallCount(PerfCall::SetCounterSetInfo);
    // The number picks which call from now on fails; 1 is the next. The failure is used up by that
    // call, so the same request then succeeds.
    platform::perf::FailPerfCall(PerfCall::SetCounterSetInfo, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(PerfSetCounterSetInfo(m_provider, &t.info, sizeof t), ERROR_ACCESS_DENIED);
    EXPECT_EQ(PerfSetCounterSetInfo(m_provider, &t.info, sizeof t), ERROR_SUCCESS) << "the failed call took nothing";
    EXPECT_EQ(platform::perf::PerfCallCount(PerfCall::SetCounterSetInfo), before + 2);

    // The second creation from now fails; the first and third succeed.
    platform::perf::FailPerfCall(PerfCall::CreateInstance, 2, ERROR_NOT_ENOUGH_MEMORY);
    PERF_COUNTERSET_INSTANCE* const first = PerfCreateInstance(m_provider, &kSetA, L"x", 1);
    ASSERT_NE(first, nullptr);
    // The set holds one instance at a time; with the first still there, later creations would be
    // refused for that and not for the injected reason.
    ASSERT_EQ(PerfDeleteInstance(m_provider, first), ERROR_SUCCESS);
    SetLastError(0);
    EXPECT_EQ(PerfCreateInstance(m_provider, &kSetA, L"x", 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    PERF_COUNTERSET_INSTANCE* const third = PerfCreateInstance(m_provider, &kSetA, L"x", 1);
    ASSERT_NE(third, nullptr);

    platform::perf::FailPerfCall(PerfCall::IncrementULongCounterValue, 1, ERROR_INVALID_DATA);
    EXPECT_EQ(PerfIncrementULongCounterValue(m_provider, third, 1, 5), ERROR_INVALID_DATA);
    EXPECT_EQ(PerfIncrementULongCounterValue(m_provider, third, 1, 5), ERROR_SUCCESS);
    std::uint32_t value = 0;
    // Counter 1 has offset 0, so its value sits directly behind the header. Two increments of 5
    // were asked for; 10 would mean that the failed one also counted.
    std::memcpy(&value, reinterpret_cast<char*>(third) + sizeof(PERF_COUNTERSET_INSTANCE), sizeof value);
    EXPECT_EQ(value, 5u) << "the failed increment changed nothing";

    platform::perf::FailPerfCall(PerfCall::StopProvider, 1, ERROR_BUSY);
    std::string const name = platform::perf::ProviderMemoryName(m_provider);
    EXPECT_EQ(PerfStopProvider(m_provider), ERROR_BUSY);
    EXPECT_TRUE(MemoryExists(name)) << "a failed stop keeps the provider";
}

TEST_F(PerfProvider, EveryProviderHasItsOwnMemoryAndTheProcessKnowsThem)
{
    GUID guid = kProvider;
    HANDLE second = nullptr;
    ASSERT_EQ(PerfStartProvider(&guid, nullptr, &second), ERROR_SUCCESS);
    std::string const one = platform::perf::ProviderMemoryName(m_provider);
    std::string const two = platform::perf::ProviderMemoryName(second);
    EXPECT_NE(one, two);
    std::vector<std::string> const names = platform::perf::ProcessProviderMemoryNames();
    // The fixture's provider and this one; a provider left running by an earlier test in the
    // process would raise the count.
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(MemoryExists(one) && MemoryExists(two));
    EXPECT_EQ(PerfStopProvider(second), ERROR_SUCCESS);
    EXPECT_FALSE(MemoryExists(two));
    EXPECT_EQ(platform::perf::ProviderMemoryName(second), "");
    EXPECT_EQ(PerfStopProvider(second), ERROR_INVALID_HANDLE);
}

TEST_F(PerfProvider, MemoryOfADeadProcessGoesWithTheNextStart)
{
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe alone: a failed start writes nothing, which the parent
    // sees as got == 0. _exit skips destructors and exit handlers, so none of them can take the
    // memory away.
    if (child == 0) {
        GUID guid = kProvider;
        HANDLE provider = nullptr;
        if (PerfStartProvider(&guid, nullptr, &provider) == ERROR_SUCCESS) {
            std::string const name = platform::perf::ProviderMemoryName(provider);
            [[maybe_unused]] ssize_t const written = ::write(channel[1], name.c_str(), name.size());
        }
        ::_exit(0); // dies without stopping its provider
    }
    ::close(channel[1]);
    // The parent's copy of the write end is closed by now; otherwise the read would wait forever
    // if the child wrote nothing.
    char buffer[128] = {};
    ssize_t const got = ::read(channel[0], buffer, sizeof buffer - 1);
    ::close(channel[0]);
    int status = 0;
    // The child must be dead before the next start, as only memory whose process has gone is
    // expected to be removed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_GT(got, 0);
    std::string const orphan(buffer, static_cast<std::size_t>(got));
    EXPECT_TRUE(MemoryExists(orphan)) << orphan;

    GUID guid = kProvider;
    HANDLE next = nullptr;
    ASSERT_EQ(PerfStartProvider(&guid, nullptr, &next), ERROR_SUCCESS);
    EXPECT_FALSE(MemoryExists(orphan));
    EXPECT_EQ(PerfStopProvider(next), ERROR_SUCCESS);
}

TEST(PerfProviderModule, IsTheBuiltInAdvApi32)
{
    HMODULE const module = LoadLibraryW(L"AdvAPI32.dll");
    ASSERT_NE(module, nullptr);
    struct Export {
        char const* name;
        void* address;
    };
    Export const exports[] = {
        {"PerfStartProvider", reinterpret_cast<void*>(&PerfStartProvider)},
        {"PerfSetCounterSetInfo", reinterpret_cast<void*>(&PerfSetCounterSetInfo)},
        {"PerfCreateInstance", reinterpret_cast<void*>(&PerfCreateInstance)},
        {"PerfDeleteInstance", reinterpret_cast<void*>(&PerfDeleteInstance)},
        {"PerfStopProvider", reinterpret_cast<void*>(&PerfStopProvider)},
        {"PerfSetULongCounterValue", reinterpret_cast<void*>(&PerfSetULongCounterValue)},
        {"PerfIncrementULongCounterValue", reinterpret_cast<void*>(&PerfIncrementULongCounterValue)},
        {"PerfDecrementULongCounterValue", reinterpret_cast<void*>(&PerfDecrementULongCounterValue)},
    };
    // Comparing addresses and not just non-null results catches a name bound to the wrong
    // function.
    for (Export const& e : exports)
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, e.name)), e.address) << e.name;
    EXPECT_TRUE(FreeLibrary(module));
}

} // namespace
