// Idle requests are reused only for the target they were built for: a
// connection to one server must never carry a frame meant for another.

#include "quornel/winhttp_request_factory.h"

#include "ko/lock.h"
#include "platform/systime.h"
#include "platform/wait.h"

namespace zemclienttransport {

std::uint64_t WinHttpRequestFactory::SystemClock()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000;
}

WinHttpRequestFactory::WinHttpRequestFactory(Clock clock) : m_clock(clock ? clock : &SystemClock)
{
    m_worker = SmartPtr<IThread>(new TThread_0<WinHttpRequestFactory>(this, &WinHttpRequestFactory::Worker));
}

WinHttpRequestFactory::~WinHttpRequestFactory()
{
    try {
        m_stop.SetEvent();
        if (m_worker) {
            m_worker->StopThread(INFINITE);
            m_worker = SmartPtr<IThread>();
        }
        WaitAllRequests();
    } VELIX_CATCH_EVERYTHING {
    }
}

SmartPtr<IWinHttpAsyncRequest> WinHttpRequestFactory::CreateWinHttpAsyncRequest(
    std::uint32_t receiveBlockSizeKb, velix::network::Logon const& credentials, std::wstring const& server,
    std::wstring const& path, std::wstring const& verb, std::wstring const& acceptTypes, std::uint16_t port,
    bool secure, SmartPtr<qe::ITraceService> const& trace)
{
    SmartPtr<IWinHttpAsyncRequest> taken;
    {
        auto& registry = WinHttpRequestRegistry::Instance();
        TLock lock(registry.GetLock());
        auto& idle = registry.Idle();
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            auto* const request = dynamic_cast<WinHttpRequest*>(it->get());
            if (request && request->SameRequest(credentials, server, path, verb, acceptTypes, port, secure)) {
                taken = *it;
                idle.erase(it);
                break;
            }
        }
    }
    if (trace)
        trace->WriteTrace(qe::ITraceService::Information, L"WinHttpRequestFactory::CreateWinHttpAsyncRequest %s",
                          taken ? L"repeated connect" : L"new connect");
    if (taken)
        return taken;
    return SmartPtr<IWinHttpAsyncRequest>(
        new WinHttpRequest(receiveBlockSizeKb, credentials, server, path, verb, acceptTypes, port, secure, trace));
}

void WinHttpRequestFactory::WaitAllRequests()
{
    auto& registry = WinHttpRequestRegistry::Instance();
    WinHttpRequestRegistry::RequestSet live;
    {
        TLock lock(registry.GetLock());
        live = registry.Live();
    }
    // Outside the registry lock: a reset takes the request's own lock, which
    // comes first in the lock order.
    for (auto const& request : live)
        request->Reset();
    live.clear();
    WaitForSingleObjectEx(registry.NoLiveRequestEvent(), kCloseWait, TRUE);
    WinHttpRequestRegistry::RequestSet idle;
    {
        TLock lock(registry.GetLock());
        idle.swap(registry.Idle());
    }
}

void WinHttpRequestFactory::DropExpired(std::uint64_t ageLimitMs)
{
    std::uint64_t const now = m_clock();
    auto& registry = WinHttpRequestRegistry::Instance();
    // The dropped ones are destroyed after the registry lock is released.
    WinHttpRequestRegistry::RequestSet dropped;
    TLock lock(registry.GetLock());
    auto& idle = registry.Idle();
    for (auto it = idle.begin(); it != idle.end();) {
        FILETIME const reset = (*it)->GetResetTime();
        std::uint64_t const stamp =
            ((static_cast<std::uint64_t>(reset.dwHighDateTime) << 32) | reset.dwLowDateTime) / 10000;
        if (now >= stamp && now - stamp >= ageLimitMs) {
            dropped.insert(*it);
            it = idle.erase(it);
        } else {
            ++it;
        }
    }
}

void WinHttpRequestFactory::Worker()
{
    while (m_stop.WaitForSingleObject(kSweepPeriod, TRUE) == WAIT_TIMEOUT)
        DropExpired(kIdleAgeLimit);
}

} // namespace zemclienttransport
