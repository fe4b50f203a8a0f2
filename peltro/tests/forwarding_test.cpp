// Requests through the real front, the extension and the real gate to the
// scripted server, and the answers back as the clients see them.

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "peltro_fixture.h"

namespace peltro_tests {
namespace {

// The reply head the front writes around the extension's header text.
std::string ExpectedReply(std::string const& type, std::string const& body)
{
    return "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-type: " + type + "\r\nPragma: no-cache\r\nExpires: 0\r\nCache-Control: no-cache\r\n\r\n" +
           body;
}

// The reply with its Date value replaced by "DATE".
std::string WithoutDate(std::string const& reply)
{
    static std::regex const date("\r\nDate: [A-Z][a-z][a-z], \\d\\d [A-Z][a-z][a-z] \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    return std::regex_replace(reply, date, "\r\nDate: DATE\r\n", std::regex_constants::format_first_only);
}

DWORD Echo(ScriptedSink::Call const& call, std::size_t, Bytes& answer)
{
    answer = call.packet;
    return ZEMP_NET_ANSWERED;
}

TEST_F(PeltroTest, AnswerReturnsWithTheExactHeaderText)
{
    Started();
    m_sink.SetScript(&Echo);
    struct Case {
        char const* contentType; // "-": none sent
        std::size_t size;
        char const* answeredType;
    };
    Case const cases[] = {
        {"-", 10, "text/plain"},
        {"application/octet-stream", 10, "application/octet-stream"},
        {"application/x-zemp", 0, "application/x-zemp"},
        {"-", 70000, "text/plain"},
    };
    std::size_t calls = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + " " + std::to_string(c.size));
        std::string body(c.size, 'x');
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>('a' + i % 26);
        std::string const reply = Post(ToBytes(body), c.contentType);
        EXPECT_EQ(WithoutDate(reply), ExpectedReply(c.answeredType, body));
        ASSERT_EQ(m_sink.CallCount(), ++calls);
        auto const call = m_sink.Calls().back();
        EXPECT_EQ(call.packet, ToBytes(body));
        // The gate saw the HTTP caller's token, made by the front.
        EXPECT_EQ(call.user, kCallerSid);
    }
    // Every request was completed once and is no longer open.
    EXPECT_EQ(m_extension->OpenRequests(), 0u);
    for (auto const& r : Recorder::Get().RecordsOnceEnded(static_cast<int>(calls))) {
        EXPECT_EQ(r.dones, 1);
        EXPECT_EQ(r.headers.size(), 1u);
    }
}

TEST_F(PeltroTest, CurlSeesTheHeaderText)
{
    Started();
    m_sink.SetScript(&Echo);
    fs::path const body = s_dir / "curl-body";
    std::ofstream(body, std::ios::binary) << "frame";
    std::string const out = Shell("curl -k --http1.1 -s -D " + (s_dir / "curl-head").string() +
                                  " -H 'Content-Type: application/octet-stream' --data-binary @" + body.string() +
                                  " https://127.0.0.1:" + Port() + "/Peltro/Peltro.dll");
    EXPECT_EQ(out, "frame");
    EXPECT_EQ(WithoutDate(Slurp(s_dir / "curl-head")),
              "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-type: application/octet-stream\r\n"
              "Pragma: no-cache\r\nExpires: 0\r\nCache-Control: no-cache\r\n\r\n");
}

TEST_F(PeltroTest, GateErrorsBecomeCustomErrors)
{
    Started(peltro::Options{.waitErrorPauseMs = 0});
    std::mutex lock;
    std::vector<std::thread> failers;
    m_sink.SetScript([&](ScriptedSink::Call const& call, std::size_t, Bytes&) -> DWORD {
        switch (call.packet.at(0)) {
        case 'X': return 1235;
        case 'F': return 0x80004005u;
        default: {
            // Postponed, then failed from another thread.
            std::uint64_t const key = call.key;
            std::lock_guard<std::mutex> guard(lock);
            failers.emplace_back([this, key] { m_transport->Fail(key, 0x80070005u); });
            return ZEMP_NET_POSTPONED;
        }
        }
    });
    struct Case {
        char first;
        char const* status;
        USHORT subError;
    };
    for (Case const& c : {Case{'X', "500 Server abort request", 1235}, Case{'F', "500 Server Error", 0x4005},
                          Case{'W', "500 Server Error", 5}}) {
        SCOPED_TRACE(c.first);
        Recorder::Get().Clear();
        std::string const reply = Post(Bytes{static_cast<BYTE>(c.first), 1, 2});
        EXPECT_EQ(StatusLine(reply), std::string("HTTP/1.1 ") + c.status);
        auto const records = Recorder::Get().RecordsOnceEnded(1);
        ASSERT_EQ(records.size(), 1u);
        ASSERT_EQ(records[0].errors.size(), 1u);
        EXPECT_EQ(records[0].errors[0].first, c.status);
        EXPECT_EQ(records[0].errors[0].second, c.subError);
        EXPECT_EQ(records[0].dones, 1);
        EXPECT_TRUE(records[0].headers.empty());
    }
    std::lock_guard<std::mutex> guard(lock);
    for (auto& t : failers)
        t.join();
    EXPECT_EQ(m_extension->OpenRequests(), 0u);
}

TEST_F(PeltroTest, PostponedAnswersArriveThroughTheLongPollUnchanged)
{
    Started();
    std::mutex lock;
    std::vector<std::thread> completers;
    Bytes const needTime = MakePacket(peltro::kPacketNeedTime, "kept as it is");
    m_sink.SetScript([&](ScriptedSink::Call const& call, std::size_t, Bytes&) -> DWORD {
        std::lock_guard<std::mutex> guard(lock);
        std::uint64_t const key = call.key;
        Bytes const answer = call.packet.at(0) == 'N' ? needTime : call.packet;
        completers.emplace_back([this, key, answer] { m_transport->Complete(key, answer.data(), static_cast<DWORD>(answer.size())); });
        return ZEMP_NET_POSTPONED;
    });
    std::string const reply = Post(ToBytes("Pending body"), "application/octet-stream");
    EXPECT_EQ(WithoutDate(reply), ExpectedReply("application/octet-stream", "Pending body"));
    // A NEEDTIME answer that comes through the long poll is the client's.
    std::string const second = Post(ToBytes("N"));
    std::string const body(needTime.begin(), needTime.end());
    EXPECT_EQ(WithoutDate(second), ExpectedReply("text/plain", body));
    EXPECT_EQ(m_sink.CallCount(), 2u);
    std::lock_guard<std::mutex> guard(lock);
    for (auto& t : completers)
        t.join();
    EXPECT_EQ(m_extension->OpenRequests(), 0u);
}

TEST_F(PeltroTest, NeedTimeIsResentOnTheSchedule)
{
    peltro::CExtension& extension = Started();
    Bytes const request = MakePacket(1, "the client's request");
    Bytes const needTime = MakePacket(peltro::kPacketNeedTime, "not yet", 0x11);
    Bytes const response = MakePacket(3, "the answer at last", 0x22);
    // The script keeps copies: the client's reply reaches the test through
    // another process, which the thread checker cannot follow.
    m_sink.SetScript([needTime, response](ScriptedSink::Call const&, std::size_t index, Bytes& answer) -> DWORD {
        answer = index < 3 ? needTime : response;
        if (index == 2)
            answer.push_back('!'); // a later NEEDTIME with another body
        return ZEMP_NET_ANSWERED;
    });
    auto client = std::async(std::launch::async, [&] { return Post(request, "application/x-zemp"); });
    ASSERT_TRUE(m_sink.WaitCalls(1));
    auto queue = extension.Queue();
    ASSERT_TRUE(WaitUntil([&] { return queue->WaitingCount() == 1; }));
    ULONGLONG const start = m_now;

    Bytes isReady = needTime;
    isReady[peltro::kPacketTypeOffset] = peltro::kPacketIsReady;
    std::size_t calls = 1;
    for (ULONGLONG delay : {1000ull, 3000ull, 7000ull}) {
        SCOPED_TRACE(delay);
        m_now = start + delay - 1;
        queue->Pass();
        EXPECT_EQ(m_sink.CallCount(), calls);
        m_now = start + delay;
        queue->Pass();
        ASSERT_TRUE(m_sink.WaitCalls(++calls));
        // The first NEEDTIME answer, turned into ISREADY, byte for byte.
        EXPECT_EQ(m_sink.Calls().back().packet, isReady);
        if (calls < 4) {
            ASSERT_TRUE(WaitUntil([&] { return queue->WaitingCount() == 1; }));
        }
    }
    std::string const reply = client.get();
    EXPECT_EQ(WithoutDate(reply), ExpectedReply("application/x-zemp", std::string(response.begin(), response.end())));
    EXPECT_EQ(queue->WaitingCount(), 0u);
    EXPECT_EQ(queue->SentCount(), 0u);
    EXPECT_EQ(extension.OpenRequests(), 0u);
    auto const records = Recorder::Get().RecordsOnceEnded(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].dones, 1);
}

