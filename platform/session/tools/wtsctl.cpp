// wtsctl: logs users on and off the sessions of the machine root named by
// VELIX_ROOT, as people at the machine or over remote desktop would.
//
//   wtsctl logon ID USER        a new active session of USER (an account of the machine)
//   wtsctl logoff ID [USER]     ends the session
//   wtsctl disconnect ID [USER] keeps the session's logon, without a connection
//   wtsctl list                 one line per session: id, state, station, user
//
// With USER, logoff and disconnect refuse a session of somebody else.
// Exit status 0 on success, 1 when the change failed, 2 for a bad command line.

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>
#include <optional>
#include <string_view>

#include "platform/account_lookup.h"
#include "platform/errors.h"
#include "platform/sid.h"
#include "platform/wts_session.h"

namespace {

int Usage(char const* why)
{
    std::fprintf(stderr,
                 "wtsctl: %s\n"
                 "usage: wtsctl logon ID USER | logoff ID [USER] | disconnect ID [USER] | list\n",
                 why);
    return 2;
}

bool ParseId(char const* text, DWORD& id)
{
    std::string_view const digits(text);
    if (digits.empty() || digits.size() > 5)
        return false;
    unsigned long value = 0;
    for (char const c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > platform::kMaxSessionId)
        return false;
    id = static_cast<DWORD>(value);
    return true;
}

// The argument as wide text; the command line is UTF-8.
bool Widen(char const* text, std::wstring& out)
{
    std::mbstate_t state{};
    std::size_t const length = std::mbsrtowcs(nullptr, &text, 0, &state);
    if (length == static_cast<std::size_t>(-1))
        return false;
    out.resize(length);
    std::mbsrtowcs(out.data(), &text, length, &state);
    return true;
}

std::string Narrow(std::wstring const& text)
{
    std::string out;
    char buffer[MB_LEN_MAX];
    std::mbstate_t state{};
    for (wchar_t const c : text) {
        std::size_t const n = std::wcrtomb(buffer, c, &state);
        out.append(n == static_cast<std::size_t>(-1) ? "?" : std::string(buffer, n));
    }
    return out;
}

bool SameUser(std::wstring const& a, std::wstring const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::towlower(static_cast<wint_t>(a[k])) != std::towlower(static_cast<wint_t>(b[k])))
            return false;
    return true;
}

bool IsAccount(std::wstring const& user)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    return LookupAccountNameW(nullptr, user.c_str(), sid, &sidSize, domain, &domainSize, &use) && use == SidTypeUser;
}

char const* StateName(WTS_CONNECTSTATE_CLASS state) { return state == WTSActive ? "active" : "disconnected"; }

int Report(DWORD code, char const* what)
{
    if (code == ERROR_SUCCESS)
        return 0;
    switch (code) {
    case ERROR_ALREADY_EXISTS:
        std::fprintf(stderr, "wtsctl: %s: the session exists already\n", what);
        break;
    case ERROR_CTX_WINSTATION_NOT_FOUND:
        std::fprintf(stderr, "wtsctl: %s: no such session\n", what);
        break;
    case ERROR_INVALID_STATE:
        std::fprintf(stderr, "wtsctl: %s: the session is disconnected already\n", what);
        break;
    case ERROR_NOT_ENOUGH_QUOTA:
        std::fprintf(stderr, "wtsctl: %s: the session table is full\n", what);
        break;
    default:
        std::fprintf(stderr, "wtsctl: %s failed: error %u\n", what, static_cast<unsigned>(code));
        break;
    }
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "C.UTF-8");
    if (argc < 2)
        return Usage("no command");
    std::string_view const command(argv[1]);
    if (command == "list") {
        if (argc != 2)
            return Usage("list takes no arguments");
        for (platform::SessionEntry const& s : platform::ListSessions())
            std::printf("%u\t%s\t%s\t%s\n", static_cast<unsigned>(s.id), StateName(s.state),
                        Narrow(platform::SessionStationName(s.id)).c_str(), Narrow(s.user).c_str());
        return 0;
    }
    bool const logon = command == "logon";
    if (!logon && command != "logoff" && command != "disconnect")
        return Usage("unknown command");
    if (argc < 3 || argc > 4 || (logon && argc != 4))
        return Usage(logon ? "logon needs ID and USER" : "expected ID and at most a USER");
    DWORD id = 0;
    if (!ParseId(argv[2], id))
        return Usage("ID must be a session number from 1 to 65535");
    std::wstring user;
    if (argc == 4 && (!Widen(argv[3], user) || !platform::IsValidSessionUser(user)))
        return Usage("USER is not a valid account name");
    if (logon) {
        if (!IsAccount(user)) {
            std::fprintf(stderr, "wtsctl: logon: no user account named %s\n", argv[3]);
            return 1;
        }
        return Report(platform::LogonSession(id, user), "logon");
    }
    if (argc == 4) {
        std::optional<std::wstring> const owner = platform::SessionUser(id);
        if (!owner)
            return Report(ERROR_CTX_WINSTATION_NOT_FOUND, argv[1]);
        if (!SameUser(*owner, user)) {
            std::fprintf(stderr, "wtsctl: %s: session %u belongs to another user\n", argv[1], static_cast<unsigned>(id));
            return 1;
        }
    }
    return Report(command == "logoff" ? platform::LogoffSession(id) : platform::DisconnectSession(id), argv[1]);
}
