/*
 * Maps UNC names to host folders through a text table kept below the machine root, and keeps a
 * second list of the shares marked as down. Lookups read these files afresh on each call, so
 * nothing is cached and a change by another process is seen by the next call. Adding a share or
 * changing its network state rewrites one whole file under a process-wide lock. HostPathOfName
 * sends UNC names to the table and other names to HostPathFromWindows, while the two calls at the
 * end answer from the down list or from the shape of the path alone.
 */
#include "platform/net_share.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "host_names.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/host_path.h"
#include "platform/machine_root.h"
#include "platform/utf8_encode.h"

namespace platform {

namespace {

using file::EqualNoCase;
using file::IsSeparator;
using file::WideFromHost;

// ReadTable has already checked both parts: the folder is absolute, has no dot steps and ends in
// no slash unless it is "/" itself.
struct ShareEntry {
    std::wstring name; // "\\HOST\SHARE"
    std::string folder;
};

// Writers in this process take turns; another process's write is a whole file
// renamed into place, so a reader never sees half of one.
std::mutex g_writeLock;

std::string NetFolder() { return MachineRoot() + "/net"; }

// A file that cannot be opened gives no lines, so an absent table means no shares and an absent
// down list means none is down.
std::vector<std::string> ReadLines(std::string const& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // A table saved with Windows line ends still works; a carriage return left on the line
        // would make IsPlainHostFolder refuse the folder.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The caller holds g_writeLock. The process id in the temporary name keeps processes apart, but
// two threads would write to the same temporary. The result of mkdir is not looked at: the folder
// mostly exists, and a real failure shows when the temporary cannot be opened.
bool WriteLines(std::string const& path, std::vector<std::string> const& lines)
{
    ::mkdir(NetFolder().c_str(), 0755);
    std::string const temporary = path + ".new." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (std::string const& line : lines)
            out << line << '\n';
        // Flushing before the test brings out a late write error, such as a full disk, while the
        // old file is still in place.
        out.flush();
        if (!out) {
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string Utf8(std::wstring_view text)
{
    std::string out;
    for (wchar_t const c : text)
        AppendUtf8(out, static_cast<char32_t>(c));
    return out;
}

// "\\HOST\SHARE" with both parts non-empty, or false.
bool SplitShareName(std::wstring_view name, std::wstring_view& host, std::wstring_view& share)
{
    // The shortest share name, "\\a\b", has five characters.
    if (name.size() < 5 || !IsSeparator(name[0]) || !IsSeparator(name[1]))
        return false;
    name.remove_prefix(2);
    std::size_t const cut = name.find_first_of(L"\\/");
    // A cut at 0 is an empty host, as in "\\\share"; a cut at the last character is an empty
    // share, as in "\\host\".
    if (cut == std::wstring_view::npos || cut == 0 || cut + 1 >= name.size())
        return false;
    host = name.substr(0, cut);
    share = name.substr(cut + 1);
    // A further separator means a path below a share, not the share itself, and the hosts "." and
    // "?" belong to device paths.
    if (share.find_first_of(L"\\/") != std::wstring_view::npos || host == L"." || host == L"?")
        return false;
    return true;
}

// An absolute host folder without "." or ".." steps, so that nothing below a
// share climbs out of what the table names.
bool IsPlainHostFolder(std::string_view folder)
{
    // Tab and line breaks separate the fields and lines of the table, so a folder holding one
    // could not be read back.
    if (folder.empty() || folder[0] != '/' || folder.find_first_of("\t\n\r") != std::string_view::npos)
        return false;
    // The added slash lets one search also find a step at the end: "/srv/.." becomes "/srv/../"
    // and is refused, while "/srv/..data" passes.
    std::string const bounded = std::string(folder) + "/";
    return bounded.find("/../") == std::string::npos && bounded.find("/./") == std::string::npos;
}

// A line that does not parse is skipped on its own, so one bad entry does not hide the others.
std::vector<ShareEntry> ReadTable()
{
    std::vector<ShareEntry> entries;
    for (std::string const& line : ReadLines(ShareTablePath())) {
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t const tab = line.find('\t');
        if (tab == std::string::npos || !IsPlainHostFolder(std::string_view(line).substr(tab + 1)))
            continue;
        std::wstring const name = WideFromHost(std::string_view(line).substr(0, tab));
        std::wstring_view host;
        std::wstring_view share;
        if (!SplitShareName(name, host, share))
            continue;
        std::string folder = line.substr(tab + 1);
        // "/srv/data//" becomes "/srv/data"; the size test keeps "/" from becoming empty.
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        entries.push_back(ShareEntry{name, std::move(folder)});
    }
    return entries;
}

bool IsDown(std::wstring_view name)
{
    for (std::string const& line : ReadLines(SharesDownPath())) {
        if (!line.empty() && EqualNoCase(WideFromHost(line), name))
            return true;
    }
    return false;
}

// The result points into the table, which the caller must keep alive and unchanged while using it.
// Of duplicate names the first wins.
ShareEntry const* FindShare(std::vector<ShareEntry> const& table, std::wstring_view name)
{
    for (ShareEntry const& entry : table) {
        if (EqualNoCase(entry.name, name))
            return &entry;
    }
    return nullptr;
}

} // namespace

// The long form "\\?\UNC\..." matches here too, so HostPathFromUnc has to rewrite it before
// asking.
bool IsDeviceForm(std::wstring_view path)
{
    return path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == L'.' || path[2] == L'?') &&
           IsSeparator(path[3]);
}

std::string ShareTablePath() { return NetFolder() + "/shares"; }

std::string SharesDownPath() { return NetFolder() + "/down"; }

bool AddNetworkShare(std::wstring_view share, std::string_view hostFolder)
{
    std::wstring_view host;
    std::wstring_view shareName;
    if (!SplitShareName(share, host, shareName) || !IsPlainHostFolder(hostFolder))
        return false;
    // The name is rebuilt with backslashes, so "//host/share" is stored just as "\\host\share" is.
    std::wstring const name = L"\\\\" + std::wstring(host) + L"\\" + std::wstring(shareName);
    // The lock covers both the reading and the writing; otherwise two threads adding shares could
    // each drop the other's line.
    std::lock_guard<std::mutex> const lock(g_writeLock);
    std::vector<std::string> kept;
    for (std::string const& line : ReadLines(ShareTablePath())) {
        std::size_t const tab = line.find('\t');
        // An older entry of the same name is left out and thus replaced. Comments and lines
        // without a tab are carried over as they are.
        if (tab != std::string::npos && EqualNoCase(WideFromHost(std::string_view(line).substr(0, tab)), name))
            continue;
        kept.push_back(line);
    }
    kept.push_back(Utf8(name) + "\t" + std::string(hostFolder));
    return WriteLines(ShareTablePath(), kept);
}

bool SetShareNetwork(std::wstring_view share, bool up)
{
    std::vector<ShareEntry> const table = ReadTable();
    ShareEntry const* const entry = FindShare(table, share);
    if (!entry)
        return false;
    std::lock_guard<std::mutex> const lock(g_writeLock);
    std::vector<std::string> kept;
    for (std::string const& line : ReadLines(SharesDownPath())) {
        // The share's own line is dropped in both directions, so marking it down twice still
        // leaves a single line.
        if (!line.empty() && !EqualNoCase(WideFromHost(line), entry->name))
            kept.push_back(line);
    }
    if (!up)
        kept.push_back(Utf8(entry->name));
    return WriteLines(SharesDownPath(), kept);
}

bool AllSharesUp()
{
    for (std::string const& line : ReadLines(SharesDownPath())) {
        if (!line.empty())
            return false;
    }
    return true;
}

std::string HostPathFromUnc(std::wstring_view path, DWORD& error)
{
    // Set first, so that each early return below carries this code; only the successful end
    // changes it.
    error = ERROR_BAD_NETPATH;
    constexpr std::wstring_view kLongUnc = L"\\\\?\\UNC\\";
    // Declared outside the block because path, and later parts, are views into it.
    std::wstring longForm;
    if (path.size() > kLongUnc.size() && EqualNoCase(path.substr(0, kLongUnc.size()), kLongUnc)) {
        longForm = L"\\\\" + std::wstring(path.substr(kLongUnc.size()));
        path = longForm;
    }
    if (path.size() < 3 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || IsDeviceForm(path))
        return {};
    std::vector<std::wstring_view> parts;
    std::size_t i = 2;
    // A run of separators counts as one, so "\\host\\share\\a" gives the parts "host", "share" and
    // "a".
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i]))
            ++i;
        std::size_t const start = i;
        while (i < path.size() && !IsSeparator(path[i]))
            ++i;
        if (i > start)
            parts.push_back(path.substr(start, i - start));
    }
    if (parts.size() < 2)
        return {};
    std::wstring const name = L"\\\\" + std::wstring(parts[0]) + L"\\" + std::wstring(parts[1]);
    std::vector<ShareEntry> const table = ReadTable();
    ShareEntry const* const entry = FindShare(table, name);
    // A share that is down fails with the same code as an unknown one.
    if (!entry || IsDown(entry->name))
        return {};
    std::vector<std::wstring_view> kept;
    for (std::size_t k = 2; k < parts.size(); ++k) {
        if (parts[k] == L".")
            continue;
        // Steps are resolved on the text alone, and ".." at the top of the share is dropped.
        // "\\h\s\a\..\..\b" therefore ends at "b" directly below the share's folder.
        if (parts[k] == L"..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(parts[k]);
    }
    // A share of "/" starts from an empty string, so that its parts give "/a" and not "//a"; the
    // return line restores "/" when no part follows.
    std::string out = entry->folder == "/" ? std::string() : entry->folder;
    for (std::wstring_view const part : kept) {
        out += '/';
        out += Utf8(part);
    }
    error = ERROR_SUCCESS;
    return out.empty() ? std::string("/") : out;
}

