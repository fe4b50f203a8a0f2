#include "share_access.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/errors.h"
#include "platform/file.h"

namespace platform::file {

namespace {

// The marks sit on the last bytes a lock can name, far past any data or any
// byte range a program locks for itself.
constexpr off_t kMarkBase = INT64_MAX - 15;

enum Mark { kHasRead, kHasWrite, kHasDelete, kRefusesRead, kRefusesWrite, kRefusesDelete, kMarkCount };

constexpr DWORD kReadAccess = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;

int SetLock(int fd, short type, off_t start, off_t length)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// Whether an open file description other than fd's holds the mark.
bool Held(int fd, Mark mark)
{
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kMarkBase + mark;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// The gate is held by other openers for a few system calls only; a program of
// another kind holding a flock on the file must not stall us for long.
bool TakeGate(int fd)
{
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (attempt < 50) {
            ::sched_yield();
        } else {
            timespec const pause{0, 100'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    return false;
}

} // namespace

bool TakesPartInSharing(DWORD access) { return (access & (kReadAccess | kWriteAccess | DELETE)) != 0; }

DWORD ClaimShareAccess(int fd, DWORD access, DWORD shareMode)
{
    if (!TakesPartInSharing(access))
        return ERROR_SUCCESS;
    bool const marks[kMarkCount] = {
        (access & kReadAccess) != 0,           (access & kWriteAccess) != 0,
        (access & DELETE) != 0,                (shareMode & FILE_SHARE_READ) == 0,
        (shareMode & FILE_SHARE_WRITE) == 0,   (shareMode & FILE_SHARE_DELETE) == 0,
    };
    bool const gated = TakeGate(fd);
    // A descriptor not open for reading cannot hold a mark; it is still checked.
    for (int m = 0; m < kMarkCount; ++m) {
        if (marks[m])
            SetLock(fd, F_RDLCK, kMarkBase + m, 1);
    }
    bool const conflict = (marks[kHasRead] && Held(fd, kRefusesRead)) ||
                          (marks[kHasWrite] && Held(fd, kRefusesWrite)) ||
                          (marks[kHasDelete] && Held(fd, kRefusesDelete)) ||
                          (marks[kRefusesRead] && Held(fd, kHasRead)) ||
                          (marks[kRefusesWrite] && Held(fd, kHasWrite)) ||
                          (marks[kRefusesDelete] && Held(fd, kHasDelete));
    if (conflict)
        SetLock(fd, F_UNLCK, kMarkBase, kMarkCount);
    if (gated)
        ::flock(fd, LOCK_UN);
    return conflict ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
}

bool SomeoneRefusesDelete(int fd) { return Held(fd, kRefusesDelete); }

bool PathRefusesDelete(char const* host)
{
    int const fd = ::open(host, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    bool const refused = SomeoneRefusesDelete(fd);
    ::close(fd);
    return refused;
}

} // namespace platform::file
