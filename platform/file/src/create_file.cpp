// CreateFileW, the file object's life, and the device names other stand-ins own.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "attributes.h"
#include "file_object.h"
#include "host_names.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "share_access.h"

namespace platform::file {

kernel::GenericMapping const kFileMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                          FILE_ALL_ACCESS};

File::File(int fd, std::string hostPath, DWORD access, DWORD flags, bool directory)
    : m_fd(fd), m_hostPath(std::move(hostPath)), m_flags(flags), m_directory(directory),
      m_appendOnly((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA))
{
}

File::~File()
{
    if (m_flags & FILE_FLAG_DELETE_ON_CLOSE)
        DeleteNow();
    ::close(m_fd);
}

// The file may have been renamed since it was opened; the descriptor knows
// where it is now. Only the very file we hold is removed.
void File::DeleteNow()
{
    std::string path = m_hostPath;
    char link[PATH_MAX];
    std::string const proc = "/proc/self/fd/" + std::to_string(m_fd);
    ssize_t const n = ::readlink(proc.c_str(), link, sizeof link);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof link) {
        path.assign(link, static_cast<std::size_t>(n));
        constexpr std::string_view kGone = " (deleted)";
        if (path.size() > kGone.size() && path.compare(path.size() - kGone.size(), kGone.size(), kGone) == 0)
            return;
    }
    struct stat held{};
    struct stat named{};
    if (::fstat(m_fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0)
        return;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return;
    if (m_directory)
        ::rmdir(path.c_str());
    else
        ::unlink(path.c_str());
}

void File::AddSection(std::uint64_t size)
{
    std::lock_guard lock(m_sectionLock);
    m_sections.insert(size);
}

void File::RemoveSection(std::uint64_t size)
{
    std::lock_guard lock(m_sectionLock);
    auto const it = m_sections.find(size);
    if (it != m_sections.end())
        m_sections.erase(it);
}

std::uint64_t File::LargestSection()
{
    std::lock_guard lock(m_sectionLock);
    return m_sections.empty() ? 0 : *m_sections.rbegin();
}

