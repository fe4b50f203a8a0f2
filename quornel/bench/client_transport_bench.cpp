// The client transport against libcurl's multi interface, both posting ZEMP
// frames over TLS 1.2 keep-alive connections to the same in-process answer
// server on loopback, in the same run:
//   send:   CHttpClientTransport::Send of prepared frames, each answer taken
//           at the receiver's OnFrameReceived; the next frame of a message
//           goes once the answer to the one before came;
//   push:   CZempClientTransport::Push of each message body as a task, which
//           the transport cuts into frames and follows through the server's
//           FRAMERESPONSE answers; the end is the owner's ProcessReceiveTask
//           with the joined answer;
//   anchor: the curl multi client posting the same wire images with the same
//           concurrency.
// Round trips go one after another as the anchor's loop sends them: the
// thread that takes an answer sends the next frame (the receiver's
// OnFrameReceived, the owner's ProcessReceiveTask). The "-wait" levels send
// each next frame from a thread of the caller's own that waits for the
// answer instead, which adds that thread's wake-up to every round trip.
// Workloads: 274-byte frames one at a time (latency p50/p99), 100 single-frame
// 1 MiB tasks in flight at once, one 64 MiB message of 64 frames one after
// another. Each figure is the median of 5 runs (Google Benchmark repetitions,
// interleaved at random across the benchmarks); the ratio ours / anchor of
// the throughput is the figure to watch (goal: at least 0.85 at the send
// level, 0.75 at the push level, 0.7 and 0.6 at their "-wait" levels). Beside it: the TLS handshakes the server
// counted per run and while each client first made its connections (idle
// requests are shared by the whole process, so a level warmed after another
// may find its connections made), the most requests the server had in
// progress at once (the concurrency each client reached), and per frame the
// context switches and the processor time of the whole process, split into
// the client's (everything but the answer server's thread) and the server's,
// which say where the time goes. Last, the processor time of every thread but
// the measuring one over an idle second, with both transports open, their
// connections kept and a long poll held by the server.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "curl_multi_client.h"
#include "platform/scoped_machine_root.h"
#include "platform/winhttp_connect_map.h"
#include "quornel/http_client_transport.h"
#include "quornel/winhttp_request_factory.h"
#include "quornel/zemp_client_transport.h"
#include "quornel/zemp_frame.h"
#include "zemp_answer_server.h"

