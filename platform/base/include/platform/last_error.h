#pragma once
// The calling thread's last Win32 error, and the one mapping from errno.

#include "platform/types.h"

DWORD GetLastError();
void SetLastError(DWORD code);

namespace platform {

// The Win32 code closest to a POSIX errno value (ERROR_GEN_FAILURE when none fits).
DWORD Win32FromErrno(int err);

// Sets the last error from errno and returns the Win32 code.
DWORD SetLastErrorFromErrno(int err);

// How a call that reports its failure through the last error ends: the code
// set, FALSE (0) returned.
inline BOOL FailWith(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

} // namespace platform
