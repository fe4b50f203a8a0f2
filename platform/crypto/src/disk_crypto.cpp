#include "platform/disk_crypto.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

struct DeKey {
    EVP_PKEY* pkey = nullptr;
    std::uint32_t type = DE_KEY_ECDSA;
};

namespace {

constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTagSize = 8;
constexpr int kPasswordIterations = 2000;
constexpr char kCurve[] = "prime256v1";

// A secret of fixed size on the stack, wiped however the routine leaves.
template <std::size_t N>
struct Secret {
    unsigned char bytes[N] = {};
    Secret() = default;
    Secret(Secret const&) = delete;
    Secret& operator=(Secret const&) = delete;
    ~Secret() { OPENSSL_cleanse(bytes, N); }
};

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacFree {
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct BnClearFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// The password key: PBKDF2-HMAC-SHA512 of the password, salted with its
// SHA-256 digest.
std::int32_t PasswordKey(unsigned char const* password, std::uint32_t length, unsigned char (&key)[kAesKeySize])
{
    Secret<32> salt;
    unsigned int saltLength = 0;
    if (EVP_Digest(password, length, salt.bytes, &saltLength, EVP_sha256(), nullptr) != 1 || saltLength != 32)
        return DE_API_FAILED;
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<char const*>(password), static_cast<int>(length), salt.bytes,
                          sizeof salt.bytes, kPasswordIterations, EVP_sha512(), kAesKeySize, key) != 1)
        return DE_API_FAILED;
    return DE_OK;
}

// The blob key: SP 800-108 in counter mode with HMAC-SHA256, one round of an
// 8-bit counter, the label, a zero byte, the nonce as context and L = 256 as
// two big-endian bytes.
std::int32_t BlobKey(unsigned char const (&master)[kAesKeySize], unsigned char const* nonce,
                     unsigned char (&key)[kAesKeySize])
{
    unsigned char input[1 + 4 + 1 + kNonceSize + 2];
    std::size_t at = 0;
    input[at++] = 0x01;
    for (int shift = 0; shift < 32; shift += 8)
        input[at++] = static_cast<unsigned char>(kDeBlobLabel >> shift);
    input[at++] = 0x00;
    std::memcpy(input + at, nonce, kNonceSize);
    at += kNonceSize;
    input[at++] = 0x01;
    input[at++] = 0x00;
    unsigned int produced = 0;
    unsigned char const* const mac =
        HMAC(EVP_sha256(), master, static_cast<int>(kAesKeySize), input, at, key, &produced);
    return mac != nullptr && produced == kAesKeySize ? DE_OK : DE_API_FAILED;
}

// The first 8 bytes of AES-256-CMAC (RFC 4493) of the data.
std::int32_t Tag(unsigned char const (&key)[kAesKeySize], unsigned char const* data, std::size_t length,
                 unsigned char (&tag)[kTagSize])
{
    std::unique_ptr<EVP_MAC, MacFree> const mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    if (!mac)
        return DE_API_FAILED;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> const ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx)
        return DE_API_FAILED;
    char cipher[] = "AES-256-CBC";
    OSSL_PARAM const params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    Secret<16> full;
    std::size_t produced = 0;
    if (EVP_MAC_init(ctx.get(), key, kAesKeySize, params) != 1 || EVP_MAC_update(ctx.get(), data, length) != 1 ||
        EVP_MAC_final(ctx.get(), full.bytes, &produced, sizeof full.bytes) != 1 || produced != 16)
        return DE_API_FAILED;
    std::memcpy(tag, full.bytes, kTagSize);
    return DE_OK;
}

// AES-256-CBC without padding over whole blocks.
std::int32_t Cbc(bool encrypt, unsigned char const (&key)[kAesKeySize], unsigned char const* iv,
                 unsigned char const* in, std::size_t length, unsigned char* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> const ctx(EVP_CIPHER_CTX_new());
    if (!ctx || length % 16 != 0)
        return DE_API_FAILED;
    int written = 0;
    int last = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + written, &last) != 1 ||
        static_cast<std::size_t>(written + last) != length)
        return DE_API_FAILED;
    return DE_OK;
}

