#pragma once
// Windows attributes of host files: READONLY in the mode bits, the others in an
// extended attribute.

#include <sys/types.h>

#include <string>

#include "platform/types.h"

namespace platform::file {

// The attributes kept outside the mode bits.
inline constexpr DWORD kStoredFileAttributes = 0x00000002 | 0x00000004 | 0x00000020 | 0x00000100 |
                                               0x00001000 | 0x00002000;

// The attributes of a file with this mode; fd -1 reads the extended attribute
// by path, a descriptor by descriptor.
DWORD AttributesOf(std::string const& host, int fd, mode_t mode);

// Stores the attributes of a file or folder: the mode bits for READONLY of a
// file, the extended attribute for the rest. Returns a Win32 code.
DWORD StoreAttributes(std::string const& host, int fd, mode_t mode, DWORD attributes);

// Whether a file's mode makes it read-only.
bool IsReadOnlyMode(mode_t mode);

} // namespace platform::file
