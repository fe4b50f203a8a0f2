// Many clients polling, asking and answering the packet server at once,
// while the KWB side replies from its own threads, the server pushes events
// and the timers run: every answer reaches its own caller, every server
// request ends exactly once. Meant to run under ThreadSanitizer too.

#include <atomic>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "quornel/zemp_multi_task.h"
#include "zemp_server_fixture.h"

using namespace zemp_server_test;

namespace {

// Answers requests from a queue on its own threads; odd bodies are answered
// during OnRequest already.
class CQueueSink final : public IZempServerSink {
public:
    void OnRequest(qe::CGuid const&, CZempCaller, std::uint16_t commandId, Bytes body,
                   SmartPtr<IZempReply> reply) override
    {
        Bytes answer = ToBytes("re:");
        answer.insert(answer.end(), body.begin(), body.end());
        if (!body.empty() && (body.back() & 1)) {
            reply->Reply(std::move(answer), commandId);
            return;
        }
        {
            std::lock_guard lock(m_lock);
            m_queue.push_back({std::move(answer), commandId, reply});
        }
        m_changed.notify_one();
    }
    void OnSessionLost(qe::CGuid const&) override { ++lost; }
    void OnSessionEnded(qe::CGuid const&) override { ++ended; }

    void Serve()
    {
        for (;;) {
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            Item item = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            item.reply->Reply(std::move(item.answer), item.command);
        }
    }
    void Stop()
    {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
    }

    std::atomic<int> lost{0};
    std::atomic<int> ended{0};

private:
    struct Item {
        Bytes answer;
        std::uint16_t command;
        SmartPtr<IZempReply> reply;
    };
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Item> m_queue;
    bool m_stop = false;
};

// The client's replies to the events of one poll answer.
Bytes ReplyToEvents(Bytes const& answer, GUID const& session)
{
    Head const h = HeaderOf(answer);
    if (h.m_wType == ZEMP_PACKET_EVENT)
        return ClientPacket(ZEMP_PACKET_REQUEST, 15, session, h.m_guidTaskId, "ok:" + Text(BodyOf(answer)));
    quornel_test::CTestStreamFactory factory;
    SmartPtr<IZempMultiTask> in(new CZempMultiTask(&factory, ZEMP_VERSION));
    in->AppendFrame(SmartPtr<IZempFrame>(new CZempFrame(answer, ZEMP_VERSION)));
    SmartPtr<IZempMultiTask> out(new CZempMultiTask(&factory, ZEMP_VERSION));
    out->SetType(ZEMP_PACKET_MULTIREQUEST);
    out->SetCommandId(15);
    out->SetTaskId(h.m_guidTaskId);
    std::size_t n = 0;
    for (SmartPtr<IZempTask> part; (part = in->PopTask()); ++n) {
        SmartPtr<IZempStream> body(new quornel_test::CTestZempStream("ok:" + factory.m_streams[n]->m_content, false));
        SmartPtr<IZempTask> t(new CZempTask(body, ZEMP_VERSION));
        t->SetType(ZEMP_PACKET_REQUEST);
        t->SetCommandId(15);
        t->SetDataType(5);
        t->SetSessionId(session);
        t->SetTaskId(part->GetTaskId());
        out->PushTask(t);
    }
    return out->CreateNextFrame()->GetBuffer();
}

} // namespace

TEST(ZempServerConcurrency, ManySessionsPollAskAndAnswerAtOnce)
{
    constexpr int kClients = 8;
    constexpr int kRounds = 20;
    constexpr int kEvents = 150;
    std::atomic<int> eventsAccepted{0}, eventsEnded{0}, eventsAnswered{0};
    std::atomic<int> wrong{0};

    ZempNetSettings settings = TestSettings();
    settings.PollHoldMs = 20000;
    settings.LostSessionMs = 0xFFFFFFFFu;
    CQueueSink sink;
    ServerFixture f(settings); // its echoing sink opens the sessions
    std::vector<GUID> sessions;
    for (int i = 0; i < kClients; ++i)
        sessions.push_back(f.Open());
    f.server.SetSink(&sink);

    std::vector<std::thread> servers;
    for (int i = 0; i < 2; ++i)
        servers.emplace_back([&] { sink.Serve(); });
    std::atomic<bool> stop{false};
    std::thread timer([&] {
        while (!stop) {
            f.now += 1000;
            f.server.RunTimers();
            std::this_thread::yield();
        }
    });
    std::thread pusher([&] {
        for (int i = 0; i < kEvents; ++i) {
            std::string const text = "event-" + std::to_string(i);
            DWORD const rc = f.server.QueueEvent(sessions[i % kClients], ToBytes(text), [&, text](DWORD e, Bytes b) {
                ++eventsEnded;
                if (e == 0 && Text(b) != "ok:" + text)
                    ++wrong;
                if (e == 0)
                    ++eventsAnswered;
            });
            if (rc == 0)
                ++eventsAccepted;
        }
    });

    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            GUID const session = sessions[c];
            for (int round = 0; round < kRounds; ++round) {
                // A request, waited for past NEEDTIME with ISREADY.
                std::string const body = "c" + std::to_string(c) + "-" + std::to_string(round);
                GUID const task = qe::CGuid().GetGuid();
                Bytes answer;
                std::uint64_t key = 0;
                DWORD rc = f.Post(ClientPacket(ZEMP_PACKET_REQUEST, 15, session, task, body), answer, nullptr, &key);
                for (;;) {
                    if (rc == ZEMP_NET_POSTPONED) {
                        f.transport.Wait(key, rc, answer);
                        if (rc != 0)
                            break;
                    }
                    if (rc != 0 || HeaderOf(answer).m_wType != ZEMP_PACKET_NEEDTIME)
                        break;
                    rc = f.Post(ClientPacket(ZEMP_PACKET_ISREADY, 15, session, task), answer, nullptr, &key);
                }
                if (rc != 0 || !SameGuid(HeaderOf(answer).m_guidTaskId, task) || Text(BodyOf(answer)) != "re:" + body)
                    ++wrong;
                // A poll; whatever events it brings are answered.
                rc = f.Post(ClientPacket(ZEMP_PACKET_REQUEST, 0, session, qe::CGuid()), answer);
                if (rc == ZEMP_NET_ANSWERED) {
                    Head const h = HeaderOf(answer);
                    if (h.m_wType == ZEMP_PACKET_EVENT || h.m_wType == ZEMP_PACKET_MULTIEVENT) {
                        Bytes reply;
                        if (f.Post(ReplyToEvents(answer, session), reply) != ZEMP_NET_ANSWERED)
                            ++wrong;
                    } else {
                        ++wrong;
                    }
                } else if (rc != ZEMP_NET_POSTPONED) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : clients)
        t.join();
    pusher.join();
    stop = true;
    timer.join();
    sink.Stop();
    for (auto& t : servers)
        t.join();
    f.server.Dispose();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(eventsAccepted.load(), kEvents);
    // Every server request ended once: answered by its client or failed at the end.
    EXPECT_EQ(eventsEnded.load(), eventsAccepted.load());
    EXPECT_GT(eventsAnswered.load(), 0);
    EXPECT_EQ(sink.ended.load(), kClients);
    EXPECT_EQ(sink.lost.load(), 0);
}
