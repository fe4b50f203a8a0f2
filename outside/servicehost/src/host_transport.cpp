#include "servicehost/host_transport.h"

#include <algorithm>
#include <utility>

#include "platform/catch_all.h"
#include "platform/errors.h"

namespace servicehost {

namespace {

// The transports whose sink the calling thread is inside, innermost last:
// Unadvise from within a sink call must not wait for that call.
thread_local std::vector<CZempNetTransport const*> t_inside;

} // namespace

class CZempNetTransport::SinkCall {
public:
    // Takes the sink under the lock; null when there is none.
    explicit SinkCall(CZempNetTransport& transport) : m_transport(transport)
    {
        std::lock_guard guard(m_transport.m_lock);
        m_sink = m_transport.m_sink;
        if (m_sink != nullptr) {
            ++m_transport.m_calls;
            t_inside.push_back(&m_transport);
        }
    }
    ~SinkCall()
    {
        if (m_sink == nullptr) {
            return;
        }
        t_inside.pop_back();
        std::lock_guard guard(m_transport.m_lock);
        if (--m_transport.m_calls == 0 || m_transport.m_sink == nullptr) {
            m_transport.m_idle.notify_all();
        }
    }
    SinkCall(SinkCall const&) = delete;
    SinkCall& operator=(SinkCall const&) = delete;

    IZempNetSink* Sink() const { return m_sink; }

private:
    CZempNetTransport& m_transport;
    IZempNetSink* m_sink = nullptr;
};

CZempNetTransport::CZempNetTransport(ZempNetSettings settings) : m_settings(std::move(settings)) {}

DWORD CZempNetTransport::Advise(IZempNetSink* sink)
{
    if (sink == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard guard(m_lock);
    if (m_sink != nullptr) {
        return ERROR_ALREADY_ASSIGNED;
    }
    m_sink = sink;
    return ERROR_SUCCESS;
}

DWORD CZempNetTransport::Unadvise()
{
    auto const own = static_cast<unsigned>(std::count(t_inside.begin(), t_inside.end(), this));
    std::unique_lock guard(m_lock);
    m_sink = nullptr;
    m_idle.wait(guard, [&] { return m_calls <= own; });
    return ERROR_SUCCESS;
}

DWORD CZempNetTransport::Complete(std::uint64_t key, BYTE const* data, DWORD size)
{
    if (data == nullptr && size != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    PostponedEvent event{key, ERROR_SUCCESS, std::vector<BYTE>(data, data + size)};
    std::lock_guard guard(m_lock);
    if (m_stopped) {
        return ERROR_REQUEST_ABORTED;
    }
    m_events.push_back(std::move(event));
    m_queued.notify_one();
    return ERROR_SUCCESS;
}

DWORD CZempNetTransport::Fail(std::uint64_t key, DWORD code)
{
    // Those two would read as an answer and as the end of waiting.
    if (code == ERROR_SUCCESS || code == ZEMP_NET_POSTPONED) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard guard(m_lock);
    if (m_stopped) {
        return ERROR_REQUEST_ABORTED;
    }
    m_events.push_back(PostponedEvent{key, code, {}});
    m_queued.notify_one();
    return ERROR_SUCCESS;
}

ZempNetSettings CZempNetTransport::GetSettings() { return m_settings; }

void CZempNetTransport::SetMaxMessageSize(DWORD bytes)
{
    std::lock_guard guard(m_lock);
    m_maxMessageSize = bytes;
}

DWORD CZempNetTransport::GetMaxMessageSize()
{
    std::lock_guard guard(m_lock);
    return m_maxMessageSize;
}

DWORD CZempNetTransport::Deliver(BYTE const* data, DWORD size, std::uint64_t key, HANDLE callerToken,
                                 std::vector<BYTE>& answer)
{
    answer.clear();
    SinkCall call(*this);
    if (call.Sink() == nullptr) {
        return ERROR_REQUEST_ABORTED;
    }
    try {
        return call.Sink()->OnPacket(data, size, key, callerToken, answer);
    } VELIX_CATCH_ALL {
        // The module's failure must not travel into the web extension.
        answer.clear();
        return ERROR_INTERNAL_ERROR;
    }
}

bool CZempNetTransport::WaitEvent(PostponedEvent& event)
{
    std::unique_lock guard(m_lock);
    m_queued.wait(guard, [&] { return m_stopped || !m_events.empty(); });
    if (m_stopped) {
        return false;
    }
    event = std::move(m_events.front());
    m_events.pop_front();
    return true;
}

void CZempNetTransport::StopEvents()
{
    std::deque<PostponedEvent> dropped;
    {
        std::lock_guard guard(m_lock);
        m_stopped = true;
        dropped.swap(m_events);
        m_queued.notify_all();
    }
    SinkCall call(*this);
    if (call.Sink() != nullptr) {
        try {
            call.Sink()->OnStop();
        } VELIX_CATCH_ALL {
            // Stopping goes on whatever the module does.
        }
    }
}

void CZempNetTransport::StartEvents()
{
    std::lock_guard guard(m_lock);
    m_stopped = false;
}

} // namespace servicehost
