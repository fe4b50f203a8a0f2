#pragma once
// kernel32's thread-local slots. An index is one slot in every thread of the
// process; a new index reads 0 in every thread, and freeing an index clears
// it in every thread. 1088 indexes exist, as on Windows: the first 64 are read
// and written without allocation or lock, so a signal handler may use them
// (TlsAlloc hands out the lowest free index); a thread's first write to a
// higher index allocates its room for them.

#include "platform/types.h"

inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;
inline constexpr DWORD TLS_MINIMUM_AVAILABLE = 64;

// The lowest free index; TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS when none is.
DWORD TlsAlloc();
// FALSE with ERROR_INVALID_PARAMETER for an index that is not allocated.
BOOL TlsFree(DWORD index);
// The calling thread's value, with the last error ERROR_SUCCESS; 0 with
// ERROR_INVALID_PARAMETER for an index beyond the last.
void* TlsGetValue(DWORD index);
// FALSE with ERROR_INVALID_PARAMETER for an index beyond the last, or with
// ERROR_NOT_ENOUGH_MEMORY when room for a high index cannot be had.
BOOL TlsSetValue(DWORD index, void* value);