namespace {

using namespace zemclienttransport;
using zemp_bench::CurlMultiClient;
using zemp_bench::FrameSequence;
using zemp_bench::ZempAnswerServer;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;
constexpr std::size_t kRoundTrips = 1000;
constexpr std::size_t kSmallBody = 200; // 274 bytes with the header
constexpr std::uint32_t kAnswerBody = 200;
constexpr std::size_t kTasksInFlight = 100;
constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kMessageFrames = 64;

GUID Guid(std::uint32_t a, std::uint16_t b)
{
    return GUID{a, b, 0x5A5A, {1, 2, 3, 4, 5, 6, 7, 8}};
}

// The wire image of one REQUEST frame of a framework message.
std::vector<std::uint8_t> Wire(GUID const& session, GUID const& task, std::uint64_t fullSize, std::uint64_t offset,
                               std::uint32_t frameSize)
{
    std::vector<std::uint8_t> out(ZEMP_HEADER_SIZE + frameSize);
    ZempHeader h{};
    std::memcpy(h.m_Magic, "ZEMP", 4);
    h.m_Version = ZEMP_VERSION;
    h.m_wSize = ZEMP_HEADER_SIZE;
    h.m_ftLabel = FILETIME{0x5C3A0000u, 0x01DA4F00u};
    h.m_guidSessionId = session;
    h.m_guidTaskId = task;
    h.m_wType = ZEMP_PACKET_REQUEST;
    h.m_wCommandId = ZEMP_COMMAND_MESSAGE;
    h.m_wDataType = ZEMP_DATA_MESSAGE;
    h.m_qwBodyFullSize = fullSize;
    h.m_dwBodyFrameSize = frameSize;
    h.m_qwFrameOffset = offset;
    std::memcpy(out.data(), &h, sizeof h);
    for (std::size_t i = ZEMP_HEADER_SIZE; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return out;
}

// The tasks of a workload as wire images for the anchor and as frames for
// the transport, made once, before anything is timed.
struct Workload {
    std::vector<std::vector<std::vector<std::uint8_t>>> wires; // per task, per frame
    std::vector<std::vector<SmartPtr<IZempFrame>>> frames;
    std::vector<std::vector<std::uint8_t>> bodies; // per task: the message body the frames carry
    std::uint64_t bytes = 0; // request bytes of one pass
    std::uint64_t frameCount = 0; // frames of one pass
    std::size_t passes = 1;   // one task at a time this often, else all at once

    void Add(std::vector<std::vector<std::uint8_t>> task)
    {
        std::vector<SmartPtr<IZempFrame>> made;
        std::vector<std::uint8_t> body;
        for (auto const& wire : task) {
            bytes += wire.size();
            ++frameCount;
            made.push_back(SmartPtr<IZempFrame>(new CZempFrame(wire, ZEMP_VERSION)));
            body.insert(body.end(), wire.begin() + ZEMP_HEADER_SIZE, wire.end());
        }
        bodies.push_back(std::move(body));
        frames.push_back(std::move(made));
        wires.push_back(std::move(task));
    }
};

GUID const kSession = Guid(0x5E55104E, 1);

Workload RoundTrips()
{
    Workload w;
    w.Add({Wire(kSession, Guid(1, 1), kSmallBody, 0, kSmallBody)});
    w.bytes *= kRoundTrips;
    w.frameCount *= kRoundTrips;
    w.passes = kRoundTrips;
    return w;
}

Workload TasksInFlight()
{
    Workload w;
    for (std::size_t i = 0; i < kTasksInFlight; ++i)
        w.Add({Wire(kSession, Guid(2, static_cast<std::uint16_t>(i)), kMiB, 0, kMiB)});
    return w;
}

Workload LargeMessage()
{
    Workload w;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t i = 0; i < kMessageFrames; ++i)
        frames.push_back(Wire(kSession, Guid(3, 1), kMessageFrames * kMiB, i * kMiB, kMiB));
    w.Add(std::move(frames));
    return w;
}

// The answer a frame asks for: its task, FRAMERESPONSE before the last frame,
// RESPONSE to the last.
void CheckAnswer(SmartPtr<IZempFrame> const& sent, SmartPtr<IZempFrame> const& answer, bool last)
{
    GUID const a = answer->GetTaskId();
    GUID const b = sent->GetTaskId();
    if (std::memcmp(&a, &b, sizeof a) != 0 ||
        answer->GetType() != (last ? ZEMP_PACKET_RESPONSE : ZEMP_PACKET_FRAMERESPONSE) ||
        answer->GetBodySize() != answer->GetBodyFrameSize())
        throw std::runtime_error("send: an answer that does not fit its frame");
}

// The send level: frames to CHttpClientTransport::Send, answers from
// OnFrameReceived. The receiver only queues (it runs on an HTTP session
// thread); the driving thread sends the next frames.
class SendLevel final : public IZempReceiver {
public:
    SendLevel()
        : m_factory(new WinHttpRequestFactory),
          m_transport(new CHttpClientTransport(m_factory, L"Velix-Agent", L"server",
                                               velix::network::Logon(L"agent", {}, L""), L"/Peltro/Peltro.dll",
                                               L"POST", nullptr, true, SmartPtr<qe::ITraceService>()))
    {
        m_transport->Open(this);
    }
    ~SendLevel() { m_transport->Close(); }
    SendLevel(SendLevel const&) = delete;
    SendLevel& operator=(SendLevel const&) = delete;

