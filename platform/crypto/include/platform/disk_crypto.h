#pragma once
// The disk-encryption tools' crypto core, as far as the server uses it:
// P-256 key pairs whose private scalar is sealed under a password, and the
// opening of such a sealed key. Plain functions in the tools' own style: no
// exceptions, outputs allocated with malloc and freed by the caller with
// free, results as negative codes (0 is success).
//
// Forms: a public key is 64 bytes, X then Y, each 32 bytes big-endian; a
// private scalar is 32 bytes big-endian. A sealed private key is 56 bytes:
// a random 16-byte nonce (also the CBC initialisation vector), the scalar
// encrypted with AES-256-CBC without padding, and the first 8 bytes of the
// AES-CMAC of the scalar. Encryption and tag use one blob key, derived from
// the password key by HMAC-SHA256 in counter mode (one round) over
// 0x01 || label || 0x00 || nonce || 0x01 0x00, the label being the
// little-endian bytes of kDeBlobLabel. The password key is
// PBKDF2-HMAC-SHA512(password, salt SHA-256(password), 2000 iterations, 32 bytes).
//
// Other disk-encryption components open these blobs too, so the label and
// the derivation are fixed for the whole system.

#include <cstdint>

// Result codes.
inline constexpr std::int32_t DE_OK = 0;
inline constexpr std::int32_t DE_BAD_ARGUMENT = -1;
inline constexpr std::int32_t DE_BAD_PRIMITIVE_ARGUMENT = -2;
// Also a sealed blob whose tag does not match: wrong password or damaged data.
inline constexpr std::int32_t DE_TAG_MISMATCH = -3;
inline constexpr std::int32_t DE_API_FAILED = -4;

// The only suite: P-256, AES-256, SHA-256 and SHA-512.
inline constexpr std::uint32_t DE_SUITE = 1;
// Curve key types.
inline constexpr std::uint32_t DE_KEY_ECDH = 0;
inline constexpr std::uint32_t DE_KEY_ECDSA = 1;

inline constexpr std::uint32_t DE_PUBLIC_KEY_SIZE = 64;
inline constexpr std::uint32_t DE_PRIVATE_SCALAR_SIZE = 32;
inline constexpr std::uint32_t DE_SEALED_KEY_SIZE = 56;

// The label of every blob-key derivation.
inline constexpr std::uint32_t kDeBlobLabel = 0x4C424553;

// A P-256 key held by the core; owned by whoever it was handed to and
// destroyed with de_destroy_key. Null means no key.
struct DeKey;
using DE_KEY_HANDLE = DeKey*;

// A new P-256 pair: the public key into a new 64-byte allocation, the
// private scalar sealed under the password into a new 56-byte allocation.
// Outputs are written only on success.
std::int32_t de_generate_sealed_key_pair(std::uint32_t suite, unsigned char const* password,
                                         std::uint32_t passwordLength, unsigned char** publicKey,
                                         std::uint32_t* publicKeyLength, unsigned char** sealedKey,
                                         std::uint32_t* sealedKeyLength);

// Opens a 56-byte sealed private key with the password into a key of the
// given type (DE_KEY_ECDH for 0, DE_KEY_ECDSA for any other value). A wrong
// password or damaged blob gives DE_TAG_MISMATCH; a scalar that is no
// valid P-256 private key gives DE_API_FAILED.
std::int32_t de_unwrap_priv_key(std::uint32_t suite, std::uint32_t keyType, DE_KEY_HANDLE* key,
                                unsigned char const* password, std::uint32_t passwordLength,
                                unsigned char const* sealedKey, std::uint32_t sealedKeySize);

// The key's public point X || Y; the length must be 64.
std::int32_t de_export_pub_point(DE_KEY_HANDLE key, unsigned char* out, std::uint32_t outLength);
// The key's private scalar; the length must be 32.
std::int32_t de_export_priv_scalar(DE_KEY_HANDLE key, unsigned char* out, std::uint32_t outLength);

void de_destroy_key(DE_KEY_HANDLE key);
