#include "platform/global_memory.h"

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"

HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes)
{
    if (flags & ~GMEM_ZEROINIT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LocalAlloc((flags & GMEM_ZEROINIT) ? LMEM_ZEROINIT : LMEM_FIXED, bytes);
}

HGLOBAL GlobalFree(HGLOBAL memory) { return LocalFree(memory); }
