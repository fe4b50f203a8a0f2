#pragma once
// The string form of SIDs, "S-1-5-21-1-2-3-1000". The identifier authority is
// written in decimal below 2^32 and as "0x" and twelve hexadecimal digits above.
//
// Reading accepts "S-" in either case, decimal authorities up to 2^48 - 1 and
// hexadecimal ones ("0x..."), up to 15 decimal sub-authorities of at most
// 4294967295 each, and the two-letter SDDL names of the well-known SIDs (upper
// case, as SDDL writes them: "SY", "BA", "WD", "AU" ...). Anything else fails
// with ERROR_INVALID_SID; null pointers with ERROR_INVALID_PARAMETER.

#include "platform/sid.h"

// The text is allocated with LocalAlloc and released with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, wchar_t** text);
// The SID is allocated with LocalAlloc and released with LocalFree.
BOOL ConvertStringSidToSidW(wchar_t const* text, PSID* sid);
