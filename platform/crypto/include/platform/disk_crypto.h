#pragma once
// The disk-encryption tools' crypto core: digests, key derivation, AES,
// CMAC, sealed blobs, P-256 keys with ECDH and ECDSA, big numbers, text
// codings and the key-header routines. Plain functions in the tools' own
// style: no exceptions, variable-size outputs allocated with malloc and
// freed by the caller with free, results as negative codes (0 is success).
//
// Forms: a public key is 64 bytes, X then Y, each 32 bytes big-endian; a
// private scalar is 32 bytes big-endian; a signature is r then s, 32 bytes
// each. A sealed blob is a random 16-byte nonce (also the CBC
// initialisation vector), the plaintext encrypted with AES-256-CBC, and the
// first 8 bytes of the AES-CMAC of the plaintext: a 32-byte private scalar
// seals to 56 bytes. Encryption and tag use one blob key, derived from the
// master key by HMAC-SHA256 in counter mode (one round) over
// 0x01 || label || 0x00 || nonce || 0x01 0x00, the label being the
// little-endian bytes of kDeBlobLabel. The password key is
// PBKDF2-HMAC-SHA512(password, salt SHA-256(password), 2000 iterations, 32 bytes).
//
// Other disk-encryption components open these blobs too, so the labels and
// the derivations are fixed for the whole system.

#include <cstddef>
#include <cstdint>

// Result codes.
inline constexpr std::int32_t DE_OK = 0;
// Bad argument, unsupported selector or failed allocation in an entry or
// mid-level routine.
inline constexpr std::int32_t DE_BAD_ARGUMENT = -1;
// Bad argument in a primitive: null pointer, zero length, wrong key size, an
// all-zero ECDH input, a zero big-number operand.
inline constexpr std::int32_t DE_BAD_PRIMITIVE_ARGUMENT = -2;
// Also a sealed blob whose tag does not match: wrong password or damaged data.
inline constexpr std::int32_t DE_TAG_MISMATCH = -3;
inline constexpr std::int32_t DE_NO_MEMORY = -3;
inline constexpr std::int32_t DE_API_FAILED = -4;
inline constexpr std::int32_t DE_BAD_SIGNATURE = -5;
inline constexpr std::int32_t DE_BAD_SELECTOR = -6;
inline constexpr std::int32_t DE_BAD_OUTPUT_LENGTH = -7;
inline constexpr std::int32_t DE_BAD_CIPHER = -8;

// The only suite: P-256, AES-256, SHA-256 and SHA-512.
inline constexpr std::uint32_t DE_SUITE = 1;
// Hashes.
inline constexpr std::uint32_t DE_HASH_SHA256 = 0;
inline constexpr std::uint32_t DE_HASH_SHA512 = 1;
// Curve key types.
inline constexpr std::uint32_t DE_KEY_ECDH = 0;
inline constexpr std::uint32_t DE_KEY_ECDSA = 1;
// Cipher and chaining modes; the default mode is CBC.
inline constexpr std::uint32_t DE_CIPHER_AES = 0;
inline constexpr std::uint32_t DE_MODE_ECB = 0;
inline constexpr std::uint32_t DE_MODE_CBC = 1;
inline constexpr std::uint32_t DE_MODE_DEFAULT = 4;

inline constexpr std::uint32_t DE_AES_KEY_SIZE = 32;
inline constexpr std::uint32_t DE_PUBLIC_KEY_SIZE = 64;
inline constexpr std::uint32_t DE_PRIVATE_SCALAR_SIZE = 32;
inline constexpr std::uint32_t DE_SIGNATURE_SIZE = 64;
inline constexpr std::uint32_t DE_SEALED_KEY_SIZE = 56;
// Nonce and tag around a sealed blob's ciphertext.
inline constexpr std::uint32_t DE_SEAL_OVERHEAD = 24;

// The label of every blob-key derivation.
inline constexpr std::uint32_t kDeBlobLabel = 0x4C424553;
// The four letters of the user password key's label block (twelve zero
// bytes follow them).
inline constexpr char kDeUserKeyLabel[5] = "CBUK";

