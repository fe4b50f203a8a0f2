#pragma once
// The name of the account the calling thread acts for: its impersonated
// client, else the process's account, as the account store names it.

#include "platform/types.h"

// *size counts characters with the terminator; a buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER and the size needed. On success *size is the
// length with the terminator, as on Windows.
BOOL GetUserNameW(wchar_t* buffer, DWORD* size);
