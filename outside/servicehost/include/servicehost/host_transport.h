#pragma once
// The host's transport: it hands request packets to the one advised sink and
// queues the answers the sink completes later, first in first out, for the
// gate's waiting thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "servicehost/zemp_net_transport.h"

namespace servicehost {

// One postponed answer: code 0 with the answer bytes, or an error code.
struct PostponedEvent {
    std::uint64_t key = 0;
    DWORD code = 0;
    std::vector<BYTE> answer;
};

class CZempNetTransport final : public IZempNetTransport {
public:
    explicit CZempNetTransport(ZempNetSettings settings = {});
    ~CZempNetTransport() = default;
    CZempNetTransport(CZempNetTransport const&) = delete;
    CZempNetTransport& operator=(CZempNetTransport const&) = delete;

    DWORD Advise(IZempNetSink* sink) override;
    DWORD Unadvise() override;
    // ERROR_REQUEST_ABORTED while the waiting side is stopped: nobody would take it.
    DWORD Complete(std::uint64_t key, BYTE const* data, DWORD size) override;
    DWORD Fail(std::uint64_t key, DWORD code) override;
    ZempNetSettings GetSettings() override;
    void SetMaxMessageSize(DWORD bytes) override;
    DWORD GetMaxMessageSize() override;

    // The host's side. Hands one packet to the sink: its result, or
    // ERROR_REQUEST_ABORTED without a sink and ERROR_INTERNAL_ERROR when the
    // sink throws.
    DWORD Deliver(BYTE const* data, DWORD size, std::uint64_t key, HANDLE callerToken, std::vector<BYTE>& answer);
    // Blocks until an event is queued (true) or the waiting side is stopped (false).
    bool WaitEvent(PostponedEvent& event);
    // Wakes the waiter, drops what is queued and tells the sink that every
    // postponed key is void; later answers are refused until StartEvents.
    void StopEvents();
    void StartEvents();

private:
    // Counts a call into the sink, so that Unadvise can wait for it.
    class SinkCall;

    ZempNetSettings const m_settings;
    std::mutex m_lock;
    std::condition_variable m_idle;
    std::condition_variable m_queued;
    IZempNetSink* m_sink = nullptr;
    unsigned m_calls = 0;
    DWORD m_maxMessageSize = 0;
    bool m_stopped = false;
    std::deque<PostponedEvent> m_events;
};

} // namespace servicehost
