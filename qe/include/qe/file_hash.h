#pragma once
// The hash of a file's contents as lower-case hexadecimal text, computed with
// the system's cryptographic providers.

#include <string>

#include "platform/crypt_hash.h"
#include "platform/types.h"

// Reads the file in blocks of 1024 bytes into a hash of the algorithm from a
// verification context of the provider type. True exactly when out holds the
// hash afterwards; out is cleared first, and stays empty for a file that
// cannot be opened or read to its end, an algorithm or provider type the
// system does not offer, or any other failure. Nothing is raised.
extern "C" bool CreateHashWin(ALG_ID algorithm, DWORD providerType, wchar_t const* path, std::string& out);
