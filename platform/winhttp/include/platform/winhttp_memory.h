#pragma once
// Curl's heap. Curl keeps copies of what a request gives it (the user name
// and password, the authorization header) and frees them without wiping;
// the stand-in gives curl an allocator whose free wipes every block first,
// so no plain secret stays behind in freed memory.

#include <cstddef>
#include <string>

namespace platform {

// Test hook: from now on every block curl frees is searched, before it is
// wiped, for the marker's bytes as they are and in UTF-16LE; an empty marker
// stops the search. Counting starts again at 0.
void WinHttpTestWatchFreedMemory(std::string const& marker);

// The blocks curl freed that held the marker since the watch began; each was
// wiped before it went back to the heap.
std::size_t WinHttpTestWipedBlocksWithMarker();

} // namespace platform
