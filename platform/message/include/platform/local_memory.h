#pragma once
// The local heap, as far as the system's callers use it: fixed blocks that
// FormatMessage hands out and LocalFree gives back.

#include <cstddef>

#include "platform/types.h"

using HLOCAL = void*;
using SIZE_T = std::size_t;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_MOVEABLE = 0x0002;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// A fixed block (its handle is its address); LMEM_ZEROINIT clears it.
// Moveable blocks are not offered (87). Exhaustion gives null with 8.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success (and for a null handle); the handle itself with 6 when it
// is no block of LocalAlloc.
HLOCAL LocalFree(HLOCAL memory);
// The size asked for when the block was made; 0 with 6 for no block.
SIZE_T LocalSize(HLOCAL memory);

namespace platform {

// The blocks of LocalAlloc not yet freed: tests count what a call leaves behind.
std::size_t LocalBlocksInUse();

} // namespace platform