// An empty result means failure. For names that are not UNC, error is written only then, so
// callers must not read it after a success.
std::string HostPathOfName(std::wstring_view name, DWORD& error)
{
    if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1]) && !IsDeviceForm(name))
        return HostPathFromUnc(name, error);
    std::string host = HostPathFromWindows(name);
    if (host.empty())
        error = ERROR_PATH_NOT_FOUND;
    return host;
}

} // namespace platform

// One share marked down is enough for FALSE. The last error is then cleared, and flags is written
// only with TRUE.
BOOL IsNetworkAlive(DWORD* flags)
{
    if (!platform::AllSharesUp()) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    if (flags)
        *flags = NETWORK_ALIVE_LAN;
    return TRUE;
}

BOOL PathIsNetworkPathW(wchar_t const* path)
{
    if (!path)
        return FALSE;
    std::wstring_view const text(path);
    constexpr std::wstring_view kLongUnc = L"\\\\?\\UNC\\";
    if (text.size() > kLongUnc.size() && platform::file::EqualNoCase(text.substr(0, kLongUnc.size()), kLongUnc))
        return TRUE;
    // A host alone is enough, so "\\h" counts as a network path. The share need not be in the
    // table or be up.
    return text.size() >= 3 && platform::file::IsSeparator(text[0]) && platform::file::IsSeparator(text[1]) &&
           !platform::file::IsSeparator(text[2]) && !platform::IsDeviceForm(text);
}
