#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"

namespace platform {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Where the walk starts and the components after it; the machine root itself
// may lie behind links of the host, nothing below it may.
struct Walk {
    std::string start;
    std::vector<std::string> folders;
    std::string file;
};

DWORD Split(std::wstring_view windowsPath, Walk& walk)
{
    std::string const host = HostPathFromWindows(windowsPath);
    if (host.empty())
        return ERROR_BAD_PATHNAME;
    std::string const root = MachineRoot();
    std::string rest;
    if (host.size() > root.size() && host.compare(0, root.size(), root) == 0 && host[root.size()] == '/') {
        walk.start = root;
        rest = host.substr(root.size() + 1);
    } else if (host[0] == '/') {
        walk.start = "/";
        rest = host.substr(1);
    } else {
        walk.start = ".";
        rest = host;
    }
    std::size_t begin = 0;
    while (begin <= rest.size()) {
        std::size_t end = rest.find('/', begin);
        if (end == std::string::npos)
            end = rest.size();
        if (end > begin)
            walk.folders.push_back(rest.substr(begin, end - begin));
        begin = end + 1;
    }
    if (walk.folders.empty())
        return ERROR_BAD_PATHNAME;
    walk.file = std::move(walk.folders.back());
    walk.folders.pop_back();
    return ERROR_SUCCESS;
}

// The code for a component that could not be opened: a link is refused.
DWORD RefusalOf(int dir, std::string const& name, int err)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ERROR_ACCESS_DENIED;
    if (err == ENOENT || err == ENOTDIR)
        return ERROR_PATH_NOT_FOUND;
    return Win32FromErrno(err);
}

// Opens the folder that holds the file, creating missing folders when asked.
DWORD OpenFolder(Walk const& walk, bool create, Descriptor& folder)
{
    Descriptor current(::open(walk.start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.Get() < 0)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno);
    for (std::string const& name : walk.folders) {
        int const flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(current.Get(), name.c_str(), flags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.Get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST)
                return Win32FromErrno(errno);
            next = ::openat(current.Get(), name.c_str(), flags);
        }
        if (next < 0)
            return RefusalOf(current.Get(), name, errno);
        current = Descriptor(next);
    }
    folder = std::move(current);
    return ERROR_SUCCESS;
}

} // namespace

LogFile::~LogFile() { Close(); }

LogFile::LogFile(LogFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

DWORD LogFile::Open(std::wstring_view windowsPath, LogFileOpening opening)
{
    Close();
    Walk walk;
    if (DWORD const split = Split(windowsPath, walk); split != ERROR_SUCCESS)
        return split;
    Descriptor folder;
    if (DWORD const opened = OpenFolder(walk, false, folder); opened != ERROR_SUCCESS)
        return opened;
    // Non-blocking, so that a planted FIFO cannot hold the writer up; no
    // O_TRUNC, so that nothing is emptied before the checks below.
    Descriptor file(::openat(folder.Get(), walk.file.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (file.Get() < 0) {
        int const err = errno;
        if (err == ENXIO || err == EISDIR)
            return ERROR_ACCESS_DENIED;
        return RefusalOf(folder.Get(), walk.file, err);
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0)
        return Win32FromErrno(errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != ::geteuid() && st.st_uid != 0))
        return ERROR_ACCESS_DENIED;
    int const flags = ::fcntl(file.Get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
    if (opening == LogFileOpening::Empty && ::ftruncate(file.Get(), 0) != 0)
        return Win32FromErrno(errno);
    m_fd = file.Release();
    return ERROR_SUCCESS;
}

DWORD LogFile::Append(void const* data, std::size_t size)
{
    if (m_fd < 0)
        return ERROR_INVALID_HANDLE;
    if (size == 0)
        return ERROR_SUCCESS;
    ssize_t const written = ::write(m_fd, data, size);
    if (written < 0)
        return Win32FromErrno(errno);
    return static_cast<std::size_t>(written) == size ? ERROR_SUCCESS : ERROR_DISK_FULL;
}

void LogFile::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

DWORD CreateLogFolders(std::wstring_view windowsPath)
{
    Walk walk;
    if (DWORD const split = Split(windowsPath, walk); split != ERROR_SUCCESS)
        return split;
    Descriptor folder;
    return OpenFolder(walk, true, folder);
}

} // namespace platform
