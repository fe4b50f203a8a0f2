// The calls on an open file handle.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "file_object.h"
#include "file_times.h"
#include "host_names.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_errors.h"
#include "platform/last_error.h"
#include "platform/sync.h"

namespace platform::file {

namespace {

// Carries out reads, writes, seeks, flushes and size, type and time queries on open handles with
// POSIX descriptor calls. The Win32 entry points turn a handle into a shared object with
// ReferenceHandleAs, naming the access right where the call needs one, then use the object's
// methods or its descriptor directly. Read, Write and Flush hand back a Win32 code, which the
// entry points turn into TRUE or into FALSE with a last error. The file position is kept nowhere
// but in the descriptor, so plain transfers, offset transfers, Seek and SetEndOfFile all act on
// the same one.
constexpr std::uint64_t kEndOfFile = 0xFFFFFFFFFFFFFFFFull;

// Joins the two 32-bit halves; the cast must come before the shift, or the high half would be
// lost. OffsetHigh 1 with Offset 0x10 gives 0x100000010.
std::uint64_t OffsetOf(OVERLAPPED const& at)
{
    return (static_cast<std::uint64_t>(at.OffsetHigh) << 32) | at.Offset;
}

// A transfer on a folder's descriptor fails with EISDIR, which gets the same code as the
// m_directory test in Read and Write.
DWORD IoError(int err) { return err == EISDIR ? ERROR_INVALID_FUNCTION : platform::Win32FromErrno(err); }

} // namespace

// Fills the buffer in a loop, because the host may deliver fewer bytes than asked. It stops early
// only at end of data or on an error, and done holds the bytes delivered so far in either case.
DWORD File::Read(void* buffer, DWORD size, DWORD& done, OVERLAPPED const* at)
{
    done = 0;
    if (m_directory)
        return ERROR_INVALID_FUNCTION;
    auto* out = static_cast<char*>(buffer);
    // With an OVERLAPPED the read starts at its offset, not at the descriptor's position. pread
    // leaves that position alone, which is why it is moved by hand afterwards.
    if (at) {
        std::uint64_t const offset = OffsetOf(*at);
        while (done < size) {
            ssize_t const n = ::pread(m_fd, out + done, size - done, static_cast<off_t>(offset + done));
            // A signal that interrupts the call before any data arrives is no failure; the same
            // piece is asked for again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return IoError(errno);
            if (n == 0)
                break;
            done += static_cast<DWORD>(n);
        }
        // A synchronous handle's position follows an offset read.
        ::lseek(m_fd, static_cast<off_t>(offset + done), SEEK_SET);
        // Only an offset read that starts at or past the end of a regular file reports
        // ERROR_HANDLE_EOF. For a 100-byte file, offset 100 gives that code, while offset 90 with
        // size 20 succeeds with done at 10. A read of size zero succeeds at any offset.
        struct stat st{};
        if (done == 0 && size > 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) &&
            offset >= static_cast<std::uint64_t>(st.st_size))
            return ERROR_HANDLE_EOF;
        return ERROR_SUCCESS;
    }
    while (done < size) {
        ssize_t const n = ::read(m_fd, out + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return IoError(errno);
        // Without an offset the end of data is a success with a short or zero count; CopyFileW's
        // copy loop relies on this to stop.
        if (n == 0)
            break;
        done += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
}

DWORD File::Write(void const* data, DWORD size, DWORD& done, OVERLAPPED const* at)
{
    done = 0;
    if (m_directory)
        return ERROR_INVALID_FUNCTION;
    auto const* in = static_cast<char const*>(data);
    // An append-only handle ignores the given offset and takes the plain write path below.
    if (at && !m_appendOnly) {
        std::uint64_t offset = OffsetOf(*at);
        // An offset with all bits set in both halves asks to write at the end of the file. The end
        // is looked up once, before the loop, so later pieces follow on from the first.
        if (offset == kEndOfFile) {
            off_t const end = ::lseek(m_fd, 0, SEEK_END);
            if (end < 0)
                return IoError(errno);
            offset = static_cast<std::uint64_t>(end);
        }
        // Each piece continues at offset plus done, so a short write of 300 out of 1000 bytes is
        // followed by one of 700 at offset 300 further on.
        while (done < size) {
            ssize_t const n = ::pwrite(m_fd, in + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return IoError(errno);
            done += static_cast<DWORD>(n);
        }
        ::lseek(m_fd, static_cast<off_t>(offset + done), SEEK_SET);
        return ERROR_SUCCESS;
    }
    while (done < size) {
        ssize_t const n = ::write(m_fd, in + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return IoError(errno);
        done += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
}

// EINVAL and EROFS are what fsync answers for a descriptor that cannot be synchronized, so they
// count as success.
DWORD File::Flush()
{
    // Devices that keep nothing (the null device) have nothing to flush.
    if (::fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS)
        return platform::Win32FromErrno(errno);
    return ERROR_SUCCESS;
}

DWORD File::FileType() const
{
    struct stat st{};
    if (::fstat(m_fd, &st) != 0)
        return FILE_TYPE_UNKNOWN;
    // Folders and block devices count as disk along with regular files; sockets are grouped with
    // pipes below.
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

namespace {

// The OVERLAPPED of a synchronous call tells the result and has its event set
// (the low bit of the event handle only keeps a completion port out).
void Complete(OVERLAPPED* overlapped, DWORD code, DWORD done)
{
    if (!overlapped)
        return;
    overlapped->Internal = code;
    overlapped->InternalHigh = done;
    if (overlapped->hEvent) {
        // Clears the low bit before use, since the tagged value is not the event's handle: 0x45
        // becomes 0x44.
        auto const event = reinterpret_cast<std::uintptr_t>(overlapped->hEvent) & ~std::uintptr_t{1};
        SetEvent(reinterpret_cast<HANDLE>(event));
    }
}

// Either the write right or the append right is enough. The second lookup runs only when the first
// was refused for access, so a failure of another kind keeps its own error.
std::shared_ptr<IoObject> WritableObject(HANDLE handle)
{
    auto object = kernel::ReferenceHandleAs<IoObject>(handle, FILE_WRITE_DATA);
    if (!object && GetLastError() == ERROR_ACCESS_DENIED)
        object = kernel::ReferenceHandleAs<IoObject>(handle, FILE_APPEND_DATA);
    return object;
}

// The new position for a move, checked before the file is touched.
bool Seek(HANDLE handle, std::int64_t distance, DWORD method, bool within32Bits, std::int64_t& position)
{
    // No access right is named, so a handle opened for any purpose can be moved.
    auto file = kernel::ReferenceHandleAs<File>(handle);
    if (!file)
        return false;
    std::int64_t base = 0;
    // The base is the current position, the size or zero, and the signed distance is added to it.
    // With FILE_END, a size of 100 and a distance of -10 give 90.
    if (method == FILE_CURRENT) {
        off_t const current = ::lseek(file->Descriptor(), 0, SEEK_CUR);
        if (current < 0)
            return Fail(platform::Win32FromErrno(errno));
        base = current;
    } else if (method == FILE_END) {
        struct stat st{};
        if (::fstat(file->Descriptor(), &st) != 0)
            return Fail(platform::Win32FromErrno(errno));
        base = st.st_size;
    } else if (method != FILE_BEGIN) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::int64_t target = 0;
    // Signed overflow is undefined in C++, so the builtin does the addition and reports whether
    // the sum fits in 64 bits.
    if (__builtin_add_overflow(base, distance, &target))
        return Fail(ERROR_INVALID_PARAMETER);
    if (target < 0)
        return Fail(ERROR_NEGATIVE_SEEK);
    // A caller that passed no high half could not be told a position above 0xFFFFFFFF, so the move
    // is refused while the old position still stands.
    if (within32Bits && target > 0xFFFFFFFFll)
        return Fail(ERROR_INVALID_PARAMETER);
    off_t const moved = ::lseek(file->Descriptor(), static_cast<off_t>(target), SEEK_SET);
    // ESPIPE means that the descriptor has no position, as with a pipe or a socket.
    if (moved < 0)
        return Fail(errno == ESPIPE ? ERROR_INVALID_FUNCTION : platform::Win32FromErrno(errno));
    position = moved;
    return true;
}

bool SizeOf(HANDLE handle, std::uint64_t& size)
{
    auto file = kernel::ReferenceHandleAs<File>(handle);
    if (!file)
        return false;
    struct stat st{};
    if (::fstat(file->Descriptor(), &st) != 0)
        return Fail(platform::Win32FromErrno(errno));
    // The host gives a folder's own storage a size; callers see zero instead.
    size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    return true;
}

// A time is left alone when its pointer is null or when its two halves are both zero or both
// 0xFFFFFFFF.
bool IsUnchanged(FILETIME const* time)
{
    return !time || (time->dwLowDateTime == 0 && time->dwHighDateTime == 0) ||
           (time->dwLowDateTime == 0xFFFFFFFF && time->dwHighDateTime == 0xFFFFFFFF);
}

} // namespace

} // namespace platform::file

using namespace platform::file;

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped)
{
    // The count is cleared before the handle is looked at, so it reads zero on every early
    // failure.
    if (bytesRead)
        *bytesRead = 0;
    auto object = platform::kernel::ReferenceHandleAs<platform::IoObject>(file, FILE_READ_DATA);
    if (!object)
        return FALSE;
    // A null buffer is accepted only together with a zero count.
    if (!buffer && bytesToRead)
        return Fail(ERROR_NOACCESS);
    DWORD done = 0;
    DWORD const code = object->Read(buffer, bytesToRead, done, overlapped);
    // The count is stored even when the read failed, because some bytes may have arrived before
    // the error.
    if (bytesRead)
        *bytesRead = done;
    Complete(overlapped, code, done);
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

BOOL WriteFile(HANDLE file, void const* buffer, DWORD bytesToWrite, DWORD* bytesWritten, OVERLAPPED* overlapped)
{
    if (bytesWritten)
        *bytesWritten = 0;
    auto object = WritableObject(file);
    if (!object)
        return FALSE;
    if (!buffer && bytesToWrite)
        return Fail(ERROR_NOACCESS);
    DWORD done = 0;
    // A write of zero bytes never reaches the object, yet it still completes the OVERLAPPED and
    // sets its event.
    DWORD const code = bytesToWrite ? object->Write(buffer, bytesToWrite, done, overlapped) : ERROR_SUCCESS;
    if (bytesWritten)
        *bytesWritten = done;
    Complete(overlapped, code, done);
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

DWORD SetFilePointer(HANDLE file, LONG distanceToMove, LONG* distanceToMoveHigh, DWORD moveMethod)
{
    // With a high half the two parts form one signed 64-bit distance. The low part goes through
    // uint32_t so that its sign does not spread into the high half: high -1 and low -16 give -16.
    // Without a high half the low part alone is signed.
    std::int64_t const distance =
        distanceToMoveHigh ? static_cast<std::int64_t>((static_cast<std::uint64_t>(
                                                            static_cast<std::uint32_t>(*distanceToMoveHigh))
                                                        << 32) |
                                                       static_cast<std::uint32_t>(distanceToMove))
                           : distanceToMove;
    std::int64_t position = 0;
    if (!Seek(file, distance, moveMethod, distanceToMoveHigh == nullptr, position))
        return INVALID_SET_FILE_POINTER;
    if (distanceToMoveHigh)
        *distanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
    auto const low = static_cast<DWORD>(position);
    // A valid position can have 0xFFFFFFFF as its low half, as 0x1FFFFFFFF does, and then looks
    // like the failure value. Clearing the last error lets the caller tell them apart.
    if (low == INVALID_SET_FILE_POINTER)
        SetLastError(NO_ERROR);
    return low;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer, DWORD moveMethod)
{
    std::int64_t position = 0;
    if (!Seek(file, distanceToMove.QuadPart, moveMethod, false, position))
        return FALSE;
    if (newFilePointer)
        newFilePointer->QuadPart = position;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* fileSizeHigh)
{
    std::uint64_t size = 0;
    if (!SizeOf(file, size))
        return INVALID_FILE_SIZE;
    if (fileSizeHigh)
        *fileSizeHigh = static_cast<DWORD>(size >> 32);
    auto const low = static_cast<DWORD>(size);
    // Same rule as in SetFilePointer: a real size whose low half equals INVALID_FILE_SIZE is
    // marked by a cleared last error.
    if (low == INVALID_FILE_SIZE)
        SetLastError(NO_ERROR);
    return low;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* fileSize)
{
    if (!fileSize)
        return Fail(ERROR_INVALID_PARAMETER);
    std::uint64_t size = 0;
    if (!SizeOf(file, size))
        return FALSE;
    fileSize->QuadPart = static_cast<LONGLONG>(size);
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file)
{
    auto object = platform::kernel::ReferenceHandleAs<File>(file, FILE_WRITE_DATA);
    if (!object)
        return FALSE;
    // The new end is the descriptor's current position, so the caller seeks first and then calls
    // this.
    off_t const position = ::lseek(object->Descriptor(), 0, SEEK_CUR);
    if (position < 0)
        return Fail(platform::Win32FromErrno(errno));
    // The file may not be cut below its largest section. With a section of 8192 bytes, position
    // 4096 is refused and 8192 is accepted.
    if (static_cast<std::uint64_t>(position) < object->LargestSection())
        return Fail(ERROR_USER_MAPPED_FILE);
    // ftruncate also lengthens: a position past the old end leaves zero bytes in between.
    if (::ftruncate(object->Descriptor(), position) != 0)
        return Fail(errno == EINVAL ? ERROR_INVALID_FUNCTION : platform::Win32FromErrno(errno));
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file)
{
    auto object = WritableObject(file);
    if (!object)
        return FALSE;
    DWORD const code = object->Flush();
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

DWORD GetFileType(HANDLE file)
{
    auto object = platform::kernel::ReferenceHandleAs<platform::IoObject>(file);
    if (!object)
        return FILE_TYPE_UNKNOWN;
    DWORD const type = object->FileType();
    // FILE_TYPE_UNKNOWN is both a valid answer and the failure value, so a cleared last error
    // marks the answer as valid.
    SetLastError(NO_ERROR);
    return type;
}

BOOL GetFileTime(HANDLE file, FILETIME* creationTime, FILETIME* lastAccessTime, FILETIME* lastWriteTime)
{
    auto object = platform::kernel::ReferenceHandleAs<File>(file, FILE_READ_ATTRIBUTES);
    if (!object)
        return FALSE;
    FileFacts facts;
    if (!FactsOfDescriptor(object->Descriptor(), facts))
        return Fail(platform::Win32FromErrno(errno));
    if (creationTime)
        *creationTime = facts.creation;
    if (lastAccessTime)
        *lastAccessTime = facts.lastAccess;
    if (lastWriteTime)
        *lastWriteTime = facts.lastWrite;
    return TRUE;
}

// The creation time parameter has no name and is ignored; only the access and write times are set.
BOOL SetFileTime(HANDLE file, FILETIME const*, FILETIME const* lastAccessTime, FILETIME const* lastWriteTime)
{
    auto object = platform::kernel::ReferenceHandleAs<File>(file, FILE_WRITE_ATTRIBUTES);
    if (!object)
        return FALSE;
    timespec times[2];
    FILETIME const* const given[2] = {lastAccessTime, lastWriteTime};
    for (int i = 0; i < 2; ++i) {
        if (IsUnchanged(given[i])) {
            times[i].tv_sec = 0;
            // UTIME_OMIT tells the host to leave this one time as it is, and tv_sec is then
            // ignored. Passing null for the access time therefore changes the write time alone.
            times[i].tv_nsec = UTIME_OMIT;
        } else {
            times[i] = HostTimeFromFileTime(*given[i]);
        }
    }
    int fd = object->Descriptor();
    if (::futimens(fd, times) != 0) {
        // A descriptor opened for attributes only sets times through its name.
        std::string const proc = "/proc/self/fd/" + std::to_string(fd);
        if (errno != EBADF || ::utimensat(AT_FDCWD, proc.c_str(), times, 0) != 0)
            return Fail(platform::Win32FromErrno(errno));
    }
    return TRUE;
}
