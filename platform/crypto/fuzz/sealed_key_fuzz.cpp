// The opening of a sealed private key: the first 56 bytes are the sealed
// key, the rest the password (a session id's bytes). Shorter inputs are skipped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "platform/disk_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < DE_SEALED_KEY_SIZE)
        return 0;
    unsigned char const* const password = data + DE_SEALED_KEY_SIZE;
    auto const passwordLength = static_cast<std::uint32_t>(size - DE_SEALED_KEY_SIZE);
    for (std::uint32_t type : {DE_KEY_ECDH, DE_KEY_ECDSA}) {
        DE_KEY_HANDLE key = nullptr;
        std::int32_t const result =
            de_unwrap_priv_key(DE_SUITE, type, &key, password, passwordLength, data, DE_SEALED_KEY_SIZE);
        if (result != DE_OK) {
            if (key != nullptr)
                std::abort();
            continue;
        }
        unsigned char point[DE_PUBLIC_KEY_SIZE];
        unsigned char scalar[DE_PRIVATE_SCALAR_SIZE];
        if (de_export_pub_point(key, point, sizeof point) != DE_OK ||
            de_export_priv_scalar(key, scalar, sizeof scalar) != DE_OK)
            std::abort();
        de_destroy_key(key);
    }
    return 0;
}
