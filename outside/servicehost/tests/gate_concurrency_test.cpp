/*
 * Puts the gate and its transport under load from several threads and checks what must hold in any
 * interleaving. The first test sends packets from impersonating threads, has a separate thread
 * complete the postponed ones and collects those through WaitLastEvent, matching each outcome to
 * its packet by key. The other two check Unadvise: it waits for a sink call that is still running,
 * and no call reaches the sink once it has returned. Plain variables that cross threads are read
 * by the test only after the writing thread is joined.
 */
#include <condition_variable>
#include <map>
#include <thread>

#include "gate_fixture.h"
#include "platform/task_memory.h"
#include "servicehost/zem_gate_object.h"

namespace gate_tests {
namespace {

constexpr wchar_t kConcurrentCaller[] = L"S-1-5-21-1000-2000-3000-515";

// A sink that postpones every packet and has another thread complete it,
// the way the server answers a long poll.
class PostponingSink : public IZempNetSink {
public:
    explicit PostponingSink(servicehost::CZempNetTransport& transport) : m_transport(transport) {}

    DWORD OnPacket(BYTE const* data, DWORD size, std::uint64_t key, HANDLE, Bytes& answer) override
    {
        // The key alone decides the path, so the test can predict it: key 6 is answered at once,
        // keys 4 and 7 are postponed.
        if (key % 3 == 0) {
            answer.assign(data, data + size); // some are answered at once
            return ZEMP_NET_ANSWERED;
        }
        std::lock_guard guard(m_lock);
        m_pending.push_back({key, Bytes(data, data + size)});
        // From here the completer may finish the key before OnPacket has even returned, so an
        // answer can overtake its own postponed result.
        m_wake.notify_one();
        return ZEMP_NET_POSTPONED;
    }
    void OnStop() override {}

