// The opening of a sealed private key. The first byte picks the form of the
// rest:
//   even: the rest is a sealed key (56 bytes) and then the password (a
//         session id's bytes), as a peer hands them over; shorter is skipped.
//   odd:  the rest is a nonce (16 bytes) and a scalar (32 bytes, short input
//         padded with zeros), sealed here under a known password so that the
//         opening gets past the tag; any further bytes are XORed over the
//         sealed key before it is opened. Undamaged, the key opens exactly
//         when the scalar is a P-256 private key and gives that scalar back;
//         damaged, it never opens.
// The sealing here is written from the format alone, over OpenSSL, apart
// from the core's own.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include "platform/disk_crypto.h"

namespace {

// "{A1}" in UTF-16LE, as a session id reaches the core.
unsigned char const kSealedKeyPassword[] = {'{', 0, 'A', 0, '1', 0, '}', 0};

[[noreturn]] void SealedKeyFinding(char const* what)
{
    std::fputs("sealed_key_fuzz: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// PBKDF2-HMAC-SHA512 of the password, salted with its SHA-256, once.
unsigned char const* SealedKeyPasswordKey()
{
    static unsigned char key[32];
    static bool const made = [] {
        unsigned char salt[32];
        unsigned int saltLength = 0;
        return EVP_Digest(kSealedKeyPassword, sizeof kSealedKeyPassword, salt, &saltLength, EVP_sha256(), nullptr) ==
                   1 &&
               PKCS5_PBKDF2_HMAC(reinterpret_cast<char const*>(kSealedKeyPassword), sizeof kSealedKeyPassword, salt,
                                 sizeof salt, 2000, EVP_sha512(), sizeof key, key) == 1;
    }();
    if (!made)
        SealedKeyFinding("no password key");
    return key;
}

// Nonce || AES-256-CBC(scalar) || CMAC(scalar)[0..8) under the blob key
// HMAC-SHA256(password key, 01 || label LE || 00 || nonce || 01 00).
void SealedKeySeal(unsigned char const* nonce, unsigned char const* scalar, unsigned char* out)
{
    unsigned char input[1 + 4 + 1 + 16 + 2];
    std::size_t at = 0;
    input[at++] = 0x01;
    for (int shift = 0; shift < 32; shift += 8)
        input[at++] = static_cast<unsigned char>(kDeBlobLabel >> shift);
    input[at++] = 0x00;
    std::memcpy(input + at, nonce, 16);
    at += 16;
    input[at++] = 0x01;
    input[at++] = 0x00;
    unsigned char blobKey[32];
    unsigned int produced = 0;
    if (!HMAC(EVP_sha256(), SealedKeyPasswordKey(), 32, input, at, blobKey, &produced) || produced != 32)
        SealedKeyFinding("no blob key");

    EVP_CIPHER_CTX* const cipher = EVP_CIPHER_CTX_new();
    int written = 0;
    int last = 0;
    bool const encrypted = cipher && EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, blobKey, nonce) == 1 &&
                           EVP_CIPHER_CTX_set_padding(cipher, 0) == 1 &&
                           EVP_EncryptUpdate(cipher, out + 16, &written, scalar, 32) == 1 &&
                           EVP_EncryptFinal_ex(cipher, out + 16 + written, &last) == 1 && written + last == 32;
    EVP_CIPHER_CTX_free(cipher);

    EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* const ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipherName[] = "AES-256-CBC";
    OSSL_PARAM const params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
                                 OSSL_PARAM_construct_end()};
    unsigned char tag[16];
    std::size_t tagLength = 0;
    bool const tagged = ctx && EVP_MAC_init(ctx, blobKey, sizeof blobKey, params) == 1 &&
                        EVP_MAC_update(ctx, scalar, 32) == 1 &&
                        EVP_MAC_final(ctx, tag, &tagLength, sizeof tag) == 1 && tagLength == 16;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!encrypted || !tagged)
        SealedKeyFinding("sealing failed");
    std::memcpy(out, nonce, 16);
    std::memcpy(out + 48, tag, 8);
}

