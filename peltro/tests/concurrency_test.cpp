// Many clients at once through a few admission slots and pool threads, with
// answers given at once, through the long poll and after NEEDTIME re-sends:
// the run the thread sanitizer watches.

#include <gtest/gtest.h>

#include <deque>

#include "peltro_fixture.h"

namespace peltro_tests {
namespace {

TEST_F(PeltroTest, ManyClientsAtOnceWithEveryKindOfAnswer)
{
    SetDword(L"ISAPIQueueSize", 4);
    SetDword(L"ISAPIThreadsPool", 3);
    peltro::Options options;
    options.repeatPeriodMs = 1;
    options.ticks = [this] { return m_now.fetch_add(250); };
    Started(options);

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<std::uint64_t, Bytes>> postponed;
    std::map<std::uint64_t, Bytes> needTime; // the client's body by request
    bool stop = false;
    std::thread completer([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return stop || !postponed.empty(); });
            if (postponed.empty())
                return;
            auto [key, body] = std::move(postponed.front());
            postponed.pop_front();
            guard.unlock();
            m_transport->Complete(key, body.data(), static_cast<DWORD>(body.size()));
            guard.lock();
        }
    });
    m_sink.SetScript([&](ScriptedSink::Call const& call, std::size_t, Bytes& answer) -> DWORD {
        std::lock_guard<std::mutex> guard(lock);
        if (needTime.count(call.key) != 0) {
            // The re-send: the first NEEDTIME answer, turned into ISREADY.
            EXPECT_EQ(call.packet.at(peltro::kPacketTypeOffset), peltro::kPacketIsReady);
            answer = needTime.at(call.key);
            needTime.erase(call.key);
            return ZEMP_NET_ANSWERED;
        }
        switch (call.packet.at(0)) {
        case 'P':
            postponed.emplace_back(call.key, call.packet);
            changed.notify_all();
            return ZEMP_NET_POSTPONED;
        case 'N':
            needTime[call.key] = call.packet;
            answer = MakePacket(peltro::kPacketNeedTime, "wait");
            return ZEMP_NET_ANSWERED;
        default:
            answer = call.packet;
            return ZEMP_NET_ANSWERED;
        }
    });
    EXPECT_EQ(Shell("/usr/bin/python3 " PELTRO_CLIENT " threads " + Port() + " 6 9"), "54\n");
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    changed.notify_all();
    completer.join();
    EXPECT_EQ(m_extension->OpenRequests(), 0u);
    // 18 of each kind; each NEEDTIME request was sent twice.
    EXPECT_EQ(m_sink.CallCount(), 72u);
}

} // namespace
} // namespace peltro_tests