// OpenSSL's secure heap, which holds the core's keys and working secrets
// (and OpenSSL's own private numbers) in memory locked against swapping,
// between guard pages. It is set up once per process, at the first key or
// secret the core makes, or when this is called. Its kDeSecureHeapSize
// bytes hold the core's keys and small secrets (larger buffers, and any of
// the core's secrets once the heap is full, are kept on the ordinary heap
// and still wiped when freed) and what OpenSSL itself then puts there in the
// same process: a TLS front's handshakes each hold an ephemeral private key
// of 32 to 64 bytes on it, up to the front's 16,384 connections, and
// OpenSSL fails such a handshake rather than fall back once it is full.
//   DE_SECURE_HEAP_LOCKED    in place and locked
//   DE_SECURE_HEAP_UNLOCKED  in place with its guard pages, but the
//                            locked-memory limit (RLIMIT_MEMLOCK) refused
//                            to lock it: it may be swapped out
//   DE_SECURE_HEAP_NONE      it could not be made: every secret is on the
//                            ordinary heap, wiped when freed
inline constexpr std::size_t kDeSecureHeapSize = 2 * 1024 * 1024;
inline constexpr std::int32_t DE_SECURE_HEAP_LOCKED = 1;
inline constexpr std::int32_t DE_SECURE_HEAP_UNLOCKED = 2;
inline constexpr std::int32_t DE_SECURE_HEAP_NONE = 0;
std::int32_t de_secure_heap();

// A key held by the core: a P-256 key or an AES-256 key with its chaining
// mode; owned by whoever it was handed to and destroyed with
// de_destroy_key. Null means no key.
struct DeKey;
using DE_KEY_HANDLE = DeKey*;
void de_destroy_key(DE_KEY_HANDLE key);

// Primitives.
// out must be 32 (SHA-256) or 64 (SHA-512) bytes long to match the hash.
std::int32_t de_hash(std::uint32_t hash, unsigned char const* data, std::uint32_t length, unsigned char* out,
                     std::uint32_t outLength);
std::int32_t de_hmac(std::uint32_t hash, unsigned char const* data, std::uint32_t length, unsigned char const* key,
                     std::uint32_t keyLength, unsigned char* out, std::uint32_t outLength);
// PBKDF2 with HMAC of the hash.
std::int32_t de_pbkdf2(std::uint32_t hash, unsigned char const* password, std::uint32_t passwordLength,
                       unsigned char const* salt, std::uint32_t saltLength, std::uint32_t iterations,
                       unsigned char* out, std::uint32_t outLength);
// The system's strong random generator; the first argument must be 0.
std::int32_t de_random(std::uint32_t generator, unsigned char* out, std::uint64_t length);
// An AES-256 key of 32 raw bytes with the chaining mode 0, 1 or 4.
std::int32_t de_aes_key(std::uint32_t cipher, std::uint32_t mode, DE_KEY_HANDLE* key, unsigned char const* raw,
                        std::uint32_t rawLength);
std::int32_t de_export_aes_key(DE_KEY_HANDLE key, unsigned char* out, std::uint32_t outLength);
// One encryption or decryption. With out given: no padding, whole blocks,
// outLength equal to length. Without it: PKCS#7 padding into a new
// allocation of exactly the produced length.
std::int32_t de_aes_crypt(std::uint32_t mode, bool encrypt, unsigned char const* in, std::uint32_t length,
                          DE_KEY_HANDLE key, unsigned char const* iv, std::uint32_t ivLength, unsigned char* out,
                          std::uint32_t outLength, unsigned char** allocated, std::uint32_t* allocatedLength);
// A new P-256 pair of the type.
std::int32_t de_generate_key_pair(std::uint32_t type, DE_KEY_HANDLE* key);
// A public key of 64 bytes (a point off the curve is refused) or a private
// one of 32 (its public point computed as d x G).
std::int32_t de_import_ecc_key(std::uint32_t type, DE_KEY_HANDLE* key, unsigned char const* bytes,
                               std::uint32_t length, bool isPrivate);
// The key's public point X || Y; the length must be 64.
std::int32_t de_export_pub_point(DE_KEY_HANDLE key, unsigned char* out, std::uint32_t outLength);
// The key's private scalar; the length must be 32.
std::int32_t de_export_priv_scalar(DE_KEY_HANDLE key, unsigned char* out, std::uint32_t outLength);
// ECDSA over the digest as given; the signature as r || s (64 bytes).
std::int32_t de_sign_hash(DE_KEY_HANDLE key, unsigned char const* hash, std::uint32_t hashLength, unsigned char* out,
                          std::uint32_t outLength);
