#pragma once
// Curl's process-wide start-up with an allocator that wipes what it frees
// (platform/winhttp_memory.h).

namespace winhttp_detail {

// Called once, before any other curl call of the process.
bool InitCurlWithWipingHeap();

} // namespace winhttp_detail
