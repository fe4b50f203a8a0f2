#include "file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "attributes.h"
#include "platform/file.h"

namespace platform::file {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDifference = 11'644'473'600;

FILETIME FromTicks(std::uint64_t ticks)
{
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

FILETIME FromStatx(statx_timestamp const& t) { return FileTimeFromHost(t.tv_sec, t.tv_nsec); }

void Fill(struct statx const& sx, std::string const& host, int fd, FileFacts& facts)
{
    mode_t const mode = sx.stx_mode;
    facts.attributes = AttributesOf(host, fd, mode);
    facts.lastWrite = FromStatx(sx.stx_mtime);
    facts.lastAccess = FromStatx(sx.stx_atime);
    facts.creation = (sx.stx_mask & STATX_BTIME) ? FromStatx(sx.stx_btime) : facts.lastWrite;
    facts.size = S_ISDIR(mode) ? 0 : sx.stx_size;
}

constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_BTIME;

} // namespace

FILETIME FileTimeFromHost(std::int64_t seconds, std::uint32_t nanoseconds)
{
    if (seconds < -kEpochDifference)
        return FILETIME{0, 0};
    auto const ticks = static_cast<std::uint64_t>(seconds + kEpochDifference) * kTicksPerSecond + nanoseconds / 100;
    return FromTicks(ticks);
}

timespec HostTimeFromFileTime(FILETIME const& time)
{
    std::uint64_t const ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    timespec out{};
    out.tv_sec = static_cast<time_t>(static_cast<std::int64_t>(ticks / kTicksPerSecond) - kEpochDifference);
    out.tv_nsec = static_cast<long>(ticks % kTicksPerSecond) * 100;
    return out;
}

bool FactsOfPath(std::string const& host, FileFacts& facts)
{
    struct statx sx{};
    if (::statx(AT_FDCWD, host.c_str(), 0, kWanted, &sx) != 0) {
        if (errno != ENOENT || ::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, kWanted, &sx) != 0)
            return false;
    }
    Fill(sx, host, -1, facts);
    // A symbolic link stands for a reparse point: its target's kind with the
    // reparse mark.
    struct statx link{};
    if (::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &link) == 0 && S_ISLNK(link.stx_mode))
        facts.attributes = (facts.attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_REPARSE_POINT;
    return true;
}

bool FactsOfDescriptor(int fd, FileFacts& facts)
{
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH, kWanted, &sx) != 0)
        return false;
    Fill(sx, "/proc/self/fd/" + std::to_string(fd), fd, facts);
    return true;
}

} // namespace platform::file