// 0 valid, DE_BAD_SIGNATURE invalid.
std::int32_t de_verify_hash(DE_KEY_HANDLE key, unsigned char const* hash, std::uint32_t hashLength,
                            unsigned char const* signature, std::uint32_t signatureLength);
// The hash (SHA-256 into 32 bytes or SHA-512 into 64) of the big-endian
// x-coordinate of d x Q.
std::int32_t de_ecdh_derive(std::uint32_t type, std::uint32_t hash, unsigned char const* scalar,
                            std::uint32_t scalarLength, unsigned char const* publicKey, std::uint32_t publicKeyLength,
                            unsigned char* out, std::uint32_t outLength);

// Big numbers: unsigned, big-endian, leading zero bytes ignored on input;
// results newly allocated without leading zeros, zero as (null, 0).
std::int32_t de_bn_add(unsigned char const* a, std::uint32_t aLength, unsigned char const* b, std::uint32_t bLength,
                       unsigned char** out, std::uint32_t* outLength);
std::int32_t de_bn_sub(unsigned char const* a, std::uint32_t aLength, unsigned char const* b, std::uint32_t bLength,
                       unsigned char** out, std::uint32_t* outLength);
std::int32_t de_bn_mul_byte(unsigned char const* a, std::uint32_t aLength, unsigned char factor,
                            unsigned char** out, std::uint32_t* outLength);
std::int32_t de_bn_mul(unsigned char const* a, std::uint32_t aLength, unsigned char const* b, std::uint32_t bLength,
                       unsigned char** out, std::uint32_t* outLength);
std::int32_t de_bn_divmod(unsigned char const* a, std::uint32_t aLength, unsigned char const* b,
                          std::uint32_t bLength, unsigned char** quotient, std::uint32_t* quotientLength,
                          unsigned char** remainder, std::uint32_t* remainderLength);
// a mod m must be 0; r = x * ((a / m) * t mod m) mod m, right-aligned into
// out, zeros in front.
std::int32_t de_bn_mulmod(unsigned char const* x, std::uint32_t xLength, unsigned char const* a,
                          std::uint32_t aLength, unsigned char const* m, std::uint32_t mLength,
                          unsigned char const* t, std::uint32_t tLength, unsigned char* out, std::uint32_t outLength);

// Mid-level routines.
// SP 800-108 counter mode with HMAC-SHA256, one round, L = 256; the result
// as an AES key of the default mode.
std::int32_t de_kdf_ctr(unsigned char const* master, std::uint32_t masterLength, unsigned char const* label,
                        std::uint32_t labelLength, unsigned char const* context, std::uint32_t contextLength,
                        DE_KEY_HANDLE* key);
// AES-CMAC (RFC 4493) of non-empty data, cut to outLength (at most 16).
std::int32_t de_aes_cmac(DE_KEY_HANDLE key, unsigned char const* data, std::uint32_t length, unsigned char* out,
                         std::uint32_t outLength);
// Seals the plaintext under the master key. Fixed form: out of exactly
// length + 24 bytes, no padding (length a multiple of 16). Allocating form
// (out null): PKCS#7 padding, a new allocation of padded length + 24.
std::int32_t de_seal(std::uint32_t mode, unsigned char const* plain, std::uint32_t length, DE_KEY_HANDLE master,
                     unsigned char* out, std::uint32_t outSize, unsigned char** allocated,
                     std::uint32_t* allocatedSize);
// Opens a blob. Fixed form: out of exactly blob size - 24 bytes, written
// only once the tag matched. Allocating form (out null): the unpadded
// plaintext in a new allocation. A tag that does not match: DE_TAG_MISMATCH.
std::int32_t de_open(std::uint32_t mode, unsigned char* out, std::uint32_t outLength, DE_KEY_HANDLE master,
                     unsigned char const* blob, std::uint32_t blobSize, unsigned char** allocated,
                     std::uint32_t* allocatedLength);
// Seals the key's scalar under the password key into 56 bytes.
std::int32_t de_wrap_priv_key(std::uint32_t suite, DE_KEY_HANDLE key, unsigned char const* password,
                              std::uint32_t passwordLength, unsigned char* out, std::uint32_t size);
