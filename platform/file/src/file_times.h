#pragma once
// FILETIME and host times, and the attribute record of a host file.

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "platform/systime.h"
#include "platform/types.h"

namespace platform::file {

FILETIME FileTimeFromHost(std::int64_t seconds, std::uint32_t nanoseconds);
timespec HostTimeFromFileTime(FILETIME const& time);

// What the by-name and by-handle queries report about one file.
struct FileFacts {
    DWORD attributes = 0;
    FILETIME creation{};
    FILETIME lastAccess{};
    FILETIME lastWrite{};
    ULONGLONG size = 0;
};

// statx of a path (following links; of the link itself when it dangles) or of a
// descriptor (path empty); false with errno set.
bool FactsOfPath(std::string const& host, FileFacts& facts);
bool FactsOfDescriptor(int fd, FileFacts& facts);

} // namespace platform::file