    // All tasks at once; each task's end time into ended.
    void Run(std::vector<std::vector<SmartPtr<IZempFrame>>> const& tasks, std::vector<Clock::time_point>& ended)
    {
        std::map<std::string, std::size_t> byTask;
        std::vector<std::size_t> next(tasks.size(), 0);
        ended.assign(tasks.size(), {});
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            GUID const id = tasks[i][0]->GetTaskId();
            byTask[std::string(reinterpret_cast<char const*>(&id), sizeof id)] = i;
        }
        for (auto const& task : tasks)
            m_transport->Send(task[0], {}, m_timeouts, 443);
        std::size_t open = tasks.size();
        std::deque<SmartPtr<IZempFrame>> answers;
        while (open > 0) {
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_answers.empty() || m_failures != 0; });
                if (m_failures != 0)
                    throw std::runtime_error("send: a frame failed with " + std::to_string(m_lastError));
                answers.swap(m_answers);
            }
            for (auto const& answer : answers) {
                GUID const id = answer->GetTaskId();
                auto const it = byTask.find(std::string(reinterpret_cast<char const*>(&id), sizeof id));
                if (it == byTask.end())
                    throw std::runtime_error("send: an answer to no task");
                std::size_t const i = it->second;
                auto const& frames = tasks[i];
                CheckAnswer(frames[next[i]], answer, next[i] + 1 == frames.size());
                if (++next[i] < frames.size()) {
                    m_transport->Send(frames[next[i]], {}, m_timeouts, 443);
                } else {
                    ended[i] = Clock::now();
                    --open;
                }
            }
            answers.clear();
        }
    }

    // count round trips of one frame, each next one sent from the answer's
    // callback; stamps: the start and each answer's time.
    void Chain(SmartPtr<IZempFrame> const& frame, std::size_t count, std::vector<Clock::time_point>& stamps)
    {
        {
            std::lock_guard lock(m_mutex);
            m_chainFrame = frame;
            m_chainLeft = count;
            m_stamps.clear();
            m_stamps.reserve(count + 1);
            m_stamps.push_back(Clock::now());
        }
        m_transport->Send(frame, {}, m_timeouts, 443);
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_chainLeft == 0 || m_failures != 0; });
        m_chainFrame = SmartPtr<IZempFrame>();
        if (m_failures != 0)
            throw std::runtime_error("send: a frame failed with " + std::to_string(m_lastError));
        stamps.swap(m_stamps);
    }

    // The waiting thread is woken once the lock is let go: woken under it,
    // it would only block on the lock at once, a second switch per answer.
    void OnFrameReceiveError(SmartPtr<IZempFrame> const&, std::uint32_t error) override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_failures;
            m_lastError = error;
        }
        m_wake.notify_one();
    }
    void OnFrameReceived(SmartPtr<IZempFrame> const& frame) override
    {
        SmartPtr<IZempFrame> next;
        {
            std::unique_lock lock(m_mutex);
            if (m_chainLeft == 0) {
                m_answers.push_back(frame);
                lock.unlock();
                m_wake.notify_one();
                return;
            }
            m_stamps.push_back(Clock::now());
            try {
                CheckAnswer(m_chainFrame, frame, true);
            } catch (std::exception const&) {
                ++m_failures;
                lock.unlock();
                m_wake.notify_one();
                return;
            }
            if (--m_chainLeft == 0) {
                lock.unlock();
                m_wake.notify_one();
                return;
            }
            next = m_chainFrame;
        }
        m_transport->Send(next, {}, m_timeouts, 443);
    }
    void OnSessionStrictClose(GUID const&) override {}

private:
    SmartPtr<IWinHttpRequestFactory> m_factory;
    SmartPtr<CHttpClientTransport> m_transport;
    ClientTimeouts m_timeouts;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<SmartPtr<IZempFrame>> m_answers;
    int m_failures = 0;
    std::uint32_t m_lastError = 0;
    SmartPtr<IZempFrame> m_chainFrame;
    std::size_t m_chainLeft = 0;
    std::vector<Clock::time_point> m_stamps;
};

