// The key-header routines: the user's password reaches the header key Kh
// through the user's sealed private key and the header's tweaked public key;
// a container's private key reaches it through the header's container copy.

#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "platform/disk_crypto.h"

namespace {

// Offsets in a key header.
constexpr std::size_t kKhSecondFlag = 32;
constexpr std::size_t kKhQ = 68;
// The fields up to the secrets adjoin: the public key at 68 takes 64 bytes and ends at 132, and
// the tweak's 32 bytes end at 164, where the first secret begins. Changing one offset or size
// moves all that follow it.
constexpr std::size_t kKhTweak = 132;
constexpr std::uint32_t kKhTweakSize = 32;
constexpr std::size_t kKhFirstSecret = 164;
constexpr std::size_t kKhSecondSecret = 252;
// A sealed secret is its 64 bytes plus the 24 that sealing adds. The first blob so ends at 164 +
// 88 = 252, where the second begins.
constexpr std::uint32_t kKhSecretBlob = 88;
constexpr std::uint32_t kKhSecretSize = 64;
constexpr std::size_t kKhContainerKh = 412;
constexpr std::size_t kKhUserPrivate = 652;
// The sealed private key at 652 takes 56 bytes and ends here; this copy of Kh ends at 764. The
// routines take no header length, so the caller's buffer must reach at least that far.
constexpr std::size_t kKhUserKh = 708;
constexpr std::uint32_t kKhSize = 32;

// Lets a unique_ptr own a key handle. The pointer skips the call for null, so a handle that was
// never filled in may be wrapped too.
struct KhKeyDestroy {
    void operator()(DeKey* p) const { de_destroy_key(p); }
};
using KhKeyPtr = std::unique_ptr<DeKey, KhKeyDestroy>;

// A zeroed buffer for key material that is wiped on every way out of its scope, early error
// returns included. It can't be copied, so no second buffer holds the secret by accident.
template <std::size_t N>
struct KhSecret {
    unsigned char bytes[N] = {};
    KhSecret() = default;
    KhSecret(KhSecret const&) = delete;
    KhSecret& operator=(KhSecret const&) = delete;
    // OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
    ~KhSecret() { OPENSSL_cleanse(bytes, N); }
};

// h1 = SHA-256(L || 16 zeros || password), h2 = SHA-256(h1 || L || 16 zeros),
// k = PBKDF2-HMAC-SHA512(password, h2, 2000, 32), L the 16-byte label block.
std::int32_t KhUserPasswordKey(unsigned char const* password, std::uint32_t length, DE_KEY_HANDLE* key)
{
    // The label fills the first 4 bytes and the other 28 stay zero, which gives both L and the 16
    // zeros after it in one block.
    unsigned char block[32] = {};
    std::memcpy(block, kDeUserKeyLabel, 4);
    std::size_t const firstSize = sizeof block + length;
    // The size depends on the password, so KhSecret can't hold this buffer; it is freed by the
    // pointer but has to be wiped by hand.
    std::unique_ptr<unsigned char, void (*)(void*)> first(static_cast<unsigned char*>(std::malloc(firstSize)),
                                                          std::free);
    if (!first)
        return DE_BAD_ARGUMENT;
    std::memcpy(first.get(), block, sizeof block);
    std::memcpy(first.get() + sizeof block, password, length);
    KhSecret<32 + 32> second;
    std::int32_t result = de_hash(DE_HASH_SHA256, first.get(), static_cast<std::uint32_t>(firstSize), second.bytes, 32);
    // Wiped before the result is looked at, so the password's copy is gone on failure as well.
    OPENSSL_cleanse(first.get(), firstSize);
    if (result != DE_OK)
        return result;
    // h1 already fills the first 32 bytes; the same block goes behind it to make the 64 bytes of
    // the second hash.
    std::memcpy(second.bytes + 32, block, sizeof block);
    KhSecret<32> salt;
    result = de_hash(DE_HASH_SHA256, second.bytes, sizeof second.bytes, salt.bytes, sizeof salt.bytes);
    if (result != DE_OK)
        return result;
    KhSecret<32> raw;
    // The salt is itself computed from the password and the label, so none has to be stored, and
    // the same password gives the same key each time.
    result = de_pbkdf2(DE_HASH_SHA512, password, length, salt.bytes, sizeof salt.bytes, 2000, raw.bytes,
                       sizeof raw.bytes);
    return result != DE_OK ? result : de_aes_key(DE_CIPHER_AES, DE_MODE_DEFAULT, key, raw.bytes, sizeof raw.bytes);
}

// Kh opened from a 56-byte copy with the given key.
std::int32_t KhOpenCopy(DE_KEY_HANDLE key, unsigned char const* copy, unsigned char* out)
{
    // Serves both copies of Kh, the user's and the container's, which differ only in offset and
    // key. The caller's out must have room for 32 bytes.
    return de_open(0, out, kKhSize, key, copy, kKhSize + DE_SEAL_OVERHEAD, nullptr, nullptr);
}

} // namespace