namespace {

struct DeviceNamespace {
    std::wstring prefix;
    DeviceOpenFunction open;
};

std::mutex& DeviceLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::vector<DeviceNamespace>& Devices()
{
    static auto* devices = new std::vector<DeviceNamespace>;
    return *devices;
}

DeviceOpenFunction DeviceFor(std::wstring_view name)
{
    std::lock_guard lock(DeviceLock());
    for (DeviceNamespace const& device : Devices()) {
        if (name.size() >= device.prefix.size() && EqualNoCase(name.substr(0, device.prefix.size()), device.prefix))
            return device.open;
    }
    return nullptr;
}

std::wstring_view LastComponent(std::wstring_view name)
{
    std::size_t const cut = name.find_last_of(L"\\/:");
    return cut == std::wstring_view::npos ? name : name.substr(cut + 1);
}

HANDLE Refuse(DWORD code)
{
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

HANDLE RefuseAndClose(int fd, DWORD code)
{
    ::close(fd);
    return Refuse(code);
}

HANDLE Publish(int fd, std::string host, DWORD access, DWORD flags, bool directory, bool inherit, DWORD lastError)
{
    auto file = std::make_shared<File>(fd, std::move(host), access, flags, directory);
    HANDLE const handle = kernel::InsertHandle(std::move(file), access, inherit);
    if (!handle)
        return INVALID_HANDLE_VALUE;
    SetLastError(lastError);
    return handle;
}

mode_t CreationMode(DWORD attributes, SECURITY_ATTRIBUTES const* securityAttributes, std::string const& host);

// How one open asks the host for the file.
struct OpenRequest {
    std::string const& host;
    int flags;        // O_CLOEXEC, O_APPEND ... without the access mode
    bool wantRead;    // reads or executes data
    bool wantWrite;   // writes or appends data
    mode_t createMode;
};

// Opens an existing name: read and write when writing (the share marks need
// a readable descriptor), falling back to what the permissions allow; a folder
// opens for reading.
int OpenExisting(OpenRequest const& request)
{
    char const* path = request.host.c_str();
    int fd = ::open(path, (request.wantWrite ? O_RDWR : O_RDONLY) | request.flags);
    if (fd < 0 && errno == EACCES && request.wantWrite && !request.wantRead)
        fd = ::open(path, O_WRONLY | request.flags);
    if (fd < 0 && errno == EACCES && !request.wantRead && !request.wantWrite)
        fd = ::open(path, O_PATH | (request.flags & O_CLOEXEC));
    if (fd < 0 && errno == EISDIR)
        fd = ::open(path, O_RDONLY | O_DIRECTORY | (request.flags & O_CLOEXEC));
    return fd;
}

int CreateExclusive(OpenRequest const& request)
{
    return ::open(request.host.c_str(), (request.wantWrite ? O_RDWR : O_RDONLY) | O_CREAT | O_EXCL | request.flags,
                  request.createMode);
}

// Whether a creation descriptor lets only the file's owner in: a present,
// non-NULL DACL whose every ACE that applies to the file itself allows the
// descriptor's owner (or CREATOR OWNER). Such a file is made readable and
// writable by the creating account alone; any other descriptor is not mapped
// and leaves the usual mode. The descriptor is the caller's own self-relative
// block, read within what its offsets claim, as AccessCheck reads it.
bool GrantsOwnerOnly(void const* descriptor)
{
    if (!descriptor)
        return false;
    auto const* base = static_cast<unsigned char const*>(descriptor);
    auto word = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, base + at, sizeof v);
        return v;
    };
    auto dword = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, base + at, sizeof v);
        return v;
    };
    constexpr std::uint16_t kDaclPresent = 0x0004;
    constexpr std::uint16_t kSelfRelative = 0x8000;
    std::uint16_t const control = word(2);
    if (!(control & kSelfRelative) || !(control & kDaclPresent))
        return false;
    std::uint32_t const ownerOffset = dword(4);
    std::uint32_t const daclOffset = dword(16);
    if (daclOffset == 0)
        return false; // a NULL DACL lets everyone in
    auto sidLength = [&](std::size_t at) { return std::size_t{8} + 4u * base[at + 1]; };
    static unsigned char const kCreatorOwner[] = {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};
    std::uint16_t const aceCount = word(daclOffset + 4);
    if (aceCount == 0)
        return false;
    std::size_t at = daclOffset + 8;
    bool anyApplies = false;
    for (std::uint16_t i = 0; i < aceCount; ++i) {
        unsigned char const type = base[at];
        unsigned char const flags = base[at + 1];
        std::uint16_t const size = word(at + 2);
        constexpr unsigned char kAllowed = 0;
        constexpr unsigned char kInheritOnly = 0x08;
        if (!(flags & kInheritOnly)) {
            if (type != kAllowed)
                return false;
            std::size_t const sid = at + 8;
            std::size_t const length = sidLength(sid);
            bool const owner = ownerOffset != 0 && sidLength(ownerOffset) == length &&
                               std::memcmp(base + ownerOffset, base + sid, length) == 0;
            bool const creator = length == sizeof kCreatorOwner && std::memcmp(kCreatorOwner, base + sid, length) == 0;
            if (!owner && !creator)
                return false;
            anyApplies = true;
        }
        at += size;
    }
    return anyApplies;
}

HANDLE OpenNullDevice(DWORD access, bool inherit)
{
    int const fd = ::open("/dev/null", O_RDWR | O_NOCTTY | (inherit ? 0 : O_CLOEXEC));
    if (fd < 0)
        return Refuse(platform::Win32FromErrno(errno));
    return Publish(fd, "/dev/null", access, 0, false, inherit, ERROR_SUCCESS);
}

mode_t CreationMode(DWORD attributes, SECURITY_ATTRIBUTES const* securityAttributes, std::string const& host)
{
    bool const readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    mode_t mode = readOnly ? 0444 : 0644;
    if (securityAttributes && GrantsOwnerOnly(securityAttributes->lpSecurityDescriptor))
        mode = readOnly ? 0400 : 0600;
    // A program file that is written can be run, as on Windows, where no
    // execute permission stands between the two.
    bool const program = host.size() > 4 && ::strcasecmp(host.c_str() + host.size() - 4, ".exe") == 0;
    return program ? mode | ((mode & 0444) >> 2) : mode;
}

} // namespace

} // namespace platform::file

namespace platform {

void RegisterDeviceNamespace(std::wstring_view prefix, DeviceOpenFunction open)
{
    std::lock_guard lock(file::DeviceLock());
    for (file::DeviceNamespace const& device : file::Devices()) {
        if (file::EqualNoCase(device.prefix, prefix))
            return;
    }
    file::Devices().push_back(file::DeviceNamespace{std::wstring(prefix), open});
}

} // namespace platform

