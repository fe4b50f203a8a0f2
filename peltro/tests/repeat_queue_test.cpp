// The repeat queue on its own: which answers it takes, the schedule of its
// re-sends, what it hands the re-send and what it does when a re-send cannot
// be queued. The tests run the passes themselves on a clock of their own.

#include "repeat_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "peltro_fixture.h"

namespace peltro_tests {
namespace {

using peltro::PacketBuffer;
using peltro::RepeatQueue;

EXTENSION_CONTROL_BLOCK* Request(std::uintptr_t n) { return reinterpret_cast<EXTENSION_CONTROL_BLOCK*>(n * 64); }

// The two callbacks record what the queue asks for, and m_now is the clock it reads. A test moves
// m_now, calls Pass() and then looks at the records and the queue's counts.
class RepeatQueueTest : public ::testing::Test {
protected:
    RepeatQueueTest()
        : m_queue(
              [this](EXTENSION_CONTROL_BLOCK* ecb) {
                  std::lock_guard<std::mutex> lock(m_lock);
                  m_resent.push_back(ecb);
                  // The result tells the queue whether the re-send was queued; false leads to the
                  // second callback.
                  return m_accept.load();
              },
              [this](EXTENSION_CONTROL_BLOCK* ecb) {
                  // Another thread can take the queue's lock: it is not held.
                  auto other = std::async(std::launch::async, [this] { return m_queue.WaitingCount(); });
                  // True only if WaitingCount() returns on the other thread within the limit,
                  // which it could not do while the pass held the lock. Each failed re-send
                  // overwrites the flag.
                  m_failedOutsideLock = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
                  std::lock_guard<std::mutex> lock(m_lock);
                  m_failed.push_back(ecb);
              },
              [this] { return m_now.load(); }, RepeatQueue::kPassesOnCall)
    {
    }

    std::size_t Resent()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_resent.size();
    }

    bool PostponeCopy(EXTENSION_CONTROL_BLOCK* ecb, Bytes const& answer)
    {
        PacketBuffer buffer = TaskCopy(answer);
        bool const taken = m_queue.Postpone(ecb, buffer);
        // Taken: the queue owns the buffer; else it stays the caller's.
        EXPECT_EQ(buffer.pData == nullptr, taken);
        return taken;
    }

    // Starts well above zero so that a test can set the unsigned clock back without wrapping.
    std::atomic<ULONGLONG> m_now{100000};
    std::atomic<bool> m_accept{true};
    std::mutex m_lock;
    std::vector<EXTENSION_CONTROL_BLOCK*> m_resent;
    std::vector<EXTENSION_CONTROL_BLOCK*> m_failed;
    bool m_failedOutsideLock = false;
    // Declared last, so it is built after the members its callbacks use and destroyed before them.
    RepeatQueue m_queue;
};

TEST_F(RepeatQueueTest, OnlyANeedTimePacketOfAWholeHeaderIsTaken)
{
    Bytes const needTime74 = MakePacket(peltro::kPacketNeedTime, "");
    Bytes needTime73 = needTime74;
    // One byte short of a whole header, with the type still in place, so only the length can cause
    // the refusal.
    needTime73.pop_back();
    struct Case {
        char const* name;
        Bytes answer;
        bool taken;
    };
    Case const cases[] = {
        {"empty", {}, false},
        {"73 bytes with the NEEDTIME type", needTime73, false},
        {"74-byte NEEDTIME", needTime74, true},
        {"NEEDTIME with a body", MakePacket(peltro::kPacketNeedTime, std::string(500, 'b')), true},
        {"ISREADY", MakePacket(peltro::kPacketIsReady, "x"), false},
        {"type 7 in the high byte", MakePacket(0x0700, "x"), false},
        {"RESPONSE", MakePacket(3, "answer"), false},
    };
    // Each case gets its own request, so an item taken earlier cannot influence a later answer.
    std::uintptr_t n = 1;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PostponeCopy(Request(n++), c.answer), c.taken);
    }
    EXPECT_EQ(m_queue.WaitingCount(), 2u);
    PacketBuffer none;
    EXPECT_FALSE(m_queue.Postpone(Request(99), none));
}

TEST_F(RepeatQueueTest, ResendsOnTheScheduleAndTheTenthRepeatedNeedTimeGoesToTheClient)
{
    Bytes const first = MakePacket(peltro::kPacketNeedTime, "the first answer's body");
    // Every delay is counted from this first answer, not from the previous re-send.
    ULONGLONG const start = m_now;
    ASSERT_TRUE(PostponeCopy(Request(1), first));
    Bytes expected = first;
    // Only this one byte differs from the first answer; the body stays as it was.
    expected[peltro::kPacketTypeOffset] = peltro::kPacketIsReady;

    for (std::size_t k = 0; k < RepeatQueue::kDelays.size(); ++k) {
        SCOPED_TRACE(k);
        // One tick before the delay is up a pass must send nothing more, so the count is still k.
        m_now = start + RepeatQueue::kDelays[k] - 1;
        m_queue.Pass();
        EXPECT_EQ(Resent(), k);
        m_now = start + RepeatQueue::kDelays[k];
        m_queue.Pass();
        ASSERT_EQ(Resent(), k + 1);
        EXPECT_EQ(m_queue.WaitingCount(), 0u);
        // The stored packet is the first answer turned into ISREADY, the same
        // every time, whatever the later answers carried.
        Bytes packet;
        ASSERT_TRUE(m_queue.GetPacket(Request(1), packet));
        EXPECT_EQ(packet, expected);
        bool const last = k + 1 == RepeatQueue::kDelays.size();
        // A repeated NEEDTIME puts the item back to wait for the next delay. After the last delay
        // it is refused instead and the item is dropped, which the checks after the loop confirm.
        EXPECT_EQ(PostponeCopy(Request(1), MakePacket(peltro::kPacketNeedTime, "later " + std::to_string(k))), !last);
    }
    EXPECT_EQ(m_queue.WaitingCount(), 0u);
    EXPECT_EQ(m_queue.SentCount(), 0u);
    Bytes packet;
    EXPECT_FALSE(m_queue.GetPacket(Request(1), packet));
}

