#pragma once
// Share modes across handles and processes, as open-file-description locks on
// marker bytes at the end of the offset range. Each open that reads, writes or
// deletes holds a shared lock on the mark of each access it has and of each
// sharing it refuses; a new open is refused when it would take an access
// someone refuses, or refuse one someone has. A short exclusive flock on the
// new descriptor serialises the check with other openers; when it cannot be
// had in time the marks are set before the check, so two racing openers may
// both be refused but never both admitted.

#include "platform/types.h"

namespace platform::file {

// True when the access reads, writes or deletes, the kinds that share modes govern.
bool TakesPartInSharing(DWORD access);

// Sets the marks on fd (open for reading) or refuses with
// ERROR_SHARING_VIOLATION; ERROR_SUCCESS when nothing conflicts.
DWORD ClaimShareAccess(int fd, DWORD access, DWORD shareMode);

// Whether some open of the file refuses to share delete (the descriptor need
// only be open).
bool SomeoneRefusesDelete(int fd);

// SomeoneRefusesDelete for a path; false when the file cannot be opened.
bool PathRefusesDelete(char const* host);

} // namespace platform::file
