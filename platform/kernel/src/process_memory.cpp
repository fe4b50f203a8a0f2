/*
 * Implements ReadProcessMemory for the calling process alone, any other handle being refused, by
 * having the kernel copy the bytes.
 */
#include "platform/process_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handles.h"
#include "platform/last_error.h"

namespace {
constexpr DWORD kPartialCopy = 299;
constexpr DWORD kNoAccess = 998;
} // namespace

BOOL ReadProcessMemory(HANDLE process, void const* baseAddress, void* buffer, std::size_t size, std::size_t* read)
{
    if (read)
        *read = 0;
    if (process != GetCurrentProcess())
        return platform::FailWith(6);
    // Tested before the pointers, so a zero-byte read succeeds even when they are null.
    if (size == 0)
        return TRUE;
    if (!buffer)
        return platform::FailWith(87);
    if (!baseAddress)
        return platform::FailWith(kNoAccess);
    // The kernel copies the bytes and reports an unmapped page as EFAULT
    // instead of raising a fault in this thread.
    std::size_t done = 0;
    while (done < size) {
        iovec local{static_cast<char*>(buffer) + done, size - done};
        iovec remote{const_cast<char*>(static_cast<char const*>(baseAddress)) + done, size - done};
        ssize_t const n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (read)
        *read = done;
    // If 4096 of 6000 bytes arrive and the next call fails, *read is 4096 and the error is
    // kPartialCopy; kNoAccess means that nothing was copied.
    if (done < size)
        return platform::FailWith(done == 0 && size > 0 ? kNoAccess : kPartialCopy);
    return TRUE;
}