// Opens a 56-byte sealed private key with the password into a key of the
// given type (DE_KEY_ECDH for 0, DE_KEY_ECDSA for any other value). A wrong
// password or damaged blob gives DE_TAG_MISMATCH; a scalar that is no
// valid P-256 private key gives DE_API_FAILED.
std::int32_t de_unwrap_priv_key(std::uint32_t suite, std::uint32_t keyType, DE_KEY_HANDLE* key,
                                unsigned char const* password, std::uint32_t passwordLength,
                                unsigned char const* sealedKey, std::uint32_t sealedKeySize);
// out = secret XOR the raw 32-byte password key of the password.
std::int32_t de_xor_wrap_secret(std::uint32_t suite, unsigned char const* secret, std::uint32_t secretLength,
                                unsigned char const* password, std::uint32_t passwordLength, unsigned char* out,
                                std::uint32_t outLength);
// The AES key SHA-256(x of (d x t mod n) x Q); the tweak is a big-endian
// number that must not be a multiple of n.
std::int32_t de_ecdh_key(DE_KEY_HANDLE privateKey, DE_KEY_HANDLE publicKey, unsigned char const* tweak,
                         std::uint32_t tweakLength, DE_KEY_HANDLE* key);
std::int32_t de_ecdh_key_from_pub(DE_KEY_HANDLE privateKey, unsigned char const* publicKey,
                                  std::uint32_t publicKeyLength, unsigned char const* tweak,
                                  std::uint32_t tweakLength, DE_KEY_HANDLE* key);

// Entry routines.
// A new P-256 pair: the public key into a new 64-byte allocation, the
// private scalar sealed under the password into a new 56-byte allocation.
// Outputs are written only on success.
std::int32_t de_generate_sealed_key_pair(std::uint32_t suite, unsigned char const* password,
                                         std::uint32_t passwordLength, unsigned char** publicKey,
                                         std::uint32_t* publicKeyLength, unsigned char** sealedKey,
                                         std::uint32_t* sealedKeyLength);
// Data for a peer: the sealed private key opened with the password, the
// data key SHA-256 of x((d x t mod n) x peer) (de_ecdh_key), the data sealed
// (padded, allocating form) or opened with it. The output is a new malloc
// allocation; nothing is written on failure.
std::int32_t de_crypt_data(bool encrypt, std::uint32_t suite, unsigned char const* sealedKey,
                           std::uint32_t sealedKeySize, unsigned char const* password, std::uint32_t passwordLength,
                           unsigned char const* peerKey, std::uint32_t peerKeyLength, unsigned char const* tweak,
                           std::uint32_t tweakLength, unsigned char const* data, std::uint32_t length,
                           unsigned char** out, std::uint32_t* outLength);
std::int32_t de_encrypt_data(std::uint32_t suite, unsigned char const* sealedKey, std::uint32_t sealedKeySize,
                             unsigned char const* password, std::uint32_t passwordLength,
                             unsigned char const* peerKey, std::uint32_t peerKeyLength, unsigned char const* tweak,
                             std::uint32_t tweakLength, unsigned char const* data, std::uint32_t length,
                             unsigned char** out, std::uint32_t* outLength);
std::int32_t de_decrypt_data(std::uint32_t suite, unsigned char const* sealedKey, std::uint32_t sealedKeySize,
                             unsigned char const* password, std::uint32_t passwordLength,
                             unsigned char const* peerKey, std::uint32_t peerKeyLength, unsigned char const* tweak,
                             std::uint32_t tweakLength, unsigned char const* data, std::uint32_t length,
                             unsigned char** out, std::uint32_t* outLength);
// ECDSA-SHA256 of the data with the sealed signing key, r || s in a new
// 64-byte malloc allocation.
std::int32_t de_sign_data(std::uint32_t suite, unsigned char const* sealedKey, std::uint32_t sealedKeySize,
                          unsigned char const* password, std::uint32_t passwordLength, unsigned char const* data,
                          std::uint32_t length, unsigned char** out, std::uint32_t* outLength);
