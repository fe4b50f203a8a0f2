#include "platform/session.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

constexpr char kVariable[] = "VELIX_SESSION_ID";
constexpr DWORD kNoSession = 0xFFFFFFFFu;

// Above any DWORD: no override set.
constexpr std::uint64_t kUnset = std::uint64_t{1} << 32;
std::atomic<std::uint64_t> g_processSession{kUnset};
std::atomic<DWORD> g_consoleSession{1};

// A session number as the variable gives it; anything else is session 0.
DWORD ParseSession(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return 0;
    std::uint64_t value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value < kNoSession ? static_cast<DWORD>(value) : 0;
}

DWORD OwnSession()
{
    std::uint64_t const set = g_processSession.load(std::memory_order_relaxed);
    if (set != kUnset)
        return static_cast<DWORD>(set);
    char const* const text = std::getenv(kVariable);
    return text ? ParseSession(text) : 0;
}

bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The variable from the environment another process started with.
DWORD SessionOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in)
        return 0;
    std::string const environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view rest(environment);
    std::string_view const prefix(kVariable);
    while (!rest.empty()) {
        std::size_t const end = rest.find('\0');
        std::string_view const entry = rest.substr(0, end);
        if (entry.size() > prefix.size() && entry.substr(0, prefix.size()) == prefix && entry[prefix.size()] == '=')
            return ParseSession(entry.substr(prefix.size() + 1));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return 0;
}

} // namespace

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId)
{
    if (!sessionId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Process 0 is the idle process, which belongs to the services' session.
    if (processId == 0) {
        *sessionId = 0;
        return TRUE;
    }
    if (processId == static_cast<DWORD>(::getpid())) {
        *sessionId = OwnSession();
        return TRUE;
    }
    if (processId > static_cast<DWORD>(INT_MAX) || !ProcessExists(static_cast<pid_t>(processId))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *sessionId = SessionOf(static_cast<pid_t>(processId));
    return TRUE;
}

DWORD WTSGetActiveConsoleSessionId() { return g_consoleSession.load(std::memory_order_relaxed); }

namespace platform {

void SetProcessSessionId(DWORD sessionId) { g_processSession.store(sessionId, std::memory_order_relaxed); }

void ResetProcessSessionId() { g_processSession.store(kUnset, std::memory_order_relaxed); }

void SetActiveConsoleSessionId(DWORD sessionId) { g_consoleSession.store(sessionId, std::memory_order_relaxed); }

} // namespace platform
