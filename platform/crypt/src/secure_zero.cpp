/*
 * Wipes memory through OPENSSL_cleanse, which compilers do not optimize away.
 */
#include "platform/secure_zero.h"

#include <openssl/crypto.h>

void* SecureZeroMemory(void* memory, std::size_t bytes) noexcept
{
    if (memory && bytes)
        OPENSSL_cleanse(memory, bytes);
    return memory;
}
