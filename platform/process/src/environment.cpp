/*
 * Lays Windows rules over the host's environ: names match without regard to case, and a table of
 * defaults supplies what the host lacks. Lookup sets the order for single variables: a host entry
 * first, then the default, unless its name is in the removed set. The host entries are read anew
 * on each call, so changes made by other code show up, while the defaults are worked out once. One
 * mutex guards reads and changes; the internal helpers leave locking to their callers, and as the
 * mutex is not recursive, code that holds it must not call EnvironmentEntries or
 * ExpandEnvironmentText.
 */
#include "platform/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "host_text.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/system_folders.h"

extern char** environ;

namespace platform {

namespace {

using process::Utf8FromWide;
using process::WideFromUtf8;

// Allocated and never deleted, so the lock still works when exit handlers or static destructors
// use the environment.
std::mutex& Lock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

// ASCII letters are mapped by hand and so do not depend on the locale; for other characters
// towupper follows the current C locale.
wchar_t Upper(wchar_t c)
{
    if (c < 0x80) {
        return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
    }
    return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

std::wstring UpperName(std::wstring_view name)
{
    std::wstring out;
    for (wchar_t c : name) {
        out += Upper(c);
    }
    return out;
}

bool SameName(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (Upper(a[k]) != Upper(b[k])) {
            return false;
        }
    }
    return true;
}

// A host called build.example.org gives BUILD. The buffer starts zeroed and its last byte is held
// back, so the text is terminated even when the host name is cut; if the call fails the name is
// empty.
std::wstring NetBiosName()
{
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::wstring name = WideFromUtf8(std::string_view(host).substr(0, std::string_view(host).find('.')));
    name = UpperName(name);
    return name.substr(0, 15);
}

using Entries = std::vector<std::pair<std::wstring, std::wstring>>;

// Built at the first use and kept for the life of the process, so a later change of the host name
// does not reach COMPUTERNAME or USERDOMAIN.
Entries const& Defaults()
{
    static Entries const* defaults = [] {
        std::wstring const user = ProcessUserName();
        std::wstring const profile = SystemFolderPath(SystemFolder::Profile);
        std::wstring const computer = NetBiosName();
        // sysconf gives -1 when it cannot tell the count; the table then says 1.
        long const processors = ::sysconf(_SC_NPROCESSORS_ONLN);
        // HOMEPATH is the profile path without its two-character drive, so C:\Users\<user> gives
        // \Users\<user>. The profile must therefore have at least two characters, as substr throws
        // past the end.
        auto* d = new Entries{
            {L"ALLUSERSPROFILE", SystemFolderPath(SystemFolder::ProgramData)},
            {L"APPDATA", SystemFolderPath(SystemFolder::RoamingAppData)},
            {L"CommonProgramFiles", SystemFolderPath(SystemFolder::ProgramFilesCommon)},
            {L"CommonProgramFiles(x86)", SystemFolderPath(SystemFolder::ProgramFilesCommonX86)},
            {L"CommonProgramW6432", SystemFolderPath(SystemFolder::ProgramFilesCommon)},
            {L"COMPUTERNAME", computer},
            {L"ComSpec", SystemFolderPath(SystemFolder::Windows) + L"\\system32\\cmd.exe"},
            {L"HOMEDRIVE", L"C:"},
            {L"HOMEPATH", profile.substr(2)},
            {L"LOCALAPPDATA", SystemFolderPath(SystemFolder::LocalAppData)},
            {L"NUMBER_OF_PROCESSORS", std::to_wstring(processors > 0 ? processors : 1)},
            {L"OS", L"Windows_NT"},
            {L"PATHEXT", L".COM;.EXE;.BAT;.CMD"},
            {L"PROCESSOR_ARCHITECTURE", L"AMD64"},
            {L"ProgramData", SystemFolderPath(SystemFolder::ProgramData)},
            {L"ProgramFiles", SystemFolderPath(SystemFolder::ProgramFiles)},
            {L"ProgramFiles(x86)", SystemFolderPath(SystemFolder::ProgramFilesX86)},
            {L"ProgramW6432", SystemFolderPath(SystemFolder::ProgramFiles)},
            {L"PUBLIC", SystemFolderPath(SystemFolder::Public)},
            {L"SystemDrive", L"C:"},
            {L"SystemRoot", SystemFolderPath(SystemFolder::Windows)},
            {L"TEMP", SystemFolderPath(SystemFolder::Windows) + L"\\Temp"},
            {L"TMP", SystemFolderPath(SystemFolder::Windows) + L"\\Temp"},
            {L"USERDOMAIN", computer},
            {L"USERNAME", user},
            {L"USERPROFILE", profile},
            {L"windir", SystemFolderPath(SystemFolder::Windows)},
        };
        return d;
    }();
    return *defaults;
}

// Upper-case names of defaults that were removed.
std::set<std::wstring>& Removed()
{
    // Without this set a removed default would come back at the next lookup, because unsetenv only
    // affects the host's entries. Names are stored in upper case so that one entry covers every
    // spelling.
    static auto* removed = new std::set<std::wstring>;
    return *removed;
}

// The host entries as (host name, wide name, wide value).
struct HostEntry {
    // The exact host bytes, kept because unsetenv needs the name as the host spells it.
    std::string hostName;
    std::wstring name;
    std::wstring value;
};

// The entries are copies, so a caller may change environ while it walks the result, as
// SetEnvironmentVariableW does.
std::vector<HostEntry> HostEntries()
{
    std::vector<HostEntry> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view const text(*e);
        // A leading "=" belongs to the name (Windows' "=C:" entries).
        std::size_t const eq = text.find('=', 1);
        if (eq == std::string_view::npos) {
            continue;
        }
        entries.push_back({std::string(text.substr(0, eq)), WideFromUtf8(text.substr(0, eq)),
                           WideFromUtf8(text.substr(eq + 1))});
    }
    return entries;
}

// With the lock held.
std::optional<std::wstring> Lookup(std::wstring_view name)
{
    // Holds the first match that differs only in case, while the search goes on for an exact one.
    // With Path and then PATH in the host, asking for PATH gives the second and asking for path
    // gives the first.
    std::optional<std::wstring> folded;
    for (HostEntry const& e : HostEntries()) {
        if (e.name == name) {
            return e.value;
        }
        if (!folded && SameName(e.name, name)) {
            folded = e.value;
        }
    }
    if (folded) {
        return folded;
    }
    // Checked only after the host entries, so a variable that other code has set again is found
    // although its name is still in the set.
    if (Removed().count(UpperName(name)) != 0) {
        return std::nullopt;
    }
    for (auto const& [defaultName, value] : Defaults()) {
        if (SameName(defaultName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// The search for "=" starts at the second character, so =C: is accepted and A=B is not. The test
// for an empty name must come first, or the search would start beyond the terminator.
bool ValidName(wchar_t const* name)
{
    return name != nullptr && *name != L'\0' && std::wcschr(name + 1, L'=') == nullptr;
}

// Needs the lock held, for Lookup. Inserted values are not scanned again: when A has the value
// %B%, the text %A% becomes %B% and stays so.
std::wstring Expand(std::wstring const& text)
{
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t const open = text.find(L'%', i);
        if (open == std::wstring::npos) {
            out.append(text, i, std::wstring::npos);
            break;
        }
        out.append(text, i, open - i);
        std::size_t const close = text.find(L'%', open + 1);
        if (close == std::wstring::npos) {
            out.append(text, open, std::wstring::npos);
            break;
        }
        std::wstring const name = text.substr(open + 1, close - open - 1);
        // Two percent signs in a row enclose an empty name, which is not looked up, so both stay
        // in the text.
        std::optional<std::wstring> const value = name.empty() ? std::nullopt : Lookup(name);
        if (value) {
            out += *value;
        } else {
            out.append(text, open, close - open + 1);
        }
        i = close + 1;
    }
    return out;
}

} // namespace

// Host entries come first in environ order, then the defaults that the host does not override.
// Host names that differ only in case are all listed.
std::vector<std::wstring> EnvironmentEntries()
{
    std::lock_guard guard(Lock());
    std::vector<std::wstring> out;
    std::vector<HostEntry> const host = HostEntries();
    for (HostEntry const& e : host) {
        out.push_back(e.name + L"=" + e.value);
    }
    for (auto const& [name, value] : Defaults()) {
        // Starts as true for a removed default, which keeps it out of the list just as a host
        // entry of the same name does.
        bool present = Removed().count(UpperName(name)) != 0;
        for (HostEntry const& e : host) {
            present = present || SameName(e.name, name);
        }
        if (!present) {
            out.push_back(name + L"=" + value);
        }
    }
    return out;
}

std::wstring ExpandEnvironmentText(std::wstring const& text)
{
    std::lock_guard guard(Lock());
    return Expand(text);
}

} // namespace platform

DWORD GetEnvironmentVariableW(wchar_t const* name, wchar_t* buffer, DWORD size)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::optional<std::wstring> value;
    {
        // The lock covers only the lookup; the value is a copy, so the rest runs without it.
        std::lock_guard guard(platform::Lock());
        value = platform::Lookup(name);
    }
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // Equal is too small as well, since the terminator needs a place: a value of 3 characters with
    // size 3 returns 4, and with size 4 it is copied and returns 3.
    if (buffer == nullptr || size <= value->size()) {
        return static_cast<DWORD>(value->size() + 1);
    }
    std::memcpy(buffer, value->c_str(), (value->size() + 1) * sizeof(wchar_t));
    // The return value 0 also stands for a missing variable, so the last error is cleared to let
    // the caller tell an empty value apart.
    if (value->empty()) {
        SetLastError(ERROR_SUCCESS);
    }
    return static_cast<DWORD>(value->size());
}

BOOL SetEnvironmentVariableW(wchar_t const* name, wchar_t const* value)
{
    if (!platform::ValidName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard guard(platform::Lock());
    // Done for setting as well as removing. Otherwise setting PATH beside a host Path would leave
    // two variables that count as one name here.
    for (platform::HostEntry const& e : platform::HostEntries()) {
        if (platform::SameName(e.name, name)) {
            ::unsetenv(e.hostName.c_str());
        }
    }
    std::wstring const upper = platform::UpperName(name);
    if (value == nullptr) {
        // Recorded for any name, whether or not it has a default; for a name without one the entry
        // has no effect.
        platform::Removed().insert(upper);
        return TRUE;
    }
    // With the mark gone, the default can show again if other code later takes the variable out of
    // the host environment.
    platform::Removed().erase(upper);
    if (::setenv(platform::process::Utf8FromWide(name).c_str(), platform::process::Utf8FromWide(value).c_str(), 1) !=
        0) {
        platform::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD ExpandEnvironmentStringsW(wchar_t const* source, wchar_t* destination, DWORD size)
{
    if (source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring const expanded = platform::ExpandEnvironmentText(source);
    // Counts the terminator: A%OS% with the default OS becomes AWindows_NT, 11 characters, so 12
    // is returned. The caller learns that nothing was written by comparing this with its size.
    auto const needed = static_cast<DWORD>(expanded.size() + 1);
    if (destination != nullptr && size >= needed) {
        std::memcpy(destination, expanded.c_str(), needed * sizeof(wchar_t));
    }
    return needed;
}

BOOL ExpandEnvironmentStringsForUserW(HANDLE /*token*/, wchar_t const* source, wchar_t* destination, DWORD size)
{
    if (source == nullptr || destination == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD const needed = ExpandEnvironmentStringsW(source, destination, size);
    // The source is not null here, so the size is at least 1 and cannot be mistaken for a failure.
    // A buffer of exactly the needed size is enough.
    if (needed > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

wchar_t* GetEnvironmentStringsW()
{
    std::wstring block;
    for (std::wstring const& entry : platform::EnvironmentEntries()) {
        block += entry;
        block += L'\0';
    }
    // Ends the list: A=1 and B=2 are stored as A=1, null, B=2, null, null.
    block += L'\0';
    auto* out = new wchar_t[block.size()];
    // Copied by length, because a string copy would stop at the null after the first entry.
    std::memcpy(out, block.data(), block.size() * sizeof(wchar_t));
    return out;
}

BOOL FreeEnvironmentStringsW(wchar_t* block)
{
    // Matches the new[] in GetEnvironmentStringsW, so only blocks from there may be passed; a null
    // pointer does nothing.
    delete[] block;
    return TRUE;
}