// The fixed form of sealing: out holds length + 24 bytes.
std::int32_t SealFixed(unsigned char const* plain, std::size_t length, unsigned char const (&master)[kAesKeySize],
                       unsigned char* out)
{
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        return DE_API_FAILED;
    Secret<kAesKeySize> blobKey;
    unsigned char tag[kTagSize];
    std::int32_t result = BlobKey(master, nonce, blobKey.bytes);
    if (result == DE_OK)
        result = Tag(blobKey.bytes, plain, length, tag);
    if (result == DE_OK)
        result = Cbc(true, blobKey.bytes, nonce, plain, length, out + kNonceSize);
    if (result != DE_OK)
        return result;
    std::memcpy(out, nonce, kNonceSize);
    std::memcpy(out + kNonceSize + length, tag, kTagSize);
    return DE_OK;
}

// The fixed form of opening: the plaintext fills out (blob size - 24 bytes)
// and counts only once the tag matches; out is wiped when it does not.
std::int32_t OpenFixed(unsigned char* out, std::size_t length, unsigned char const (&master)[kAesKeySize],
                       unsigned char const* blob)
{
    Secret<kAesKeySize> blobKey;
    unsigned char tag[kTagSize];
    std::int32_t result = BlobKey(master, blob, blobKey.bytes);
    if (result == DE_OK)
        result = Cbc(false, blobKey.bytes, blob, blob + kNonceSize, length, out);
    if (result == DE_OK)
        result = Tag(blobKey.bytes, out, length, tag);
    if (result == DE_OK && CRYPTO_memcmp(tag, blob + kNonceSize + length, kTagSize) != 0)
        result = DE_TAG_MISMATCH;
    if (result != DE_OK)
        OPENSSL_cleanse(out, length);
    return result;
}

// A key of the core made from a private scalar; the public point is computed
// from it, since the scalar alone is all a sealed key carries.
std::int32_t ImportPrivate(std::uint32_t type, unsigned char const* scalar, DE_KEY_HANDLE* key)
{
    std::unique_ptr<BIGNUM, BnClearFree> const d(BN_secure_new());
    std::unique_ptr<EC_GROUP, GroupFree> const group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!d || !group || BN_bin2bn(scalar, DE_PRIVATE_SCALAR_SIZE, d.get()) == nullptr)
        return DE_API_FAILED;
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return DE_API_FAILED;
    std::unique_ptr<EC_POINT, PointFree> const point(EC_POINT_new(group.get()));
    unsigned char pub[1 + DE_PUBLIC_KEY_SIZE];
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) !=
            sizeof pub)
        return DE_API_FAILED;
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> const build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) != 1)
        return DE_API_FAILED;
    std::unique_ptr<OSSL_PARAM, ParamFree> const params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> const ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return DE_API_FAILED;
    *key = new (std::nothrow) DeKey{made, type};
    if (*key == nullptr) {
        EVP_PKEY_free(made);
        return DE_API_FAILED;
    }
    return DE_OK;
}

// Seals the key's scalar under the password key into 56 bytes.
std::int32_t WrapPrivKey(std::uint32_t suite, DE_KEY_HANDLE key, unsigned char const* password,
                         std::uint32_t passwordLength, unsigned char* out, std::uint32_t size)
{
    if (suite != DE_SUITE || key == nullptr || password == nullptr || out == nullptr || size != DE_SEALED_KEY_SIZE)
        return DE_BAD_ARGUMENT;
    Secret<kAesKeySize> master;
    std::int32_t result = PasswordKey(password, passwordLength, master.bytes);
    if (result != DE_OK)
        return result;
    Secret<DE_PRIVATE_SCALAR_SIZE> scalar;
    result = de_export_priv_scalar(key, scalar.bytes, sizeof scalar.bytes);
    if (result != DE_OK)
        return result;
    return SealFixed(scalar.bytes, sizeof scalar.bytes, master.bytes, out);
}

} // namespace