// A message body to send: reads the workload's bytes in place.
class BodyStream final : public IZempStream {
public:
    explicit BodyStream(std::vector<std::uint8_t> const& bytes) : m_bytes(bytes) {}
    std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override
    {
        std::size_t const n = std::min<std::size_t>(count, m_bytes.size() - m_pos);
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t Write(std::uint8_t const*, std::uint32_t) override { return 0; }
    std::uint64_t GetSize() override { return m_bytes.size(); }
    std::uint64_t GetPos() override { return m_pos; }
    void SetPos(std::uint64_t position) override { m_pos = std::min<std::size_t>(position, m_bytes.size()); }
    bool IsWriteable() override { return false; }
    bool IsValid() override { return true; }
    std::uint8_t* GetBuffer() override { return const_cast<std::uint8_t*>(m_bytes.data()); }
    void Dispose() override {}

private:
    std::vector<std::uint8_t> const& m_bytes;
    std::size_t m_pos = 0;
};

// An answer joined from its frames.
class AnswerStream final : public IZempStream {
public:
    std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override
    {
        std::size_t const n = std::min<std::size_t>(count, m_bytes.size() - m_pos);
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t Write(std::uint8_t const* buffer, std::uint32_t count) override
    {
        m_bytes.insert(m_bytes.end(), buffer, buffer + count);
        m_pos = m_bytes.size();
        return count;
    }
    std::uint64_t GetSize() override { return m_bytes.size(); }
    std::uint64_t GetPos() override { return m_pos; }
    void SetPos(std::uint64_t position) override { m_pos = std::min<std::size_t>(position, m_bytes.size()); }
    bool IsWriteable() override { return true; }
    bool IsValid() override { return true; }
    std::uint8_t* GetBuffer() override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    void Dispose() override {}

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
};

// The push level: message bodies to CZempClientTransport::Push, answers at
// the owner's ProcessReceiveTask, as the client listener has them.
class PushLevel final : public IZempListener {
public:
    static constexpr std::uint64_t kSendLimit = 100;

    PushLevel()
        : m_transport(new CZempClientTransport(this, SmartPtr<IWinHttpRequestFactory>(new WinHttpRequestFactory),
                                               SmartPtr<qe::ITraceService>(), SmartPtr<qe::ITraceService>(),
                                               kSendLimit))
    {
        ZempTransportSettings settings;
        settings.clientKind = L"Velix-Agent";
        settings.server = L"server";
        settings.logon = velix::network::Logon(L"agent", {}, L"");
        settings.requestPath = L"/Peltro/Peltro.dll";
        m_transport->Open(&settings);
    }
    ~PushLevel() { m_transport->Close(); }
    PushLevel(PushLevel const&) = delete;
    PushLevel& operator=(PushLevel const&) = delete;

    // All bodies pushed at once; each task's end time into ended.
    void Run(std::vector<std::vector<std::uint8_t>> const& bodies, std::vector<Clock::time_point>& ended)
    {
        std::vector<GUID> ids;
        {
            std::lock_guard lock(m_mutex);
            m_ended.clear();
            m_byTask.clear();
            m_failures = 0;
            for (std::size_t i = 0; i < bodies.size(); ++i) {
                GUID const id = Guid(++m_nextTask, 4);
                ids.push_back(id);
                m_byTask[Key(id)] = i;
            }
            m_ended.assign(bodies.size(), {});
            m_open = bodies.size();
        }
        for (std::size_t i = 0; i < bodies.size(); ++i)
            m_transport->Push(kSession, ids[i], SmartPtr<IZempStream>(new BodyStream(bodies[i])),
                              ZEMP_COMMAND_MESSAGE, ZEMP_DATA_MESSAGE);
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_open == 0 || m_failures != 0; });
        if (m_failures != 0)
            throw std::runtime_error("push: a task failed with " + std::to_string(m_lastError));
        ended = m_ended;
    }

    // count round trips of one body, each next task pushed from the owner's
    // ProcessReceiveTask; stamps: the start and each answer's time.
    void Chain(std::vector<std::uint8_t> const& body, std::size_t count, std::vector<Clock::time_point>& stamps)
    {
        GUID id{};
        {
            std::lock_guard lock(m_mutex);
            m_failures = 0;
            m_chainBody = &body;
            m_chainLeft = count;
            m_stamps.clear();
            m_stamps.reserve(count + 1);
            m_stamps.push_back(Clock::now());
            id = m_chainTask = Guid(++m_nextTask, 4);
        }
        m_transport->Push(kSession, id, SmartPtr<IZempStream>(new BodyStream(body)), ZEMP_COMMAND_MESSAGE,
                          ZEMP_DATA_MESSAGE);
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_chainLeft == 0 || m_failures != 0; });
        m_chainBody = nullptr;
        if (m_failures != 0)
            throw std::runtime_error("push: a task failed with " + std::to_string(m_lastError));
        stamps.swap(m_stamps);
    }

    // A long poll of its own session, held by the server.
    void StartPolling(GUID const& session)
    {
        m_transport->SetSessionOptions(session, ClientTimeouts{}, {}, 443);
        m_transport->StartPing(session);
    }

    void ProcessReceiveTask(SmartPtr<IZempTask> const& sentTask, SmartPtr<IZempTask> const& receivedTask) override
    {
        if (PushedNext(sentTask, receivedTask))
            return;
        std::lock_guard lock(m_mutex);
        auto const it = m_byTask.find(Key(sentTask->GetTaskId()));
        SmartPtr<IZempStream> const answer = receivedTask->GetStream();
        if (it == m_byTask.end() || receivedTask->GetType() != ZEMP_PACKET_RESPONSE || !answer ||
            answer->GetSize() != kAnswerBody) {
            ++m_failures;
        } else {
            m_ended[it->second] = Clock::now();
            m_byTask.erase(it);
            --m_open;
        }
        m_wake.notify_one();
    }
    void ProcessTaskError(SmartPtr<IZempAbstractPacket> const&, std::uint32_t error) override
    {
        std::lock_guard lock(m_mutex);
        ++m_failures;
        m_lastError = error;
        m_wake.notify_one();
    }
    void OnTaskComplete(qe::CGuid const&) override {}
    SmartPtr<IZempStream> CreateReceiveStream() override { return SmartPtr<IZempStream>(new AnswerStream); }

