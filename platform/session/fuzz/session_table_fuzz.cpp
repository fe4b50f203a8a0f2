// Feeds arbitrary bytes to the reader of the session table file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wts_session.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    std::vector<platform::SessionEntry> const sessions = platform::ParseSessionTable(text);
    // Whatever it accepts is a session the table may hold.
    if (sessions.size() > platform::kMaxSessions)
        __builtin_trap();
    for (platform::SessionEntry const& s : sessions)
        if (s.id == 0 || s.id > platform::kMaxSessionId || !platform::IsValidSessionUser(s.user) ||
            (s.state != WTSActive && s.state != WTSDisconnected))
            __builtin_trap();
    return 0;
}
