#pragma once
// The source of asynchronous requests: it hands out a finished request of
// the process-wide idle set again before it builds a new one, so frames
// travel over connections that already exist, and a worker thread drops
// requests left idle for three minutes.

#include <cstdint>
#include <string>

#include "ko/handle.h"
#include "ko/thread.h"
#include "qe/service.h"
#include "quornel/winhttp_request.h"

namespace zemclienttransport {

struct IWinHttpRequestFactory : virtual qe::IService, virtual SmartPtrObj {
    virtual SmartPtr<IWinHttpAsyncRequest>
    CreateWinHttpAsyncRequest(std::uint32_t receiveBlockSizeKb, velix::network::Logon const& credentials,
                              std::wstring const& server, std::wstring const& path, std::wstring const& verb,
                              std::wstring const& acceptTypes, std::uint16_t port, bool secure,
                              SmartPtr<qe::ITraceService> const& trace) = 0;
    // Resets every live request of the process and waits until all are
    // closed (at most the close wait), then releases the idle ones.
    virtual void WaitAllRequests() = 0;
};

class WinHttpRequestFactory : public IWinHttpRequestFactory {
public:
    // Milliseconds since 1601, the scale of the requests' reset stamps.
    using Clock = std::uint64_t (*)();
    static std::uint64_t SystemClock();

    static constexpr std::uint32_t kSweepPeriod = 198000;
    static constexpr std::uint64_t kIdleAgeLimit = 180000;
    static constexpr std::uint32_t kCloseWait = 1200000;

    explicit WinHttpRequestFactory(Clock clock = &SystemClock);
    ~WinHttpRequestFactory() override;
    WinHttpRequestFactory(WinHttpRequestFactory const&) = delete;
    WinHttpRequestFactory& operator=(WinHttpRequestFactory const&) = delete;

    SmartPtr<IWinHttpAsyncRequest> CreateWinHttpAsyncRequest(std::uint32_t receiveBlockSizeKb,
                                                             velix::network::Logon const& credentials,
                                                             std::wstring const& server, std::wstring const& path,
                                                             std::wstring const& verb, std::wstring const& acceptTypes,
                                                             std::uint16_t port, bool secure,
                                                             SmartPtr<qe::ITraceService> const& trace) override;
    void WaitAllRequests() override;

    // Drops every idle request whose last reset lies at least this far back.
    void DropExpired(std::uint64_t ageLimitMs);

private:
    void Worker();

    Clock m_clock;
    TEvent m_stop{true, false};
    SmartPtr<IThread> m_worker;
};

} // namespace zemclienttransport