private:
    static std::string Key(GUID const& id) { return std::string(reinterpret_cast<char const*>(&id), sizeof id); }

    // A chain's answer: the next task goes from here. False: no chain runs.
    bool PushedNext(SmartPtr<IZempTask> const& sentTask, SmartPtr<IZempTask> const& receivedTask)
    {
        GUID next{};
        std::vector<std::uint8_t> const* body = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_chainLeft == 0)
                return false;
            m_stamps.push_back(Clock::now());
            SmartPtr<IZempStream> const answer = receivedTask->GetStream();
            GUID const sent = sentTask->GetTaskId();
            if (std::memcmp(&sent, &m_chainTask, sizeof sent) != 0 || receivedTask->GetType() != ZEMP_PACKET_RESPONSE ||
                !answer || answer->GetSize() != kAnswerBody) {
                ++m_failures;
                m_wake.notify_one();
                return true;
            }
            if (--m_chainLeft == 0) {
                m_wake.notify_one();
                return true;
            }
            next = m_chainTask = Guid(++m_nextTask, 4);
            body = m_chainBody;
        }
        m_transport->Push(kSession, next, SmartPtr<IZempStream>(new BodyStream(*body)), ZEMP_COMMAND_MESSAGE,
                          ZEMP_DATA_MESSAGE);
        return true;
    }

    SmartPtr<CZempClientTransport> m_transport;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<std::string, std::size_t> m_byTask;
    std::vector<Clock::time_point> m_ended;
    std::size_t m_open = 0;
    std::uint32_t m_nextTask = 0;
    int m_failures = 0;
    std::uint32_t m_lastError = 0;
    std::vector<std::uint8_t> const* m_chainBody = nullptr;
    GUID m_chainTask{};
    std::size_t m_chainLeft = 0;
    std::vector<Clock::time_point> m_stamps;
};

// One run's figures.
struct Figures {
    double rate = 0;    // bytes (or round trips) per second
    double p50us = 0;   // round trips only
    double p99us = 0;
    std::uint64_t handshakes = 0;
    double switches = 0; // context switches of the whole process per frame
    double cpuUs = 0;    // processor time of the whole process per frame
    double serverCpuUs = 0; // of that, the answer server's thread
    std::uint64_t peak = 0; // most requests the server had in progress at once
};

struct Everything {
    std::unique_ptr<ZempAnswerServer> server;
    std::unique_ptr<CurlMultiClient> anchor;
    std::unique_ptr<SendLevel> send;
    std::unique_ptr<PushLevel> push;
    std::map<std::string, Workload> workloads;
    std::map<std::string, std::vector<Figures>> runs; // "workload/level"
    std::map<std::string, std::uint64_t> warmHandshakes; // level
};

Everything* g_all = nullptr;

// One pass of a workload at a level; the time each task ended into the vector.
using Pass = std::function<void(Workload const&, std::vector<Clock::time_point>&)>;
// All round trips of a workload, each next one sent by the thread that took
// the answer before; the start and each answer's time into the vector.
using Chain = std::function<void(Workload const&, std::vector<Clock::time_point>&)>;

