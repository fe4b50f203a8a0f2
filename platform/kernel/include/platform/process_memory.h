#pragma once
// Reading memory of the own process without faulting on it: a caller that
// must not trust a pointer it was given copies through here and learns of an
// unreadable page from the result instead of a processor fault.

#include <cstddef>

#include "platform/types.h"

// Only the process's own handle (GetCurrentProcess) is served; another
// handle fails with ERROR_INVALID_HANDLE. A range not wholly readable fails
// with ERROR_PARTIAL_COPY (299), or ERROR_NOACCESS (998) when not one byte
// is readable; *read says how much came over. A null buffer gives 87.
BOOL ReadProcessMemory(HANDLE process, void const* baseAddress, void* buffer, std::size_t size,
                       std::size_t* read);