TEST_F(PeltroTest, AfterTenResendsTheClientGetsTheNeedTime)
{
    // The queue's own thread makes the passes.
    peltro::Options options;
    options.repeatPeriodMs = 1;
    // A clock that moves 100 s at every look.
    options.ticks = [this] { return m_now.fetch_add(100000); };
    peltro::CExtension& extension = Started(options);
    m_sink.SetScript([](ScriptedSink::Call const&, std::size_t index, Bytes& answer) -> DWORD {
        answer = MakePacket(peltro::kPacketNeedTime, "need time " + std::to_string(index));
        return ZEMP_NET_ANSWERED;
    });
    std::string const reply = Post(MakePacket(1, "ask"));
    Bytes const last = MakePacket(peltro::kPacketNeedTime, "need time 10");
    EXPECT_EQ(WithoutDate(reply), ExpectedReply("text/plain", std::string(last.begin(), last.end())));
    EXPECT_EQ(m_sink.CallCount(), 11u);
    EXPECT_EQ(extension.OpenRequests(), 0u);
}

TEST_F(PeltroTest, AShortAnswerIsNeverAPacket)
{
    Started();
    Bytes answer73 = MakePacket(peltro::kPacketNeedTime, "");
    answer73.pop_back();
    m_sink.SetScript([answer73](ScriptedSink::Call const&, std::size_t, Bytes& answer) -> DWORD {
        answer = answer73;
        return ZEMP_NET_ANSWERED;
    });
    std::string const reply = Post(ToBytes("q"));
    EXPECT_EQ(WithoutDate(reply), ExpectedReply("text/plain", std::string(answer73.begin(), answer73.end())));
    EXPECT_EQ(m_sink.CallCount(), 1u);
}

