#pragma once
// The global heap as the system's callers use it: fixed blocks only. Global and
// local blocks come from the one heap, as in Win32, so either free takes both.

#include <cstddef>

#include "platform/types.h"

using HGLOBAL = void*;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// A fixed block (its handle is its address); GMEM_ZEROINIT clears it. Moveable
// blocks are refused with ERROR_INVALID_PARAMETER.
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
// Null on success and for null; the handle itself with ERROR_INVALID_HANDLE
// when it is no block of this heap.
HGLOBAL GlobalFree(HGLOBAL memory);