// Whether 0 < scalar < n of P-256.
bool SealedKeyScalarValid(unsigned char const* scalar)
{
    BIGNUM* const d = BN_bin2bn(scalar, 32, nullptr);
    EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (!d || !group)
        SealedKeyFinding("no curve");
    bool const valid = !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(group)) < 0;
    EC_GROUP_free(group);
    BN_free(d);
    return valid;
}

// Opens the key as both types; the codes, the same for both, are returned.
std::int32_t SealedKeyOpen(unsigned char const* sealed, unsigned char const* password, std::uint32_t passwordLength,
                           unsigned char const* expectedScalar)
{
    std::int32_t codes[2] = {0, 0};
    int at = 0;
    for (std::uint32_t type : {DE_KEY_ECDH, DE_KEY_ECDSA}) {
        DE_KEY_HANDLE key = nullptr;
        std::int32_t const result =
            de_unwrap_priv_key(DE_SUITE, type, &key, password, passwordLength, sealed, DE_SEALED_KEY_SIZE);
        codes[at++] = result;
        if (result != DE_OK) {
            if (key != nullptr)
                SealedKeyFinding("a failed opening handed out a key");
            continue;
        }
        unsigned char point[DE_PUBLIC_KEY_SIZE];
        unsigned char scalar[DE_PRIVATE_SCALAR_SIZE];
        if (de_export_pub_point(key, point, sizeof point) != DE_OK ||
            de_export_priv_scalar(key, scalar, sizeof scalar) != DE_OK)
            SealedKeyFinding("an opened key does not export");
        de_destroy_key(key);
        if (expectedScalar && std::memcmp(scalar, expectedScalar, sizeof scalar) != 0)
            SealedKeyFinding("the opened scalar is not the sealed one");
    }
    if (codes[0] != codes[1])
        SealedKeyFinding("the key types open differently");
    return codes[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::uint8_t const* const rest = data + 1;
    std::size_t const restSize = size - 1;
    if ((data[0] & 1) == 0) {
        if (restSize < DE_SEALED_KEY_SIZE)
            return 0;
        SealedKeyOpen(rest, rest + DE_SEALED_KEY_SIZE, static_cast<std::uint32_t>(restSize - DE_SEALED_KEY_SIZE),
                      nullptr);
        return 0;
    }

    unsigned char material[16 + 32] = {};
    std::memcpy(material, rest, restSize < sizeof material ? restSize : sizeof material);
    // The cipher and the tag share the blob key, so under an all-zero nonce
    // the tag depends on the last cipher block alone and damage before it
    // goes unseen. Sealers draw the nonce at random (a zero one comes once in
    // 2^128), and a nonce of the attacker's choosing gives another blob key;
    // the target keeps to nonces a sealer makes.
    bool zeroNonce = true;
    for (std::size_t i = 0; i < 16; ++i)
        zeroNonce = zeroNonce && material[i] == 0;
    if (zeroNonce)
        material[0] = 1;
    unsigned char sealed[DE_SEALED_KEY_SIZE];
    SealedKeySeal(material, material + 16, sealed);
    unsigned char undamaged[DE_SEALED_KEY_SIZE];
    std::memcpy(undamaged, sealed, sizeof sealed);
    for (std::size_t i = sizeof material; i < restSize; ++i)
        sealed[(i - sizeof material) % DE_SEALED_KEY_SIZE] ^= rest[i];
    // XORs may cancel out: what counts is whether the bytes differ.
    bool const damaged = std::memcmp(sealed, undamaged, sizeof sealed) != 0;

    std::int32_t const result = SealedKeyOpen(sealed, kSealedKeyPassword, sizeof kSealedKeyPassword,
                                              damaged ? nullptr : material + 16);
    if (damaged) {
        if (result != DE_TAG_MISMATCH)
            SealedKeyFinding("a damaged sealed key got past its tag");
    } else if (SealedKeyScalarValid(material + 16) ? result != DE_OK : result != DE_API_FAILED) {
        SealedKeyFinding("a well-sealed key opened with the wrong result");
    }
    return 0;
}