TEST_F(PeltroTest, AClientThatDropsMidBodyReachesNoGate)
{
    Started();
    m_sink.SetScript(&Echo);
    EXPECT_EQ(Shell("/usr/bin/python3 " PELTRO_CLIENT " drop " + Port()), "dropped\n");
    EXPECT_EQ(WithoutDate(Post(ToBytes("after"))), ExpectedReply("text/plain", "after"));
    EXPECT_EQ(m_sink.CallCount(), 1u);
}

} // namespace
} // namespace peltro_tests

namespace peltro_tests {
namespace {

// The Latch of the lifecycle tests, for the faults of the re-send path.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    void Wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
};

TEST_F(PeltroTest, AResendThatCannotBeQueuedIsAnsweredServerError)
{
    SetDword(L"ISAPIThreadsPool", 1);
    peltro::Options options;
    options.poolQueueLimit = 1;
    peltro::CExtension& extension = Started(options);
    Gate gate;
    m_sink.SetScript([&gate](ScriptedSink::Call const& call, std::size_t, Bytes& answer) -> DWORD {
        if (call.packet.at(0) == 'N') {
            answer = MakePacket(peltro::kPacketNeedTime, "");
            return ZEMP_NET_ANSWERED;
        }
        if (call.packet.at(0) == 'B')
            gate.Wait();
        answer = call.packet;
        return ZEMP_NET_ANSWERED;
    });
    auto needTime = std::async(std::launch::async, [&] { return Post(ToBytes("N")); });
    ASSERT_TRUE(m_sink.WaitCalls(1));
    auto queue = extension.Queue();
    ASSERT_TRUE(WaitUntil([&] { return queue->WaitingCount() == 1; }));
    // The one pool thread is held and one job waits: the pool is full.
    auto held = std::async(std::launch::async, [&] { return Post(ToBytes("B")); });
    ASSERT_TRUE(m_sink.WaitCalls(2));
    auto queued = std::async(std::launch::async, [&] { return Post(ToBytes("C")); });
    ASSERT_TRUE(WaitUntil([&] { return Recorder::Get().pendingReturns.load() == 3; }));
    m_now += 1000;
    queue->Pass();
    EXPECT_EQ(StatusLine(needTime.get()), "HTTP/1.1 500 Server Error");
    gate.Open();
    EXPECT_EQ(StatusLine(held.get()), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLine(queued.get()), "HTTP/1.1 200 OK");
    EXPECT_EQ(queue->WaitingCount() + queue->SentCount(), 0u);
    EXPECT_EQ(extension.OpenRequests(), 0u);
    int errors = 0;
    for (auto const& r : Recorder::Get().RecordsOnceEnded(3)) {
        EXPECT_EQ(r.dones, 1);
        for (auto const& e : r.errors) {
            EXPECT_EQ(e, std::make_pair(std::string("500 Server Error"), USHORT(0x4005)));
            ++errors;
        }
    }
    EXPECT_EQ(errors, 1);
}

TEST_F(PeltroTest, AResendTheGatePostponesLeavesNoPacketBehind)
{
    peltro::CExtension& extension = Started();
    std::mutex lock;
    std::vector<std::thread> completers;
    m_sink.SetScript([&](ScriptedSink::Call const& call, std::size_t index, Bytes& answer) -> DWORD {
        if (index == 0) {
            answer = MakePacket(peltro::kPacketNeedTime, "");
            return ZEMP_NET_ANSWERED;
        }
        std::lock_guard<std::mutex> guard(lock);
        std::uint64_t const key = call.key;
        completers.emplace_back([this, key] { m_transport->Complete(key, reinterpret_cast<BYTE const*>("final"), 5); });
        return ZEMP_NET_POSTPONED;
    });
    auto client = std::async(std::launch::async, [&] { return Post(ToBytes("N")); });
    ASSERT_TRUE(m_sink.WaitCalls(1));
    auto queue = extension.Queue();
    ASSERT_TRUE(WaitUntil([&] { return queue->WaitingCount() == 1; }));
    m_now += 1000;
    queue->Pass();
    std::string const reply = client.get();
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.substr(reply.size() - 5), "final");
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& t : completers)
            t.join();
    }
    // The job that got "postponed" forgets the packet too; a later request on
    // the same block would otherwise be sent it.
    ASSERT_TRUE(WaitUntil([&] { return queue->SentCount() == 0; }));
    EXPECT_EQ(extension.OpenRequests(), 0u);
}

TEST_F(PeltroTest, ACallerWithoutATokenReachesNoGate)
{
    m_callerTokens = false;
    Started();
    m_sink.SetScript(&Echo);
    std::string const reply = Post(ToBytes("A"));
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 500 Server Error");
    EXPECT_EQ(m_sink.CallCount(), 0u);
    auto const records = Recorder::Get().RecordsOnceEnded(1);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].errors.size(), 1u);
    EXPECT_EQ(records[0].dones, 1);
    EXPECT_EQ(m_extension->OpenRequests(), 0u);
}

} // namespace
} // namespace peltro_tests
