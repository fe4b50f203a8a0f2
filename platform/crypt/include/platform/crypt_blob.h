#pragma once
// The one blob of CryptoAPI: certificates, names, integers and protected data
// all pass bytes as a count and a pointer, under several names of one type, so
// that a caller may hand one call's blob to another.

#include "platform/types.h"

struct CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;
using DATA_BLOB = CRYPTOAPI_BLOB;
