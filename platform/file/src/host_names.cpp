#include "host_names.h"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <atomic>
#include <cerrno>

#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/net_share.h"

namespace platform::file {

namespace {

// Drive C is where every unqualified rooted path lives; it exists as soon as
// anything below the machine root is named.
void EnsureDriveC()
{
    static std::atomic<std::uint64_t> made{0};
    std::uint64_t const generation = MachineRootGeneration();
    if (made.load(std::memory_order_acquire) == generation)
        return;
    std::string const drive = MachineRoot() + "/c";
    ::mkdir(drive.c_str(), 0755);
    made.store(generation, std::memory_order_release);
}

locale_t UnicodeLocale()
{
    static locale_t const locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

bool HostPathOf(wchar_t const* windowsName, std::string& host)
{
    if (!windowsName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::wstring_view const name(windowsName);
    if (name.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    host = HostPathFromWindows(name);
    if (host.empty()) {
        if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) {
            // A share of the table, unless its network is down.
            DWORD code = ERROR_BAD_NETPATH;
            host = HostPathFromUnc(name, code);
            if (!host.empty())
                return true;
            bool const device = name.size() >= 4 && name[2] == L'.' && IsSeparator(name[3]);
            SetLastError(device ? ERROR_FILE_NOT_FOUND : ERROR_BAD_NETPATH);
        } else {
            SetLastError(ERROR_INVALID_NAME);
        }
        return false;
    }
    if (host[0] == '/')
        EnsureDriveC();
    return true;
}

std::wstring WideFromHost(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    auto const byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < text.size()) {
        unsigned char const lead = byte(i);
        std::size_t length = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80)
                valid = false;
            else
                c = (c << 6) | (byte(i + k) & 0x3F);
        }
        // Overlong forms and values past Unicode are not names we wrote.
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (c < kMinimum[length] || c > 0x10FFFF))
            valid = false;
        if (!valid) {
            out += L'\uFFFD';
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += length;
    }
    return out;
}

std::wstring WindowsPathFromHost(std::string_view host)
{
    std::string const root = MachineRoot();
    std::size_t const n = root.size();
    if (host.size() >= n + 2 && host.compare(0, n, root) == 0 && host[n] == '/' && host[n + 1] >= 'a' &&
        host[n + 1] <= 'z' && (host.size() == n + 2 || host[n + 2] == '/')) {
        std::wstring out;
        out += static_cast<wchar_t>(host[n + 1] - 'a' + 'A');
        out += L':';
        std::wstring rest = WideFromHost(host.substr(n + 2));
        for (wchar_t& c : rest) {
            if (c == L'/')
                c = L'\\';
        }
        out += rest.empty() ? std::wstring(L"\\") : rest;
        return out;
    }
    return WideFromHost(host);
}

DWORD MissingNameCode(std::string const& host)
{
    std::size_t const slash = host.find_last_of('/');
    std::string const parent = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : host.substr(0, slash);
    struct stat st{};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD CodeFromErrno(int err, std::string const& host)
{
    if (err == ENOENT)
        return MissingNameCode(host);
    if (err == ENOTDIR)
        return ERROR_PATH_NOT_FOUND;
    return Win32FromErrno(err);
}

BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

wchar_t UpperCase(wchar_t c)
{
    if (c < 0x80)
        return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 0x20) : c;
    locale_t const locale = UnicodeLocale();
    return locale ? static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(c), locale)) : c;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpperCase(a[i]) != UpperCase(b[i]))
            return false;
    }
    return true;
}

bool IsDeviceName(std::wstring_view component)
{
    std::wstring_view base = component.substr(0, component.find(L'.'));
    while (!base.empty() && base.back() == L' ')
        base.remove_suffix(1);
    for (std::wstring_view const device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (EqualNoCase(base, device))
            return true;
    }
    if (base.size() == 4 && (EqualNoCase(base.substr(0, 3), L"COM") || EqualNoCase(base.substr(0, 3), L"LPT"))) {
        wchar_t const digit = base[3];
        // Windows counts the superscript digits one to three as port numbers too.
        return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
    }
    return false;
}

} // namespace platform::file