// Walks from password to password key, to the private scalar sealed at 652, to an ECDH key, and
// combines that with the header's public key and tweak. On success the caller owns *key and must
// destroy it. An empty password is refused.
std::int32_t de_kh_user_key(unsigned char const* kh, unsigned char const* password, std::uint32_t length,
                            DE_KEY_HANDLE* key)
{
    if (kh == nullptr || password == nullptr || length == 0 || key == nullptr)
        return DE_BAD_ARGUMENT;
    DE_KEY_HANDLE passwordKey = nullptr;
    std::int32_t result = KhUserPasswordKey(password, length, &passwordKey);
    // Ownership is taken before the result is checked, so a handle is released on the error return
    // too.
    KhKeyPtr const ownPasswordKey(passwordKey);
    if (result != DE_OK)
        return result;
    KhSecret<DE_PRIVATE_SCALAR_SIZE> d;
    // The first step that can notice a wrong password: the derivation above yields a key for
    // whatever it is given.
    result = de_open(0, d.bytes, sizeof d.bytes, passwordKey, kh + kKhUserPrivate, DE_SEALED_KEY_SIZE, nullptr,
                     nullptr);
    if (result != DE_OK)
        return result;
    DE_KEY_HANDLE user = nullptr;
    result = de_import_ecc_key(DE_KEY_ECDH, &user, d.bytes, sizeof d.bytes, true);
    KhKeyPtr const ownUser(user);
    if (result != DE_OK)
        return result;
    return de_ecdh_key_from_pub(user, kh + kKhQ, DE_PUBLIC_KEY_SIZE, kh + kKhTweak, kKhTweakSize, key);
}

// Leaves the checks of kh and password to de_kh_user_key. The output size must be exactly 32.
std::int32_t de_kh_get_secret(unsigned char const* kh, unsigned char const* password, std::uint32_t length,
                              unsigned char* out, std::uint32_t outLength)
{
    if (out == nullptr || outLength != kKhSize)
        return DE_BAD_ARGUMENT;
    DE_KEY_HANDLE userKey = nullptr;
    std::int32_t const result = de_kh_user_key(kh, password, length, &userKey);
    KhKeyPtr const ownUserKey(userKey);
    // The offset is added to kh only after de_kh_user_key has succeeded, and so has refused a null
    // kh.
    return result != DE_OK ? result : KhOpenCopy(userKey, kh + kKhUserKh, out);
}

// Opens Kh, then the secrets sealed under it. When second is given, *second receives a malloc'ed
// 64-byte buffer for the caller to free, or null if the header has no second secret.
std::int32_t de_open_kh(unsigned char const* kh, unsigned char const* password, std::uint32_t length,
                        unsigned char* first, std::uint32_t firstLength, unsigned char** second, bool wantFirst)
{
    if (wantFirst && (first == nullptr || firstLength != kKhSecretSize))
        return DE_BAD_ARGUMENT;
    KhSecret<kKhSize> secret;
    std::int32_t result = de_kh_get_secret(kh, password, length, secret.bytes, sizeof secret.bytes);
    if (result != DE_OK)
        return result;
    DE_KEY_HANDLE master = nullptr;
    result = de_aes_key(DE_CIPHER_AES, DE_MODE_DEFAULT, &master, secret.bytes, sizeof secret.bytes);
    KhKeyPtr const ownMaster(master);
    if (result != DE_OK)
        return result;
    KhSecret<kKhSecretSize> opened;
    // Opened even when wantFirst is false, because de_verify_password relies on this step as its
    // proof.
    result = de_open(0, opened.bytes, sizeof opened.bytes, master, kh + kKhFirstSecret, kKhSecretBlob, nullptr,
                     nullptr);
    if (result != DE_OK)
        return result;
    unsigned char* other = nullptr;
    if (second != nullptr) {
        std::uint64_t present = 0;
        // The flag is eight bytes, 32 to 39, and any nonzero value means present. It is copied out
        // because kh need not be aligned for a 64-bit read.
        std::memcpy(&present, kh + kKhSecondFlag, sizeof present);
        if (present != 0) {
            other = static_cast<unsigned char*>(std::malloc(kKhSecretSize));
            if (other == nullptr)
                return DE_BAD_ARGUMENT;
            result = de_open(0, other, kKhSecretSize, master, kh + kKhSecondSecret, kKhSecretBlob, nullptr, nullptr);
            if (result != DE_OK) {
                std::free(other);
                return result;
            }
        }
    }
    // The outputs are written only once everything has opened, so a failed call leaves first and
    // *second as they were.
    if (wantFirst)
        std::memcpy(first, opened.bytes, kKhSecretSize);
    if (second != nullptr)
        *second = other;
    return DE_OK;
}