// 0 valid, DE_BAD_SIGNATURE invalid, another negative code for a key that
// is no point of the curve or of another size than 64.
std::int32_t de_verify_data_signature(std::uint32_t suite, unsigned char const* publicKey,
                                      std::uint32_t publicKeyLength, unsigned char const* data, std::uint32_t length,
                                      unsigned char const* signature, std::uint32_t signatureLength);
std::int32_t de_generate_random(std::uint32_t suite, unsigned char* out, std::uint64_t length);
// PBKDF2-HMAC-SHA512 over the password bytes as given.
std::int32_t de_generate_pbkdf2(std::uint32_t suite, unsigned char const* password, std::uint32_t passwordLength,
                                unsigned char const* salt, std::uint32_t saltLength, std::uint32_t iterations,
                                unsigned char* out, std::uint32_t outLength);
// The 56-byte sealed key opened with the old password and sealed again in
// place under the new one; left as it was on failure.
std::int32_t de_change_password(std::uint32_t suite, unsigned char const* oldPassword, std::uint32_t oldLength,
                                unsigned char const* newPassword, std::uint32_t newLength, unsigned char* sealedKey,
                                std::uint32_t sealedKeySize);
// SHA-256 of a configuration's bytes (hash must be 0, out 32 bytes).
std::int32_t de_cfg_hash(std::uint32_t hash, unsigned char const* data, std::uint32_t length, unsigned char* out,
                         std::uint32_t outLength);
// Seconds since 1970 UTC.
std::int32_t de_time(std::int64_t* now);
// Base64 with padding and no line breaks, zero-terminated; the length
// excludes the zero. -1 (0xFFFFFFFF) on failure.
std::int32_t VtDE_util_ToBase64(unsigned char const* data, std::uint64_t length, char** text,
                                std::uint64_t* textLength);
// Strict base64: alphabet and "=" only, a non-zero multiple of 4, padding
// only in the last two places. -1 on any violation.
std::int32_t VtDE_util_FromBase64(char const* text, std::uint64_t length, unsigned char** data,
                                  std::uint64_t* dataLength);
// The template (exactly 13 'X') copied to out with each 'X' replaced by a
// base32hex digit of the value, the lowest 5 bits in the rightmost one. out
// holds outSize bytes, at least the template with its zero.
std::int32_t VtDE_util_ULONGLONG_to_base32(std::uint64_t const* value, char const* pattern, char* out,
                                           std::uint32_t outSize);

// Key headers of DE_KH_SIZE bytes (layout in corbisk/fde_format.h).
inline constexpr std::uint32_t DE_KH_SIZE = 764;
// The user key: the user's private key opened with the password key of the
// user password, agreed with the header's Q under its tweak.
std::int32_t de_kh_user_key(unsigned char const* kh, unsigned char const* password, std::uint32_t length,
                            DE_KEY_HANDLE* key);
// Kh through the user key.
std::int32_t de_kh_get_secret(unsigned char const* kh, unsigned char const* password, std::uint32_t length,
                              unsigned char* out, std::uint32_t outLength);
// Opens Kh and the first header secret (copied out when wantFirst and
// first are given); with second given, the second secret in a new 64-byte
// allocation when the header has one, else null.
std::int32_t de_open_kh(unsigned char const* kh, unsigned char const* password, std::uint32_t length,
                        unsigned char* first, std::uint32_t firstLength, unsigned char** second, bool wantFirst);
std::int32_t de_verify_password(unsigned char const* kh, unsigned char const* password, std::uint32_t length);
// Kh XOR the export password's mask, in a new 32-byte allocation.
std::int32_t de_export_kh_with_password(std::uint32_t suite, unsigned char const* kh, unsigned char const* password,
                                        std::uint32_t length, unsigned char const* exportPassword,
                                        std::uint32_t exportLength, unsigned char** out, std::uint32_t* outLength);
std::int32_t de_export_kh(std::uint32_t suite, unsigned char const* kh, unsigned char const* sealedKey,
                          std::uint32_t sealedKeySize, unsigned char const* password, std::uint32_t length,
                          unsigned char const* exportPassword, std::uint32_t exportLength, unsigned char** out,
                          std::uint32_t* outLength);
// The header's domain public key (64 bytes, a new malloc allocation) and the
// time stored with it.
std::int32_t de_get_dmn_pub_key(unsigned char const* kh, unsigned char** key, std::uint32_t* keyLength,
                                std::uint64_t* time);