std::int32_t de_generate_sealed_key_pair(std::uint32_t suite, unsigned char const* password,
                                         std::uint32_t passwordLength, unsigned char** publicKey,
                                         std::uint32_t* publicKeyLength, unsigned char** sealedKey,
                                         std::uint32_t* sealedKeyLength)
{
    if (suite != DE_SUITE || password == nullptr || publicKey == nullptr || publicKeyLength == nullptr ||
        sealedKey == nullptr || sealedKeyLength == nullptr)
        return DE_BAD_ARGUMENT;
    // The pair comes from the random generator alone; the password only
    // makes the key that seals the scalar.
    std::unique_ptr<EVP_PKEY, PkeyFree> const pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
    if (!pkey)
        return DE_API_FAILED;
    DeKey key{pkey.get(), DE_KEY_ECDSA};
    auto* const pub = static_cast<unsigned char*>(std::malloc(DE_PUBLIC_KEY_SIZE));
    auto* const sealed = static_cast<unsigned char*>(std::malloc(DE_SEALED_KEY_SIZE));
    std::int32_t result = pub != nullptr && sealed != nullptr ? DE_OK : DE_BAD_ARGUMENT;
    if (result == DE_OK)
        result = de_export_pub_point(&key, pub, DE_PUBLIC_KEY_SIZE);
    if (result == DE_OK)
        result = WrapPrivKey(suite, &key, password, passwordLength, sealed, DE_SEALED_KEY_SIZE);
    if (result != DE_OK) {
        std::free(pub);
        std::free(sealed);
        return result;
    }
    *publicKey = pub;
    *publicKeyLength = DE_PUBLIC_KEY_SIZE;
    *sealedKey = sealed;
    *sealedKeyLength = DE_SEALED_KEY_SIZE;
    return DE_OK;
}

std::int32_t de_unwrap_priv_key(std::uint32_t suite, std::uint32_t keyType, DE_KEY_HANDLE* key,
                                unsigned char const* password, std::uint32_t passwordLength,
                                unsigned char const* sealedKey, std::uint32_t sealedKeySize)
{
    if (suite != DE_SUITE || key == nullptr || password == nullptr || sealedKey == nullptr ||
        sealedKeySize != DE_SEALED_KEY_SIZE)
        return DE_BAD_ARGUMENT;
    Secret<kAesKeySize> master;
    std::int32_t result = PasswordKey(password, passwordLength, master.bytes);
    if (result != DE_OK)
        return result;
    Secret<DE_PRIVATE_SCALAR_SIZE> scalar;
    result = OpenFixed(scalar.bytes, sizeof scalar.bytes, master.bytes, sealedKey);
    if (result != DE_OK)
        return result;
    return ImportPrivate(keyType == DE_KEY_ECDH ? DE_KEY_ECDH : DE_KEY_ECDSA, scalar.bytes, key);
}

std::int32_t de_export_pub_point(DE_KEY_HANDLE key, unsigned char* out, std::uint32_t outLength)
{
    if (key == nullptr || key->pkey == nullptr || out == nullptr)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (outLength != DE_PUBLIC_KEY_SIZE)
        return DE_API_FAILED;
    unsigned char pub[1 + DE_PUBLIC_KEY_SIZE];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &length) !=
            1 ||
        length != sizeof pub || pub[0] != POINT_CONVERSION_UNCOMPRESSED)
        return DE_API_FAILED;
    std::memcpy(out, pub + 1, DE_PUBLIC_KEY_SIZE);
    return DE_OK;
}

std::int32_t de_export_priv_scalar(DE_KEY_HANDLE key, unsigned char* out, std::uint32_t outLength)
{
    if (key == nullptr || key->pkey == nullptr || out == nullptr)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (outLength != DE_PRIVATE_SCALAR_SIZE)
        return DE_API_FAILED;
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        return DE_API_FAILED;
    std::unique_ptr<BIGNUM, BnClearFree> const d(raw);
    return BN_bn2binpad(d.get(), out, static_cast<int>(outLength)) == static_cast<int>(outLength) ? DE_OK
                                                                                                 : DE_API_FAILED;
}

void de_destroy_key(DE_KEY_HANDLE key)
{
    if (key == nullptr)
        return;
    EVP_PKEY_free(key->pkey);
    delete key;
}
