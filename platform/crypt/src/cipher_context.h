#pragma once
// An OpenSSL cipher context with one owner, freed with it.

#include <memory>

#include <openssl/evp.h>

namespace platform::detail {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

} // namespace platform::detail