// Succeeds only if the whole chain down to the first secret opens. With second null, the second
// secret is not tried.
std::int32_t de_verify_password(unsigned char const* kh, unsigned char const* password, std::uint32_t length)
{
    return de_open_kh(kh, password, length, nullptr, 0, nullptr, false);
}

namespace {

// Gives Kh out only in masked form, in a malloc'ed 32-byte buffer the caller frees. The output
// pointers are set on success alone, and the callers must have checked them for null.
std::int32_t KhHandOutMasked(unsigned char const* secret, unsigned char const* exportPassword,
                             std::uint32_t exportLength, unsigned char** out, std::uint32_t* outLength)
{
    auto* const masked = static_cast<unsigned char*>(std::malloc(kKhSize));
    if (masked == nullptr)
        return DE_BAD_ARGUMENT;
    std::int32_t const result =
        de_xor_wrap_secret(DE_SUITE, secret, kKhSize, exportPassword, exportLength, masked, kKhSize);
    if (result != DE_OK) {
        std::free(masked);
        return result;
    }
    *out = masked;
    *outLength = kKhSize;
    return DE_OK;
}

} // namespace

std::int32_t de_export_kh_with_password(std::uint32_t suite, unsigned char const* kh, unsigned char const* password,
                                        std::uint32_t length, unsigned char const* exportPassword,
                                        std::uint32_t exportLength, unsigned char** out, std::uint32_t* outLength)
{
    if (suite != DE_SUITE || kh == nullptr || exportPassword == nullptr || out == nullptr || outLength == nullptr)
        return DE_BAD_ARGUMENT;
    KhSecret<kKhSize> secret;
    std::int32_t const result = de_kh_get_secret(kh, password, length, secret.bytes, sizeof secret.bytes);
    return result != DE_OK ? result : KhHandOutMasked(secret.bytes, exportPassword, exportLength, out, outLength);
}

// Reaches Kh without the user's password: here the password opens sealedKey, and the container's
// private key takes the place of the user's in the same ECDH step.
std::int32_t de_export_kh(std::uint32_t suite, unsigned char const* kh, unsigned char const* sealedKey,
                          std::uint32_t sealedKeySize, unsigned char const* password, std::uint32_t length,
                          unsigned char const* exportPassword, std::uint32_t exportLength, unsigned char** out,
                          std::uint32_t* outLength)
{
    if (suite != DE_SUITE || kh == nullptr || exportPassword == nullptr || out == nullptr || outLength == nullptr)
        return DE_BAD_ARGUMENT;
    DE_KEY_HANDLE container = nullptr;
    std::int32_t result =
        de_unwrap_priv_key(suite, DE_KEY_ECDH, &container, password, length, sealedKey, sealedKeySize);
    KhKeyPtr const ownContainer(container);
    if (result != DE_OK)
        return result;
    DE_KEY_HANDLE containerKey = nullptr;
    result = de_ecdh_key_from_pub(container, kh + kKhQ, DE_PUBLIC_KEY_SIZE, kh + kKhTweak, kKhTweakSize,
                                  &containerKey);
    KhKeyPtr const ownContainerKey(containerKey);
    if (result != DE_OK)
        return result;
    KhSecret<kKhSize> secret;
    // The key derived from the container fits the copy at 412, not the user's at 708.
    result = KhOpenCopy(containerKey, kh + kKhContainerKh, secret.bytes);
    return result != DE_OK ? result : KhHandOutMasked(secret.bytes, exportPassword, exportLength, out, outLength);
}

// Reads plain fields, so no password is needed. The key's 64 bytes start at 340, right behind the
// second secret (252 + 88), and the caller frees the copy.
std::int32_t de_get_dmn_pub_key(unsigned char const* kh, unsigned char** key, std::uint32_t* keyLength,
                                std::uint64_t* time)
{
    constexpr std::size_t kKhDomainKey = 340;
    constexpr std::size_t kKhDomainKeyTime = 40;
    if (kh == nullptr || key == nullptr || keyLength == nullptr || time == nullptr)
        return DE_BAD_ARGUMENT;
    auto* const copy = static_cast<unsigned char*>(std::malloc(DE_PUBLIC_KEY_SIZE));
    if (copy == nullptr)
        return DE_BAD_ARGUMENT;
    std::memcpy(copy, kh + kKhDomainKey, DE_PUBLIC_KEY_SIZE);
    // Copied bytewise for alignment, as eight bytes in the machine's own byte order.
    std::memcpy(time, kh + kKhDomainKeyTime, sizeof *time);
    *key = copy;
    *keyLength = DE_PUBLIC_KEY_SIZE;
    return DE_OK;
}
