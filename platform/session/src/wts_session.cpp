// The session table "sessions/table" and the notification list
// "sessions/notify" below the machine root. Every reader and writer holds
// the lock file "sessions/lock" (shared to read, exclusive to change); a
// change is written to a new file that replaces the old one, so a reader never
// sees half a table. Events are posted while the lock is held, so every
// registered window hears the changes in the order they were made.

#include "platform/wts_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/builtin_module.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/session.h"
#include "platform/utf8_encode.h"

namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::size_t kMaxRegistrations = 1024;

std::string Folder() { return platform::MachineRoot() + "/sessions"; }

// Strict UTF-8 (shortest forms, no surrogates); nothing for anything else.
std::optional<std::wstring> DecodeUtf8(std::string_view text)
{
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        out.push_back(static_cast<wchar_t>(code));
        i += length;
    }
    return out;
}

std::optional<DWORD> ParseNumber(std::string_view text, DWORD maximum)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > maximum)
        return std::nullopt;
    return static_cast<DWORD>(value);
}

std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t const tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            return fields;
        line.remove_prefix(tab + 1);
    }
}

template <typename F>
void ForEachLine(std::string const& text, F f)
{
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t const end = rest.find('\n');
        f(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

// The lock over both files for the life of the object.
class TableLock {
public:
    explicit TableLock(bool exclusive)
    {
        std::string const folder = Folder();
        ::mkdir(folder.c_str(), 0700);
        m_fd = ::open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        while (::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                m_error = errno;
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~TableLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TableLock(TableLock const&) = delete;
    TableLock& operator=(TableLock const&) = delete;

    bool Held() const { return m_fd >= 0; }
    DWORD Error() const { return m_error == EACCES || m_error == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE; }

private:
    int m_fd = -1;
    int m_error = 0;
};

// A missing file reads as empty; an oversized one is cut at the cap.
std::string ReadFile(std::string const& path)
{
    std::string text;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    while (text.size() < kMaxFileBytes) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.size() > kMaxFileBytes)
        text.resize(kMaxFileBytes);
    return text;
}

DWORD ReplaceFile(std::string const& path, std::string const& text)
{
    std::string const temporary = path + ".new";
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return ERROR_ACCESS_DENIED;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return ERROR_DISK_FULL;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

std::string TablePath() { return Folder() + "/table"; }
std::string NotifyPath() { return Folder() + "/notify"; }

std::vector<platform::SessionEntry> ReadTable() { return platform::ParseSessionTable(ReadFile(TablePath())); }

DWORD WriteTable(std::vector<platform::SessionEntry> const& sessions)
{
    std::string text;
    for (platform::SessionEntry const& s : sessions) {
        text += std::to_string(s.id) + "\t" + std::to_string(static_cast<int>(s.state)) + "\t";
        // The table is read back as strict UTF-8: a lone surrogate cannot stay.
        text += platform::Utf8Of(s.user, platform::Utf8Surrogates::Replace);
        text += "\n";
    }
    return ReplaceFile(TablePath(), text);
}

struct Registration {
    std::uint64_t window;
    DWORD flags;
    DWORD session; // the registering process's session
};

std::vector<Registration> ReadRegistrations()
{
    std::vector<Registration> list;
    ForEachLine(ReadFile(NotifyPath()), [&](std::string_view line) {
        std::vector<std::string_view> const f = Fields(line);
        if (f.size() != 3 || f[0].empty() || f[0].size() > 20 || list.size() >= kMaxRegistrations)
            return;
        std::uint64_t window = 0;
        for (char const c : f[0]) {
            if (c < '0' || c > '9' || window > (UINT64_MAX - 9) / 10)
                return;
            window = window * 10 + static_cast<unsigned>(c - '0');
        }
        std::optional<DWORD> const flags = ParseNumber(f[1], NOTIFY_FOR_ALL_SESSIONS);
        std::optional<DWORD> const session = ParseNumber(f[2], 0xFFFFFFFEu);
        if (window != 0 && flags && session)
            list.push_back({window, *flags, *session});
    });
    return list;
}

DWORD WriteRegistrations(std::vector<Registration> const& list)
{
    std::string text;
    for (Registration const& r : list)
        text += std::to_string(r.window) + "\t" + std::to_string(r.flags) + "\t" + std::to_string(r.session) + "\n";
    return ReplaceFile(NotifyPath(), text);
}

HWND WindowOf(std::uint64_t value) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value)); }

// Posts the event to every window that asked for it; windows that are gone
// lose their registration. Called with the exclusive lock held.
void Announce(WPARAM event, DWORD sessionId)
{
    std::vector<Registration> list = ReadRegistrations();
    bool const dropped = std::erase_if(list, [&](Registration const& r) {
        if (r.flags != NOTIFY_FOR_ALL_SESSIONS && r.session != sessionId)
            return false;
        if (PostMessageW(WindowOf(r.window), WM_WTSSESSION_CHANGE, event, static_cast<LPARAM>(sessionId)))
            return false;
        return GetLastError() == ERROR_INVALID_WINDOW_HANDLE;
    }) != 0;
    if (dropped)
        WriteRegistrations(list);
}

DWORD CallerSession()
{
    DWORD session = 0;
    ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session);
    return session;
}

BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

[[maybe_unused]] bool const g_exportsRegistered = platform::RegisterBuiltinModule(
    L"Wtsapi32.dll", {{"WTSEnumerateSessionsW", platform::ExportAddress(&WTSEnumerateSessionsW)},
                      {"WTSFreeMemory", platform::ExportAddress(&WTSFreeMemory)},
                      {"WTSLogoffSession", platform::ExportAddress(&WTSLogoffSession)},
                      {"WTSRegisterSessionNotification", platform::ExportAddress(&WTSRegisterSessionNotification)},
                      {"WTSUnRegisterSessionNotification",
                       platform::ExportAddress(&WTSUnRegisterSessionNotification)}});

} // namespace

namespace platform {

std::vector<SessionEntry> ParseSessionTable(std::string const& text)
{
    std::vector<SessionEntry> sessions;
    ForEachLine(text, [&](std::string_view line) {
        std::vector<std::string_view> const f = Fields(line);
        if (f.size() != 3 || sessions.size() >= kMaxSessions)
            return;
        std::optional<DWORD> const id = ParseNumber(f[0], kMaxSessionId);
        std::optional<DWORD> const state = ParseNumber(f[1], WTSInit);
        std::optional<std::wstring> user = DecodeUtf8(f[2]);
        if (!id || *id == 0 || !state || (*state != WTSActive && *state != WTSDisconnected) || !user ||
            !IsValidSessionUser(*user))
            return;
        if (std::any_of(sessions.begin(), sessions.end(), [&](SessionEntry const& s) { return s.id == *id; }))
            return;
        sessions.push_back({*id, static_cast<WTS_CONNECTSTATE_CLASS>(*state), std::move(*user)});
    });
    return sessions;
}

bool IsValidSessionUser(std::wstring const& user)
{
    if (user.empty() || user.size() > 104)
        return false;
    return std::none_of(user.begin(), user.end(), [](wchar_t c) {
        return static_cast<char32_t>(c) < 0x20 || c == 0x7F || std::wcschr(L"\"/[]:;|=,+*?<>", c) != nullptr;
    });
}

std::vector<SessionEntry> ListSessions()
{
    std::vector<SessionEntry> sessions{{0, WTSDisconnected, L""}};
    TableLock const lock(false);
    if (!lock.Held())
        return sessions;
    std::vector<SessionEntry> table = ReadTable();
    std::sort(table.begin(), table.end(), [](SessionEntry const& a, SessionEntry const& b) { return a.id < b.id; });
    sessions.insert(sessions.end(), table.begin(), table.end());
    return sessions;
}

std::optional<std::wstring> SessionUser(DWORD sessionId)
{
    for (SessionEntry const& s : ListSessions())
        if (s.id == sessionId && !s.user.empty())
            return s.user;
    return std::nullopt;
}

std::wstring SessionStationName(DWORD sessionId)
{
    if (sessionId == 0)
        return L"Services";
    if (sessionId == 1)
        return L"Console";
    return L"RDP-Tcp#" + std::to_wstring(sessionId);
}

DWORD LogonSession(DWORD sessionId, std::wstring const& user)
{
    if (sessionId == 0 || sessionId > kMaxSessionId || !IsValidSessionUser(user))
        return ERROR_INVALID_PARAMETER;
    TableLock const lock(true);
    if (!lock.Held())
        return lock.Error();
    std::vector<SessionEntry> table = ReadTable();
    if (std::any_of(table.begin(), table.end(), [&](SessionEntry const& s) { return s.id == sessionId; }))
        return ERROR_ALREADY_EXISTS;
    if (table.size() >= kMaxSessions)
        return ERROR_NOT_ENOUGH_QUOTA;
    table.push_back({sessionId, WTSActive, user});
    if (DWORD const code = WriteTable(table); code != ERROR_SUCCESS)
        return code;
    Announce(WTS_SESSION_LOGON, sessionId);
    return ERROR_SUCCESS;
}

DWORD LogoffSession(DWORD sessionId)
{
    if (sessionId == 0 || sessionId > kMaxSessionId)
        return ERROR_INVALID_PARAMETER;
    TableLock const lock(true);
    if (!lock.Held())
        return lock.Error();
    std::vector<SessionEntry> table = ReadTable();
    if (std::erase_if(table, [&](SessionEntry const& s) { return s.id == sessionId; }) == 0)
        return ERROR_CTX_WINSTATION_NOT_FOUND;
    if (DWORD const code = WriteTable(table); code != ERROR_SUCCESS)
        return code;
    Announce(WTS_SESSION_LOGOFF, sessionId);
    return ERROR_SUCCESS;
}

DWORD DisconnectSession(DWORD sessionId)
{
    if (sessionId == 0 || sessionId > kMaxSessionId)
        return ERROR_INVALID_PARAMETER;
    TableLock const lock(true);
    if (!lock.Held())
        return lock.Error();
    std::vector<SessionEntry> table = ReadTable();
    auto const it = std::find_if(table.begin(), table.end(), [&](SessionEntry const& s) { return s.id == sessionId; });
    if (it == table.end())
        return ERROR_CTX_WINSTATION_NOT_FOUND;
    if (it->state == WTSDisconnected)
        return ERROR_INVALID_STATE;
    it->state = WTSDisconnected;
    if (DWORD const code = WriteTable(table); code != ERROR_SUCCESS)
        return code;
    Announce(sessionId == 1 ? WTS_CONSOLE_DISCONNECT : WTS_REMOTE_DISCONNECT, sessionId);
    return ERROR_SUCCESS;
}

} // namespace platform

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, WTS_SESSION_INFOW** sessions, DWORD* count)
{
    if (server != WTS_CURRENT_SERVER_HANDLE)
        return Fail(ERROR_INVALID_HANDLE);
    if (reserved != 0 || version != 1 || !sessions || !count)
        return Fail(ERROR_INVALID_PARAMETER);
    std::vector<platform::SessionEntry> const list = platform::ListSessions();
    // One block: the records, then the station names they point at.
    std::vector<std::wstring> names;
    std::size_t bytes = list.size() * sizeof(WTS_SESSION_INFOW);
    for (platform::SessionEntry const& s : list) {
        names.push_back(platform::SessionStationName(s.id));
        bytes += (names.back().size() + 1) * sizeof(wchar_t);
    }
    auto* const block = static_cast<unsigned char*>(::operator new(bytes, std::nothrow));
    if (!block)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    auto* const records = reinterpret_cast<WTS_SESSION_INFOW*>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + list.size() * sizeof(WTS_SESSION_INFOW));
    for (std::size_t k = 0; k < list.size(); ++k) {
        records[k].SessionId = list[k].id;
        records[k].State = list[k].state;
        records[k].pWinStationName = text;
        std::copy(names[k].begin(), names[k].end(), text);
        text += names[k].size();
        *text++ = L'\0';
    }
    *sessions = records;
    *count = static_cast<DWORD>(list.size());
    return TRUE;
}