using namespace platform::file;

HANDLE CreateFileW(wchar_t const* fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE)
{
    if (!fileName)
        return Refuse(ERROR_INVALID_PARAMETER);
    if (platform::DeviceOpenFunction const open = DeviceFor(fileName))
        return open(fileName, desiredAccess, shareMode, securityAttributes, creationDisposition, flagsAndAttributes);
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING)
        return Refuse(ERROR_INVALID_PARAMETER);
    std::string host;
    if (!HostPathOf(fileName, host))
        return INVALID_HANDLE_VALUE;

    bool const inherit = securityAttributes && securityAttributes->bInheritHandle;
    if (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE)
        desiredAccess |= DELETE;
    DWORD const access = platform::kernel::MapAccess(platform::file::kFileMapping, desiredAccess);
    std::wstring_view const last = LastComponent(fileName);
    if (IsDeviceName(last)) {
        std::wstring_view const base = last.substr(0, last.find(L'.'));
        if (EqualNoCase(base.substr(0, 3), L"NUL"))
            return OpenNullDevice(access, inherit);
        return Refuse(ERROR_FILE_NOT_FOUND);
    }
    if (creationDisposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA))
        return Refuse(ERROR_INVALID_PARAMETER);

    DWORD const attributes = flagsAndAttributes & 0xFFFF & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
    int flags = O_NOCTTY | (inherit ? 0 : O_CLOEXEC);
    // Only a handle that may append but not write lands every write at the end.
    if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA))
        flags |= O_APPEND;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH)
        flags |= O_DSYNC;
    OpenRequest const request{host, flags, (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0,
                              (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0,
                              CreationMode(attributes, securityAttributes, host)};

    bool created = false;
    int fd = -1;
    switch (creationDisposition) {
    case CREATE_NEW:
        fd = CreateExclusive(request);
        if (fd < 0)
            return Refuse(errno == EEXIST ? ERROR_FILE_EXISTS : CodeFromErrno(errno, host));
        created = true;
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // Create or open, and know which: a name removed in between is tried again.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            fd = CreateExclusive(request);
            if (fd >= 0) {
                created = true;
            } else if (errno == EEXIST) {
                fd = OpenExisting(request);
                if (fd < 0 && errno != ENOENT)
                    break;
            } else {
                break;
            }
        }
        if (fd < 0)
            return Refuse(CodeFromErrno(errno, host));
        break;
    default:
        fd = OpenExisting(request);
        if (fd < 0)
            return Refuse(CodeFromErrno(errno, host));
        break;
    }

    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return RefuseAndClose(fd, platform::Win32FromErrno(errno));
    bool const directory = S_ISDIR(st.st_mode);
    if (directory) {
        if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || creationDisposition == CREATE_ALWAYS ||
            creationDisposition == TRUNCATE_EXISTING)
            return RefuseAndClose(fd, ERROR_ACCESS_DENIED);
    } else if (!created) {
        bool const replaces = creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING;
        if (IsReadOnlyMode(st.st_mode) &&
            (request.wantWrite || replaces || (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE)))
            return RefuseAndClose(fd, ERROR_ACCESS_DENIED);
        // Replacing a hidden or system file must say so again.
        if (creationDisposition == CREATE_ALWAYS &&
            (AttributesOf(host, fd, st.st_mode) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~attributes))
            return RefuseAndClose(fd, ERROR_ACCESS_DENIED);
    }

    if (S_ISREG(st.st_mode)) {
        if (DWORD const code = ClaimShareAccess(fd, access, shareMode))
            return RefuseAndClose(fd, code);
        // Only once the sharing allows it may an existing file lose its content.
        if (!created && (creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING)) {
            int const cut = request.wantWrite ? ::ftruncate(fd, 0) : ::truncate(host.c_str(), 0);
            if (cut != 0)
                return RefuseAndClose(fd, platform::Win32FromErrno(errno));
        }
        if (created || creationDisposition == CREATE_ALWAYS) {
            // Attributes the file system cannot keep are dropped, as a FAT volume drops them.
            StoreAttributes(host, fd, st.st_mode, attributes | FILE_ATTRIBUTE_ARCHIVE);
        }
    }

    bool const existed = !created && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    return Publish(fd, std::move(host), access, flagsAndAttributes, directory, inherit,
                   existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
}