// An item that was re-sent can end in two ways: Postpone refuses an answer of another type and
// forgets the request, or Remove drops it.
TEST_F(RepeatQueueTest, AnotherAnswerToAResendEndsTheItem)
{
    ASSERT_TRUE(PostponeCopy(Request(1), MakePacket(peltro::kPacketNeedTime, "")));
    ASSERT_TRUE(PostponeCopy(Request(2), MakePacket(peltro::kPacketNeedTime, "")));
    m_now += 1000;
    m_queue.Pass();
    ASSERT_EQ(Resent(), 2u);
    EXPECT_FALSE(PostponeCopy(Request(1), MakePacket(3, "response")));
    Bytes packet;
    EXPECT_FALSE(m_queue.GetPacket(Request(1), packet));
    m_queue.Remove(Request(2));
    EXPECT_FALSE(m_queue.GetPacket(Request(2), packet));
    EXPECT_EQ(m_queue.SentCount(), 0u);
    m_queue.Remove(Request(3)); // nothing there
}

TEST_F(RepeatQueueTest, AResendThatCannotBeQueuedIsAnsweredOutsideTheLock)
{
    ASSERT_TRUE(PostponeCopy(Request(1), MakePacket(peltro::kPacketNeedTime, "")));
    ASSERT_TRUE(PostponeCopy(Request(2), MakePacket(peltro::kPacketNeedTime, "")));
    m_accept = false;
    m_now += 1000;
    m_queue.Pass();
    // The callback records the request before it returns false, so refused re-sends count here
    // too.
    EXPECT_EQ(Resent(), 2u);
    EXPECT_EQ(m_failed, (std::vector<EXTENSION_CONTROL_BLOCK*>{Request(1), Request(2)}));
    EXPECT_TRUE(m_failedOutsideLock);
    EXPECT_EQ(m_queue.WaitingCount(), 0u);
    EXPECT_EQ(m_queue.SentCount(), 0u);
}

TEST_F(RepeatQueueTest, AClockBehindTheFirstAnswerWaits)
{
    ASSERT_TRUE(PostponeCopy(Request(1), MakePacket(peltro::kPacketNeedTime, "")));
    // The clock now reads 99950 for an item postponed at 100000. A plain unsigned difference would
    // wrap to a huge age and make the item look due at once.
    m_now -= 50;
    m_queue.Pass();
    EXPECT_EQ(Resent(), 0u);
    EXPECT_EQ(m_queue.WaitingCount(), 1u);
}

// Jobs of many requests use the queue while its passes run.
TEST(RepeatQueueConcurrency, JobsAndPassesShareTheQueue)
{
    std::atomic<ULONGLONG> now{0};
    std::atomic<int> resends{0};
    // The comma expression counts the re-send and then accepts it.
    RepeatQueue queue([&](EXTENSION_CONTROL_BLOCK*) { return ++resends, true; }, [](EXTENSION_CONTROL_BLOCK*) {},
                      [&] { return now.load(); }, 1);
    std::atomic<bool> stop{false};
    std::thread clock([&] {
        while (!stop) {
            // Jumping 250 ticks per pass lets the delays run out without real waiting.
            now += 250;
            queue.Pass();
        }
    });
    std::vector<std::thread> jobs;
    for (int t = 0; t < 6; ++t) {
        jobs.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Each job cycles through seven requests of its own: t = 2 and i = 9 give 2003.
                // Jobs never share a request, but each keeps returning to ones that may be waiting
                // or already re-sent.
                EXTENSION_CONTROL_BLOCK* const ecb = Request(static_cast<std::uintptr_t>(t * 1000 + i % 7 + 1));
                Bytes packet;
                queue.GetPacket(ecb, packet);
                // Every third answer, starting with i = 0, has type 3 and is refused; the others
                // are NEEDTIME.
                PacketBuffer answer = TaskCopy(MakePacket(i % 3 ? peltro::kPacketNeedTime : 3, "b"));
                // Postpone runs every time, Remove only after a refusal with i divisible by 5: i =
                // 15 calls it, i = 3 does not.
                if (!queue.Postpone(ecb, answer) && i % 5 == 0)
                    queue.Remove(ecb);
            }
        });
    }
    for (auto& j : jobs)
        j.join();
    // On a loaded machine the clock thread may not have run a pass yet: the
    // postponed requests are still queued, so its next passes resend them.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The time limit turns a queue that never re-sends into a failed check instead of an endless
    // loop.
    while (resends.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    // Set only after the wait, because the clock thread drives the passes being waited for. It is
    // joined before the queue and counters it uses go out of scope.
    stop = true;
    clock.join();
    EXPECT_GT(resends.load(), 0);
}

} // namespace
} // namespace peltro_tests