void WTSFreeMemory(void* memory) { ::operator delete(memory); }

BOOL WTSLogoffSession(HANDLE server, DWORD sessionId, BOOL)
{
    if (server != WTS_CURRENT_SERVER_HANDLE)
        return Fail(ERROR_INVALID_HANDLE);
    if (sessionId == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (sessionId > platform::kMaxSessionId)
        return Fail(ERROR_CTX_WINSTATION_NOT_FOUND);
    DWORD const code = platform::LogoffSession(sessionId);
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

BOOL WTSRegisterSessionNotification(HWND window, DWORD flags)
{
    if (flags != NOTIFY_FOR_THIS_SESSION && flags != NOTIFY_FOR_ALL_SESSIONS)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!IsWindow(window))
        return Fail(ERROR_INVALID_WINDOW_HANDLE);
    std::uint64_t const value = reinterpret_cast<std::uintptr_t>(window);
    TableLock const lock(true);
    if (!lock.Held())
        return Fail(lock.Error());
    std::vector<Registration> list = ReadRegistrations();
    std::erase_if(list, [&](Registration const& r) { return r.window == value; });
    if (list.size() >= kMaxRegistrations)
        return Fail(ERROR_NOT_ENOUGH_QUOTA);
    list.push_back({value, flags, CallerSession()});
    DWORD const code = WriteRegistrations(list);
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

BOOL WTSUnRegisterSessionNotification(HWND window)
{
    std::uint64_t const value = reinterpret_cast<std::uintptr_t>(window);
    TableLock const lock(true);
    if (!lock.Held())
        return Fail(lock.Error());
    std::vector<Registration> list = ReadRegistrations();
    if (std::erase_if(list, [&](Registration const& r) { return r.window == value; }) == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD const code = WriteRegistrations(list);
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}
