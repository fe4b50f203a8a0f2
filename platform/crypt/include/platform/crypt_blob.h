#pragma once
// CryptoAPI's counted bytes: one structure under each name its calls give it,
// so that the headers that name it can be used together.

#include "platform/types.h"

struct CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using DATA_BLOB = CRYPTOAPI_BLOB;
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;
