#pragma once
// Hears the sessions the session-tracking service reports closed, as
// "class|type|client id|session id", from any thread.

#include <mutex>
#include <string>
#include <vector>

#include "quornel/session_tracking.h"

namespace meridot_test {

struct CClosedSessions {
    std::vector<std::wstring> heard;
    std::mutex lock;
    void OnClosed(velix::networkwraper::IVelixSessionInfoService::CSessionInfo const& info)
    {
        std::lock_guard guard(lock);
        heard.push_back(info.clientClass + L"|" + info.clientType + L"|" + info.clientId + L"|" +
                        info.session.toString());
    }
    std::vector<std::wstring> Heard()
    {
        std::lock_guard guard(lock);
        return heard;
    }
};

} // namespace meridot_test
