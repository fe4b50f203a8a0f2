// The at-restart list lives in the file "pending_renames" of the machine root,
// one entry a line in UTF-8: "D\t<name>" for a deletion, "R\t<name>\t<new>"
// for a rename (upper case: replace an existing target, lower case: not).
// Writers append under an exclusive lock, so entries of concurrent processes
// keep their order of arrival.

#include "pending_renames.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "host_names.h"
#include "platform/errors.h"
#include "platform/file_management.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/utf8_encode.h"

namespace platform::file {

namespace {

std::string ListPath() { return MachineRoot() + "/pending_renames"; }

// Lone surrogates are kept, so a name comes back as it went in.
std::string Utf8(std::wstring const& text) { return Utf8Of(text); }

// Tab and line feed delimit the fields and entries of the list. Refusing them, with the other
// characters below 0x20, lets names be stored without escaping. The name must not be null.
bool HasControl(wchar_t const* name)
{
    for (; *name; ++name)
        if (static_cast<char32_t>(*name) < 0x20)
            return true;
    return false;
}

// The target stays empty for a deletion.
struct Entry {
    char kind; // 'D', 'R' or 'r'
    std::wstring existing;
    std::wstring target;
};

std::vector<Entry> ReadEntries(int fd)
{
    std::string bytes;
    char chunk[8192];
    ssize_t got;
    ::lseek(fd, 0, SEEK_SET);
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(got));
    std::vector<Entry> entries;
    std::size_t start = 0;
    // Only text closed by a line feed counts as an entry; a tail without one is left out.
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string const line = bytes.substr(start, end - start);
        // The shortest entry is a kind, a tab and one character of name.
        if (line.size() < 3 || line[1] != '\t')
            continue;
        std::string const rest = line.substr(2);
        std::size_t const tab = rest.find('\t');
        // Without a second tab, substr takes the whole rest as the name. For "R\ta\tb" the rest is
        // "a\tb", which gives "a" here and "b" as the target.
        Entry entry{line[0], WideFromHost(rest.substr(0, tab)), {}};
        if (tab != std::string::npos)
            entry.target = WideFromHost(rest.substr(tab + 1));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Holds the list open and locked for as long as the object lives. A failure to open or to lock
// shows as a negative Fd(), which callers test before use.
class LockedList {
public:
    explicit LockedList(int flags) : m_fd(::open(ListPath().c_str(), flags | O_CLOEXEC, 0644))
    {
        // Readers share the lock and writers hold it alone. The mask strips flags such as O_CREAT
        // and O_APPEND, which would spoil the comparison.
        if (m_fd >= 0 && ::flock(m_fd, (flags & O_ACCMODE) == O_RDONLY ? LOCK_SH : LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~LockedList()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    LockedList(LockedList const&) = delete;
    LockedList& operator=(LockedList const&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool Exists(std::string const& host)
{
    struct stat st{};
    return ::lstat(host.c_str(), &st) == 0;
}

} // namespace

// The names are stored as given and are translated to host paths only when the list is carried
// out. A null newName asks for a deletion.
BOOL AddPendingRename(wchar_t const* existingName, wchar_t const* newName, bool replace)
{
    if (HasControl(existingName) || (newName && HasControl(newName)))
        return Fail(ERROR_INVALID_NAME);
    std::string line = newName ? std::string(replace ? "R\t" : "r\t") + Utf8(existingName) + "\t" + Utf8(newName)
                               : "D\t" + Utf8(existingName);
    line.push_back('\n');
    LockedList list(O_WRONLY | O_CREAT | O_APPEND);
    if (list.Fd() < 0)
        return Fail(CodeFromErrno(errno, ListPath()));
    // The entry goes out in one write, and a short count is a failure too.
    if (::write(list.Fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return Fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return TRUE;
}

} // namespace platform::file

namespace platform {

// A missing list gives an empty result, since the file is not created here. A pair with an empty
// second name is a deletion; whether a rename may replace its target is not passed on.
std::vector<std::pair<std::wstring, std::wstring>> PendingFileRenames()
{
    std::vector<std::pair<std::wstring, std::wstring>> pending;
    file::LockedList list(O_RDONLY);
    if (list.Fd() < 0)
        return pending;
    for (auto& entry : file::ReadEntries(list.Fd()))
        pending.emplace_back(std::move(entry.existing), std::move(entry.target));
    return pending;
}

void CarryOutPendingFileRenames(std::vector<std::wstring>* report)
{
    // The exclusive lock is held until the list has been emptied, so an entry another process adds
    // meanwhile waits and is not wiped out with the old ones.
    file::LockedList list(O_RDWR);
    if (list.Fd() < 0)
        return;
    auto note = [report](std::wstring line) {
        if (report)
            report->push_back(std::move(line));
    };
    // Entries run in list order, so a later one sees what an earlier one did. One that fails is
    // noted and not kept for another try.
    for (auto const& entry : file::ReadEntries(list.Fd())) {
        std::string source;
        if (!file::HostPathOf(entry.existing.c_str(), source)) {
            note(L"failed " + entry.existing + L" (" + std::to_wstring(GetLastError()) + L")");
            continue;
        }
        if (entry.kind == 'D') {
            struct stat st{};
            int result = -1;
            // A link to a folder is unlinked itself, not followed, and rmdir removes only an empty
            // folder. If lstat fails, result stays -1 and the note reports its error.
            if (::lstat(source.c_str(), &st) == 0)
                result = S_ISDIR(st.st_mode) ? ::rmdir(source.c_str()) : ::unlink(source.c_str());
            if (result == 0)
                note(L"deleted " + entry.existing);
            else
                note(L"failed " + entry.existing + L" (" + std::to_wstring(file::CodeFromErrno(errno, source)) + L")");
            continue;
        }
        std::string target;
        if (!file::HostPathOf(entry.target.c_str(), target)) {
            note(L"failed " + entry.existing + L" (" + std::to_wstring(GetLastError()) + L")");
            continue;
        }
        // rename would replace an existing target without asking, so the lower-case kind has to be
        // tested first.
        if (entry.kind == 'r' && file::Exists(target)) {
            note(L"failed " + entry.existing + L" (" + std::to_wstring(ERROR_ALREADY_EXISTS) + L")");
            continue;
        }
        if (::rename(source.c_str(), target.c_str()) == 0)
            note(L"renamed " + entry.existing + L" to " + entry.target);
        else
            note(L"failed " + entry.existing + L" (" + std::to_wstring(file::CodeFromErrno(errno, source)) + L")");
    }
    // The file is emptied rather than removed, so a process already waiting for its lock appends
    // to the list that the next run reads.
    if (::ftruncate(list.Fd(), 0) != 0)
        note(L"failed to empty the list (" + std::to_wstring(errno) + L")");
}

} // namespace platform
