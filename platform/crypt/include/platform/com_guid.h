#pragma once
// COM's GUID helpers: a new GUID and its registry form.

#include "platform/com.h"
#include "platform/types.h"

// A new random GUID (the RPC run time's UuidCreate); E_FAIL-family codes on failure.
HRESULT CoCreateGuid(GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case with its terminator;
// returns the 39 characters written, or 0 when the buffer is shorter.
int StringFromGUID2(REFGUID guid, wchar_t* text, int capacity);
