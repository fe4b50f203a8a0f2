// Packets per second through the packet server's OnPacket, for 1 KiB and
// 1 MiB bodies: a request that the KWB side answers at once and the reply
// frame that goes back; against the packet layer alone in the same run doing
// the same packet work: the request's frame joined into a task and the reply
// cut into its frame. The ratio (ours / anchor) is the server's
// cost above packet handling itself: its session table, caller check,
// joining, the call up and the cutting of the answer.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/access_token.h"
#include "platform/handles.h"
#include "platform/local_memory.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid_string.h"
#include "qe/guid.h"
#include "quornel/server/zemp_packet_server.h"
#include "quornel/zemp_task.h"

using namespace velix::network::server;

namespace {

constexpr int kRuns = 5;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

class CBenchTransport final : public IZempNetTransport {
public:
    DWORD Advise(IZempNetSink*) override { return 0; }
    DWORD Unadvise() override { return 0; }
    DWORD Complete(std::uint64_t, BYTE const*, DWORD) override { return 0; }
    DWORD Fail(std::uint64_t, DWORD) override { return 0; }
    ZempNetSettings GetSettings() override
    {
        ZempNetSettings s;
        s.MaxBodyBytes = 2u << 20;
        return s;
    }
    void SetMaxMessageSize(DWORD) override {}
    DWORD GetMaxMessageSize() override { return 0; }
};

class CEchoSink final : public IZempServerSink {
public:
    void OnRequest(qe::CGuid const&, CZempCaller, std::uint16_t commandId, std::vector<BYTE> body,
                   SmartPtr<IZempReply> reply) override
    {
        reply->Reply(std::move(body), commandId);
    }
    void OnSessionLost(qe::CGuid const&) override {}
    void OnSessionEnded(qe::CGuid const&) override {}
};

// A body stream over a copy of the bytes.
class CBytesStream final : public IZempStream {
public:
    explicit CBytesStream(std::vector<std::uint8_t> bytes = {}) : m_bytes(std::move(bytes)) {}
    std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override
    {
        std::size_t const n = std::min<std::size_t>(count, m_bytes.size() - m_pos);
        std::copy_n(m_bytes.data() + m_pos, n, buffer);
        m_pos += n;
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t Write(std::uint8_t const* buffer, std::uint32_t count) override
    {
        m_bytes.insert(m_bytes.end(), buffer, buffer + count);
        return count;
    }
    std::uint64_t GetSize() override { return m_bytes.size(); }
    std::uint64_t GetPos() override { return m_pos; }
    void SetPos(std::uint64_t position) override { m_pos = static_cast<std::size_t>(position); }
    bool IsWriteable() override { return true; }
    bool IsValid() override { return true; }
    std::uint8_t* GetBuffer() override { return m_bytes.data(); }
    void Dispose() override {}

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
};

std::vector<BYTE> Cut(std::uint16_t type, GUID const& session, GUID const& task, std::vector<BYTE> const& body)
{
    SmartPtr<IZempTask> t(new CZempTask(SmartPtr<IZempStream>(new CBytesStream(body)), ZEMP_VERSION));
    t->SetType(type);
    t->SetCommandId(ZEMP_COMMAND_MESSAGE);
    t->SetDataType(ZEMP_DATA_MESSAGE);
    t->SetSessionId(session);
    t->SetTaskId(task);
    t->SetBodyFrameSize(static_cast<std::uint32_t>(body.size()));
    return t->CreateNextFrame()->GetBuffer();
}

std::size_t Join(std::vector<BYTE> const& frame)
{
    SmartPtr<CBytesStream> stream(new CBytesStream);
    SmartPtr<IZempTask> t(new CZempTask(stream, ZEMP_VERSION));
    t->AppendFrame(SmartPtr<IZempFrame>(new CZempFrame(frame, ZEMP_VERSION)));
    return static_cast<std::size_t>(stream->GetSize());
}

HANDLE Token()
{
    PSID sid = nullptr;
    ConvertStringSidToSidW(L"S-1-5-21-1004336348-1177238915-682003330-1001", &sid);
    HANDLE const token = platform::CreateAccountToken(sid);
    LocalFree(sid);
    return token;
}

void Measure(std::size_t size, int exchanges)
{
    std::vector<BYTE> const body(size, 0x5A);
    CBenchTransport transport;
    CEchoSink sink;
    CZempPacketServer server(&transport);
    server.SetSink(&sink);
    server.Start(false);
    HANDLE const token = Token();
    GUID const session = qe::CGuid().GetGuid();
    std::vector<BYTE> answer;
    std::vector<BYTE> const open = [&] {
        SmartPtr<IZempTask> t(new CZempTask(SmartPtr<IZempStream>(new CBytesStream({'o'})), ZEMP_VERSION));
        t->SetCommandId(ZEMP_COMMAND_OPEN_SESSION);
        t->SetSessionId(session);
        return t->CreateNextFrame()->GetBuffer();
    }();
    server.OnPacket(open.data(), static_cast<DWORD>(open.size()), 1, token, answer);
    GUID const task = qe::CGuid().GetGuid();
    std::vector<BYTE> const request = Cut(ZEMP_PACKET_REQUEST, session, task, body);

    double best = 1e30;
    for (int run = 0; run < kRuns; ++run) {
        auto const start = Clock::now();
        for (int i = 0; i < exchanges; ++i) {
            DWORD const rc = server.OnPacket(request.data(), static_cast<DWORD>(request.size()), 2, token, answer);
            if (rc != ZEMP_NET_ANSWERED || answer.size() != request.size()) {
                std::printf("unexpected answer %u\n", rc);
                return;
            }
        }
        best = std::min(best, Seconds(start));
    }
    double anchor = 1e30;
    std::size_t check = 0;
    for (int run = 0; run < kRuns; ++run) {
        auto const start = Clock::now();
        // What the server's own work is per exchange: the request's frame
        // joined, the reply cut into its frame.
        for (int i = 0; i < exchanges; ++i) {
            check += Join(request);
            check += Cut(ZEMP_PACKET_RESPONSE, session, task, body).size();
        }
        anchor = std::min(anchor, Seconds(start));
    }
    server.Dispose();
    CloseHandle(token);
    double const ours = exchanges / best;
    double const theirs = exchanges / anchor;
    std::printf("%7zu-byte bodies: %10.0f exchanges/s through OnPacket, %10.0f/s packet layer alone (join + cut) "
                "(time ratio ours/anchor %.2f)%s\n",
                size, ours, theirs, anchor > 0 ? best / anchor : 0.0, check ? "" : " ?");
}

} // namespace

int main()
{
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    platform::ScopedMachineRoot const root;
    Measure(1024, 20000);
    Measure(1 << 20, 200);
    return 0;
}
