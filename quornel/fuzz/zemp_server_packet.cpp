// Feeds the packet server arbitrary packets, one exchange after another, as
// clients would post them, with the timers running between packets: it
// answers, postpones or refuses each, never reads past a packet, and every
// answer it gives is a well-formed frame.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/access_token.h"
#include "platform/local_memory.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid_string.h"
#include "quornel/server/zemp_packet_server.h"
#include "quornel/zemp_header.h"
#include "zemp_fuzz_input.h"

using namespace velix::network::server;

namespace {

// Sends nothing: it checks what the server hands over for a postponed exchange and supplies small
// limits. Replies completed later come through Complete, while immediate answers are checked in
// the packet loop.
class CFuzzTransport final : public IZempNetTransport {
public:
    DWORD Advise(IZempNetSink*) override { return 0; }
    DWORD Unadvise() override { return 0; }
    DWORD Complete(std::uint64_t, BYTE const* data, DWORD size) override
    {
        Check(data, size);
        return 0;
    }
    DWORD Fail(std::uint64_t, DWORD code) override
    {
        // Success and "postponed" are not failures, so an exchange must never be failed with
        // either code.
        if (code == 0 || code == ZEMP_NET_POSTPONED)
            __builtin_trap();
        return 0;
    }
    ZempNetSettings GetSettings() override
    {
        ZempNetSettings s;
        // Chosen to suit a clock that moves in steps of 700: the second step (1400) passes the
        // poll hold of 1000, and the eighth (5600) passes the lost-session limit of 5000.
        s.QuickAnswerMs = 0;
        s.PollHoldMs = 1000;
        s.LostSessionMs = 5000;
        s.MaxBodyBytes = 70000;
        return s;
    }
    void SetMaxMessageSize(DWORD) override {}
    // The same 600 that Check enforces on each answer; change both together.
    DWORD GetMaxMessageSize() override { return 600; }

    static void Check(BYTE const* data, DWORD size)
    {
        // The size test must stay first: it keeps the signature and version reads inside a short
        // answer.
        if (size < ZEMP_HEADER_SIZE || std::memcmp(data, "ZEMP", 4) != 0 || data[4] != 2 || size > 600)
            __builtin_trap();
    }
};

// Answers every other request at once, the rest when the next one comes.
class CFuzzSink final : public IZempServerSink {
public:
    // The body's length decides: an odd one is answered at once, an even one is held until the
    // next request. With lengths 4 then 3, the first is held, and the arrival of the second
    // answers both, the held one first.
    void OnRequest(qe::CGuid const&, CZempCaller, std::uint16_t commandId, std::vector<BYTE> body,
                   SmartPtr<IZempReply> reply) override
    {
        if (body.size() > ZEMP_SERVER_MAX_TASK_BYTES)
            __builtin_trap();
        if (m_held) {
            // Passes a copy, because the body is still needed for the current request below.
            m_held->Reply(body, commandId);
            m_held = nullptr;
        }
        if (body.size() & 1)
            reply->Reply(std::move(body), commandId);
        else
            m_held = reply;
    }
    void OnSessionLost(qe::CGuid const&) override {}
    void OnSessionEnded(qe::CGuid const&) override {}

    SmartPtr<IZempReply> m_held;
};

HANDLE Token()
{
    static HANDLE const token = [] {
        PSID sid = nullptr;
        ConvertStringSidToSidW(L"S-1-5-21-1004336348-1177238915-682003330-1001", &sid);
        HANDLE const t = platform::CreateAccountToken(sid);
        // ConvertStringSidToSidW allocates the SID with LocalAlloc, so it is freed with LocalFree
        // once the token exists.
        LocalFree(sid);
        return t;
    }();
    return token;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    CFuzzTransport transport;
    CFuzzSink sink;
    std::uint64_t now = 1;
    {
        // The server is given pointers to the transport and sink and a clock that reads now by
        // reference, so all three are declared outside this block and outlive it.
        CZempPacketServer server(&transport, [&now] { return now; });
        server.SetSink(&sink);
        server.Start(false);
        std::uint64_t key = 1;
        for (auto const& packet : zemp_fuzz::Frames(data, size)) {
            std::vector<BYTE> answer;
            DWORD const rc =
                server.OnPacket(packet.data(), static_cast<DWORD>(packet.size()), key++, Token(), answer);
            // Only an exchange answered on the spot may fill the buffer; for any other result it
            // must stay empty.
            if (rc == ZEMP_NET_ANSWERED)
                CFuzzTransport::Check(answer.data(), static_cast<DWORD>(answer.size()));
            else if (!answer.empty())
                __builtin_trap();
            // A frame can be empty or short, and the steps below read its last byte and the 16
            // bytes at offset 16.
            if (packet.size() < ZEMP_HEADER_SIZE)
                continue;
            // The packet's last byte also steers the run. A value of 5 has low bits 1, so it
            // queues an event of 5 bytes, and as bit 4 is set the last argument is 2000.
            switch (packet.back() & 3) {
            case 0:
                // The clock moves only here, so time passes only when the input asks for it.
                now += 700;
                server.RunTimers();
                break;
            case 1: {
                // A server request for the packet's session, answered or not.
                GUID session;
                std::memcpy(&session, packet.data() + 16, sizeof session);
                server.QueueEvent(session, std::vector<BYTE>(packet.back() % 200, 'e'), [](DWORD, std::vector<BYTE>) {},
                                  packet.back() & 4 ? 2000 : 0);
                break;
            }
            default:
                break;
            }
        }
        // The sink outlives the server, so a reply still held is let go before the server is
        // disposed of.
        sink.m_held = nullptr;
        server.Dispose();
    }
    return 0;
}