    // Completes postponed packets from its own thread until told `expected` were done.
    void Complete(int expected)
    {
        for (int done = 0; done < expected; ++done) {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [&] { return !m_pending.empty(); });
            auto [key, bytes] = std::move(m_pending.front());
            m_pending.pop_front();
            // The lock is dropped before calling the transport, so callers can go on queueing
            // packets meanwhile.
            guard.unlock();
            if (key % 2 == 0) {
                EXPECT_EQ(m_transport.Complete(key, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
            } else {
                // The code is derived from the key so that a mix-up shows: key 7 fails with 8, key
                // 1001 with 2.
                EXPECT_EQ(m_transport.Fail(key, static_cast<DWORD>(key % 1000 + 1)), ERROR_SUCCESS);
            }
        }
    }

private:
    servicehost::CZempNetTransport& m_transport;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::pair<std::uint64_t, Bytes>> m_pending;
};

Bytes PacketOf(std::uint64_t key) { return ToBytes("packet " + std::to_string(key)); }

// Eight callers send 150 packets each, with keys 0 to 1199 and no key used twice. The 400 keys
// divisible by 3 are answered at once, and the other 800 must come out of the waiter with the
// right bytes or error code.
TEST(GateConcurrency, ManyCallersGetTheirOwnAnswersAtOnceOrThroughTheWaiter)
{
    servicehost::CZempNetTransport transport;
    PostponingSink sink(transport);
    ASSERT_EQ(transport.Advise(&sink), ERROR_SUCCESS);
    auto* gate = new servicehost::CZemGate(transport);
    gate->StartWaitLastProcessing();

    constexpr int kCallers = 8;
    constexpr int kEach = 150;
    int postponed = 0;
    for (int key = 0; key < kCallers * kEach; ++key) {
        // The completer needs the exact count: too high and it would wait forever, too low and
        // answers would be missing.
        postponed += key % 3 != 0 ? 1 : 0;
    }
    std::thread completer([&] { sink.Complete(postponed); });
    std::map<std::uint64_t, std::pair<DWORD, Bytes>> late;
    // Far above the highest packet key, 1199, so it cannot be taken for a packet.
    constexpr std::uint64_t kMarker = ~0ull - 1;
    std::thread waiter([&] {
        for (;;) {
            BYTE* buffer = nullptr;
            DWORD size = 0;
            std::uint64_t key = 0;
            DWORD const result = gate->WaitLastEvent(&buffer, &size, &key);
            EXPECT_NE(result, ZEM_GATE_STOPPED);
            if (result == ZEM_GATE_STOPPED) {
                return;
            }
            // A failure has no buffer, so the range is null to null and gives empty bytes. The map
            // needs no lock, as only this thread touches it until the join.
            late[key] = {result, Bytes(buffer, buffer + (buffer != nullptr ? size : 0))};
            CoTaskMemFree(buffer);
            if (key == kMarker) {
                return;
            }
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            Impersonating const caller(kConcurrentCaller);
            for (int i = 0; i < kEach; ++i) {
                // Each thread has its own block of keys: thread 2 sends 300 to 449.
                std::uint64_t const key = static_cast<std::uint64_t>(t * kEach + i);
                Bytes const packet = PacketOf(key);
                BYTE* buffer = nullptr;
                DWORD size = 0;
                DWORD const result =
                    gate->InterchangePacket(packet.data(), static_cast<DWORD>(packet.size()), &buffer, &size, key);
                if (key % 3 == 0) {
                    EXPECT_EQ(result, ERROR_SUCCESS);
                    EXPECT_EQ(Bytes(buffer, buffer + size), packet);
                } else {
                    EXPECT_EQ(result, ZEM_GATE_POSTPONED);
                    EXPECT_EQ(buffer, nullptr);
                }
                CoTaskMemFree(buffer);
                // Checked after each exchange, because the gate drops the impersonation during
                // delivery and must restore this thread's own caller.
                EXPECT_EQ(ImpersonatedUser(), kConcurrentCaller);
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    completer.join();
    // Everything completed is queued by now; a last marker tells the waiter it has all.
    ASSERT_EQ(transport.Fail(kMarker, 99), ERROR_SUCCESS);
    waiter.join();
    // 800 postponed keys and the marker make 801 entries; a lost event would leave fewer.
    ASSERT_EQ(late.size(), static_cast<std::size_t>(postponed) + 1);
    for (auto const& [key, outcome] : late) {
        if (key == kMarker) {
            continue;
        }
        if (key % 2 == 0) {
            EXPECT_EQ(outcome.first, ERROR_SUCCESS) << key;
            EXPECT_EQ(outcome.second, PacketOf(key)) << key;
        } else {
            EXPECT_EQ(outcome.first, key % 1000 + 1) << key;
            EXPECT_TRUE(outcome.second.empty()) << key;
        }
    }
    gate->StopWaitLastProcessing();
    transport.Unadvise();
    EXPECT_EQ(gate->Release(), 0u);
}

// A sink call that holds until released.
class HoldingSink : public IZempNetSink {
public:
    DWORD OnPacket(BYTE const*, DWORD, std::uint64_t, HANDLE, Bytes& answer) override
    {
        std::unique_lock guard(m_lock);
        // The lock is held from this count until the wait below releases it, so WaitEntered cannot
        // return before the first call is really parked.
        if (++m_entered > 1) {
            answer = ToBytes("passed"); // only the first call is held
            return ZEMP_NET_ANSWERED;
        }
        // WaitEntered and the held call share one condition variable, so notify_all is used to be
        // sure that the right one wakes.
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return m_released; });
        // Sampled just before the held call returns; true would mean that Unadvise did not wait
        // for it.
        returnedAfterUnadvise = unadviseReturned.load();
        answer = ToBytes("held");
        return ZEMP_NET_ANSWERED;
    }
    void OnStop() override {}

    void WaitEntered()
    {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_entered > 0; });
    }
    void Release()
    {
        std::lock_guard guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

    std::atomic<bool> unadviseReturned{false};
    bool returnedAfterUnadvise = false;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_entered = 0;
    bool m_released = false;
};

TEST(GateConcurrency, UnadviseReturnsOnlyAfterTheRunningCallAndRefusesLaterOnes)
{
    servicehost::CZempNetTransport transport;
    HoldingSink sink;
    ASSERT_EQ(transport.Advise(&sink), ERROR_SUCCESS);
    Bytes answer;
    DWORD held = 0;
    // Needs its own thread, since this Deliver does not return until the sink is released.
    std::thread caller([&] { held = transport.Deliver(nullptr, 0, 1, nullptr, answer); });
    sink.WaitEntered();
    std::thread unadvising([&] {
        EXPECT_EQ(transport.Unadvise(), ERROR_SUCCESS);
        sink.unadviseReturned = true;
    });
    // Once the sink is detached new packets are refused, while the held call still runs.
    Bytes refused;
    // The unadvising thread may not have run yet, so packets can still pass for a while; the loop
    // ends with the first refusal.
    while (transport.Deliver(nullptr, 0, 2, nullptr, refused) != ERROR_REQUEST_ABORTED) {
        EXPECT_EQ(refused, ToBytes("passed"));
    }
    // The refusal shows that the sink is detached, yet Unadvise must still be waiting, as the
    // first call has not been released.
    EXPECT_FALSE(sink.unadviseReturned);
    sink.Release();
    caller.join();
    unadvising.join();
    EXPECT_EQ(held, ERROR_SUCCESS);
    EXPECT_EQ(answer, ToBytes("held"));
    EXPECT_FALSE(sink.returnedAfterUnadvise);
}

// Six threads send without pause while the sink is attached and detached over and over. TestSink
// counts in callsOutside each call that finds `advised` clear.
TEST(GateConcurrency, NoPacketReachesASinkAfterItsUnadviseReturned)
{
    servicehost::CZempNetTransport transport;
    TestSink sink(transport);
    auto* gate = new servicehost::CZemGate(transport);
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&] {
            Impersonating const caller(kConcurrentCaller);
            Bytes const packet = ToBytes("A");
            while (!done) {
                BYTE* buffer = nullptr;
                DWORD size = 0;
                DWORD const result = gate->InterchangePacket(packet.data(), 1, &buffer, &size, 5);
                EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_REQUEST_ABORTED) << result;
                EXPECT_EQ(buffer != nullptr, result == ERROR_SUCCESS);
                CoTaskMemFree(buffer);
            }
        });
    }
    // Runs at least 200 rounds, and longer if no packet has met an attached sink yet, since the
    // final check would then prove nothing.
    for (int round = 0; round < 200 || sink.calls == 0; ++round) {
        // Set before Advise, because a packet may arrive before Advise returns, and cleared only
        // after Unadvise has returned. A call that finds it clear is therefore truly late.
        sink.advised = true;
        ASSERT_EQ(transport.Advise(&sink), ERROR_SUCCESS);
        std::this_thread::yield();
        ASSERT_EQ(transport.Unadvise(), ERROR_SUCCESS);
        sink.advised = false;
    }
    done = true;
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(sink.callsOutside, 0);
    EXPECT_EQ(gate->Release(), 0u);
}

} // namespace
} // namespace gate_tests