struct Level {
    Pass pass;
    Chain chain;             // round trips through it, when set
    bool roundTripsOnly = false;
};

std::map<std::string, Level> Levels()
{
    std::map<std::string, Level> levels;
    levels["anchor"].pass = [](Workload const& w, std::vector<Clock::time_point>& ended) {
        std::vector<FrameSequence> sequences(w.wires.size());
        for (std::size_t i = 0; i < sequences.size(); ++i)
            sequences[i].frames = &w.wires[i];
        g_all->anchor->Run(sequences);
        ended.clear();
        for (auto const& s : sequences)
            ended.push_back(s.ended);
    };
    Pass const send = [](Workload const& w, std::vector<Clock::time_point>& ended) { g_all->send->Run(w.frames, ended); };
    Pass const push = [](Workload const& w, std::vector<Clock::time_point>& ended) { g_all->push->Run(w.bodies, ended); };
    levels["send"] = Level{send, [](Workload const& w, std::vector<Clock::time_point>& stamps) {
                               g_all->send->Chain(w.frames[0][0], w.passes, stamps);
                           }};
    levels["push"] = Level{push, [](Workload const& w, std::vector<Clock::time_point>& stamps) {
                               g_all->push->Chain(w.bodies[0], w.passes, stamps);
                           }};
    levels["send-wait"] = Level{send, nullptr, true};
    levels["push-wait"] = Level{push, nullptr, true};
    return levels;
}

std::uint64_t ContextSwitches()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
}

double CpuMicroseconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Processor time (ns) of the answer server's thread: the share of the
// process's time per frame that is not the client's.
std::uint64_t ServerThreadNs()
{
    std::uint64_t total = 0;
    DIR* const dir = ::opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (dirent* const entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string const base = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        if (name != "zemp-answer")
            continue;
        std::uint64_t ns = 0;
        std::ifstream(base + "/schedstat") >> ns;
        total += ns;
    }
    ::closedir(dir);
    return total;
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    std::size_t const at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

void RunWorkload(benchmark::State& state, std::string const& workload, std::string const& level, Level const& how)
{
    Pass const& pass = how.pass;
    Workload const& w = g_all->workloads.at(workload);
    for (auto _ : state) {
        std::uint64_t const handshakes = g_all->server->Handshakes();
        std::uint64_t const switches = ContextSwitches();
        double const cpu = CpuMicroseconds();
        std::uint64_t const serverNs = ServerThreadNs();
        g_all->server->TakePeakRequests();
        std::vector<double> latencies;
        std::vector<Clock::time_point> ended;
        auto const start = Clock::now();
        try {
            if (w.passes > 1 && how.chain) {
                std::vector<Clock::time_point> stamps;
                how.chain(w, stamps);
                for (std::size_t i = 1; i < stamps.size(); ++i)
                    latencies.push_back(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count());
            } else if (w.passes > 1) {
                for (std::size_t i = 0; i < w.passes; ++i) {
                    auto const from = Clock::now();
                    pass(w, ended);
                    latencies.push_back(std::chrono::duration<double, std::micro>(ended[0] - from).count());
                }
            } else {
                pass(w, ended);
            }
        } catch (std::exception const& e) {
            state.SkipWithError(e.what());
            return;
        }
        double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        Figures f;
        f.rate = (w.passes > 1 ? static_cast<double>(w.passes) : static_cast<double>(w.bytes)) / seconds;
        f.handshakes = g_all->server->Handshakes() - handshakes;
        f.peak = g_all->server->TakePeakRequests();
        state.counters["peak_in_flight"] = static_cast<double>(f.peak);
        f.switches = static_cast<double>(ContextSwitches() - switches) / static_cast<double>(w.frameCount);
        state.counters["switches_per_frame"] = f.switches;
        f.cpuUs = (CpuMicroseconds() - cpu) / static_cast<double>(w.frameCount);
        state.counters["cpu_us_per_frame"] = f.cpuUs;
        f.serverCpuUs = static_cast<double>(ServerThreadNs() - serverNs) / 1e3 / static_cast<double>(w.frameCount);
        state.counters["server_cpu_us_per_frame"] = f.serverCpuUs;
        if (!latencies.empty()) {
            f.p50us = Percentile(latencies, 0.50);
            f.p99us = Percentile(latencies, 0.99);
            state.counters["p50_us"] = f.p50us;
            state.counters["p99_us"] = f.p99us;
        }
        state.counters["handshakes"] = static_cast<double>(f.handshakes);
        state.SetBytesProcessed(static_cast<std::int64_t>(w.bytes));
        g_all->runs[workload + "/" + level].push_back(f);
    }
}

Figures Median(std::vector<Figures> const& runs)
{
    auto pick = [&](auto field) {
        std::vector<double> v;
        for (auto const& f : runs)
            v.push_back(static_cast<double>(f.*field));
        return Percentile(v, 0.5);
    };
    Figures m;
    m.rate = pick(&Figures::rate);
    m.p50us = pick(&Figures::p50us);
    m.p99us = pick(&Figures::p99us);
    m.handshakes = static_cast<std::uint64_t>(pick(&Figures::handshakes));
    m.switches = pick(&Figures::switches);
    m.cpuUs = pick(&Figures::cpuUs);
    m.serverCpuUs = pick(&Figures::serverCpuUs);
    m.peak = static_cast<std::uint64_t>(pick(&Figures::peak));
    return m;
}

void PrintSummary(std::vector<std::string> const& levels)
{
    std::map<std::string, double> const goals{{"send", 0.85}, {"push", 0.75}, {"send-wait", 0.7}, {"push-wait", 0.6}};
    std::printf("\nmedian of %d runs; ratio = our throughput / the anchor's\n", kRepetitions);
    for (char const* workload : {"round_trip_274B", "in_flight_100x1MiB", "message_64MiB"}) {
        auto const anchorRuns = g_all->runs.find(std::string(workload) + "/anchor");
        if (anchorRuns == g_all->runs.end() || anchorRuns->second.empty())
            continue;
        Figures const anchor = Median(anchorRuns->second);
        bool const roundTrips = std::string(workload).rfind("round_trip", 0) == 0;
        for (auto const& level : levels) {
            auto const it = g_all->runs.find(std::string(workload) + "/" + level);
            if (it == g_all->runs.end() || it->second.empty())
                continue;
            Figures const f = Median(it->second);
            if (roundTrips)
                std::printf("%-18s %-9s %7.0f round trips/s p50 %6.1f us p99 %7.1f us", workload, level.c_str(),
                            f.rate, f.p50us, f.p99us);
            else
                std::printf("%-18s %-9s %7.1f MiB/s                              ", workload, level.c_str(),
                            f.rate / kMiB);
            std::printf("  handshakes/run %llu  peak in flight %3llu  per frame: %5.1f switches %7.1f us CPU"
                        " (client %6.1f, server %5.1f)",
                        static_cast<unsigned long long>(f.handshakes), static_cast<unsigned long long>(f.peak),
                        f.switches, f.cpuUs, f.cpuUs - f.serverCpuUs, f.serverCpuUs);
            if (level != "anchor") {
                std::printf("  ratio %.2f", f.rate / anchor.rate);
                if (auto const g = goals.find(level); g != goals.end())
                    std::printf(" (goal at least %.2f)", g->second);
            }
            std::printf("\n");
        }
    }
    for (auto const& [level, n] : g_all->warmHandshakes)
        std::printf("handshakes while %s made its connections: %llu\n", level.c_str(),
                    static_cast<unsigned long long>(n));
}

// Per thread of this process: time on the processor (ns) and times scheduled.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ThreadTimes()
{
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    DIR* const dir = ::opendir("/proc/self/task");
    if (!dir)
        return out;
    while (dirent* const entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string const base = std::string("/proc/self/task/") + entry->d_name;
        std::uint64_t ns = 0, waited = 0, slices = 0;
        std::ifstream(base + "/schedstat") >> ns >> waited >> slices;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        out[std::string(entry->d_name) + " " + name] = {ns, slices};
    }
    ::closedir(dir);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    platform::ScopedMachineRoot const root;
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    Everything all;
    g_all = &all;
    try {
        all.server = std::make_unique<ZempAnswerServer>();
        all.server->SetAnswerBodySize(kAnswerBody);
        platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(all.server->Port()));
        all.anchor = std::make_unique<CurlMultiClient>(all.server->Port(), all.server->CertificatePem());
        all.send = std::make_unique<SendLevel>();
        all.push = std::make_unique<PushLevel>();
        all.workloads["round_trip_274B"] = RoundTrips();
        all.workloads["in_flight_100x1MiB"] = TasksInFlight();
        all.workloads["message_64MiB"] = LargeMessage();

        // Connections are made once per client, before any run: 100 tasks in
        // flight, then a round trip that must find one of them.
        for (auto const& [level, how] : Levels()) {
            if (how.roundTripsOnly)
                continue;
            Pass const& pass = how.pass;
            std::uint64_t const before = all.server->Handshakes();
            std::vector<Clock::time_point> ended;
            pass(all.workloads["in_flight_100x1MiB"], ended);
            Workload single = RoundTrips();
            single.passes = 1;
            pass(single, ended);
            all.warmHandshakes[level] = all.server->Handshakes() - before;
        }
    } catch (std::exception const& e) {
        std::fprintf(stderr, "benchmark failed to start: %s\n", e.what());
        return 1;
    }

    std::vector<std::string> levels;
    for (auto const& [level, how] : Levels()) {
        levels.push_back(level);
        for (auto const& [name, workload] : all.workloads) {
            if (how.roundTripsOnly && name.rfind("round_trip", 0) != 0)
                continue;
            std::string const workloadName = name;
            Level const levelPass = how;
            std::string const levelName = level;
            benchmark::RegisterBenchmark((workloadName + "/" + levelName).c_str(),
                                         [workloadName, levelName, levelPass](benchmark::State& state) {
                                             RunWorkload(state, workloadName, levelName, levelPass);
                                         })
                ->Iterations(1)
                ->Repetitions(kRepetitions)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    std::sort(levels.begin(), levels.end(), [](std::string const& a, std::string const& b) {
        return (a == "anchor") > (b == "anchor") || ((a == "anchor") == (b == "anchor") && a > b);
    });
    PrintSummary(levels);

    // Idle: both transports open, their connections kept, the packet
    // transport with a long poll the server holds, nothing to do. The
    // measuring thread itself is left out.
    std::uint64_t const polls = all.server->HeldPolls();
    all.push->StartPolling(Guid(0x5E55104E, 2));
    for (int i = 0; i < 500 && all.server->HeldPolls() == polls; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::printf("long poll held by the server: %s\n", all.server->HeldPolls() > polls ? "yes" : "no");
    // Twice: as the transports run (the HTTP sessions' event threads sleep
    // until something wakes them), then with those threads passing once a
    // second, which shows what a periodic pass would cost. Each measured
    // second follows one to settle.
    for (DWORD const interval : {DWORD(0), DWORD(1000)}) {
        platform::WinHttpTestSetEventPollInterval(interval);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::uint64_t const closedBefore = all.server->Closed();
        auto const threadsBefore = ThreadTimes();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto const threadsAfter = ThreadTimes();
        std::uint64_t const closedIdle = all.server->Closed() - closedBefore;
        std::string const self = std::to_string(::getpid()) + " ";
        std::uint64_t idleNs = 0;
        std::string busy;
        for (auto const& [thread, after] : threadsAfter) {
            auto const it = threadsBefore.find(thread);
            if (thread.rfind(self, 0) == 0 || it == threadsBefore.end() || after.second == it->second.second)
                continue;
            idleNs += after.first - it->second.first;
            busy += "  thread " + thread + ": " + std::to_string((after.first - it->second.first) / 1000) +
                    " us, woke " + std::to_string(after.second - it->second.second) + " times\n";
        }
        std::printf("CPU time of the other threads over an idle second, transports open%s: %.2f ms (goal 0)\n%s",
                    interval ? ", HTTP event threads passing every second" : "", static_cast<double>(idleNs) / 1e6,
                    busy.c_str());
        std::printf("  connections that ended meanwhile: %llu\n", static_cast<unsigned long long>(closedIdle));
    }
    platform::WinHttpTestSetEventPollInterval(0);
    std::printf("server: %llu requests, %llu handshakes in all\n",
                static_cast<unsigned long long>(all.server->Requests()),
                static_cast<unsigned long long>(all.server->Handshakes()));

    all.push.reset();
    all.send.reset();
    all.anchor.reset();
    all.server.reset();
    platform::WinHttpClearConnectMap();
    benchmark::Shutdown();
    return 0;
}
