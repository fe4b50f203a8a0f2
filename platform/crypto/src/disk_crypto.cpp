/*
 * Builds password-sealed P-256 keys and sealed data on OpenSSL, from thin checked wrappers at the
 * bottom to whole operations at the top. A password becomes an AES master key through PasswordKey;
 * de_seal and de_open turn a master key and a nonce into a blob key through BlobKey and
 * de_kdf_ctr, then encrypt or decrypt and tag with it. Data for a peer takes the same path, but
 * its master key comes from EcdhKey, which tweaks the opened private scalar and hashes the agreed
 * x-coordinate. Handles own their secrets, so the routines adopt a new handle in a KeyPtr before
 * they test the result code. The one piece of process-wide state is the secure heap, which
 * SecureZalloc sets up on first use.
 */
#include "platform/disk_crypto.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

// The leak check of sanitised builds (ASan's, or LSan's alone).
#if defined(__SANITIZE_ADDRESS__)
#define VELIX_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VELIX_LEAK_CHECK 1
#endif
#endif
#ifdef VELIX_LEAK_CHECK
#include <cstdint>
#include <cstdio>
#include <sanitizer/lsan_interface.h>
#endif

// A P-256 key (pkey set) or an AES-256 key (aes set, 32 bytes of secure heap).
struct DeKey {
    // Owned by the handle and freed in de_destroy_key. A finished key has either this or aes set:
    // Wrap fills this one, MakeAesKey the other, and the routines tell the two kinds apart by
    // which pointer is null.
    EVP_PKEY* pkey = nullptr;
    std::uint32_t type = DE_KEY_ECDSA;
    unsigned char* aes = nullptr;
    // Records how the AES key was made. de_aes_crypt goes by its own mode argument and does not
    // consult this field, so changing it does not change how a key encrypts.
    std::uint32_t mode = DE_MODE_DEFAULT;
};

namespace {

constexpr std::size_t kAesKeySize = DE_AES_KEY_SIZE;
// Equal to the AES block size because the nonce is also passed as the CBC initialisation vector,
// which de_aes_crypt requires to be one block long.
constexpr std::size_t kNonceSize = 16;
// Together with the nonce this makes up DE_SEAL_OVERHEAD: 16 + 8 = 24. The offsets in de_seal and
// de_open rest on that sum, so the three constants have to change together.
constexpr std::size_t kTagSize = 8;
constexpr std::size_t kBlock = 16;
// Part of the sealed format: the count is not stored in a blob, so another value would derive
// other password keys and the existing sealed keys would no longer open.
constexpr int kPasswordIterations = 2000;
constexpr char kCurve[] = "prime256v1";

// A secret of fixed size on the stack, wiped however the routine leaves.
template <std::size_t N>
struct Secret {
    // Starts zeroed, so a routine that leaves before filling it holds no stale stack bytes here.
    unsigned char bytes[N] = {};
    Secret() = default;
    // Copying is deleted so that a secret is not duplicated by passing the object by value; the
    // bytes are handed on by pointer or array reference instead.
    Secret(Secret const&) = delete;
    Secret& operator=(Secret const&) = delete;
    // OPENSSL_cleanse is used because a plain memset on an object about to die may be removed by
    // the optimiser.
    ~Secret() { OPENSSL_cleanse(bytes, N); }
};

// Secrets up to this size go to the secure heap; larger ones would take
// most of it.
constexpr std::size_t kSecureHeapLargest = 4096;

// Zeroed bytes on the secure heap when it has room, else on the ordinary
// heap: OPENSSL_secure_clear_free wipes and frees either. Once the heap is
// in place OpenSSL's own secure allocation fails when it is full, rather
// than falling back.
unsigned char* SecureZalloc(std::size_t size)
{
    // Has to come before the allocation: until the secure heap is initialised, OpenSSL's secure
    // allocation quietly uses the ordinary heap. After the first call this costs little more than
    // a once-flag check.
    de_secure_heap();
    void* made = size <= kSecureHeapLargest ? OPENSSL_secure_zalloc(size) : nullptr;
    // Reached for sizes above 4096 and when the secure heap is full or failed. A null return
    // therefore means that the ordinary heap had no room either.
    if (made == nullptr)
        made = OPENSSL_zalloc(size);
    return static_cast<unsigned char*>(made);
}

// A secret of run-time size on the secure heap, wiped when freed.
class SecureBytes {
public:
    // A size of zero allocates one byte, so that a null pointer means a failed allocation and
    // nothing else. Callers test the object with operator bool before using get().
    explicit SecureBytes(std::size_t size) : m_size(size), m_bytes(SecureZalloc(size == 0 ? 1 : size)) {}
    // Repeats the size adjustment of the constructor, since the wipe on the ordinary heap covers
    // exactly the length given here.
    ~SecureBytes() { OPENSSL_secure_clear_free(m_bytes, m_size == 0 ? 1 : m_size); }
    SecureBytes(SecureBytes const&) = delete;
    SecureBytes& operator=(SecureBytes const&) = delete;
    // The pointer stays owned by this object and dies with it; results that outlive the routine
    // are copied out first, as de_aes_crypt does.
    unsigned char* get() const { return m_bytes; }
    explicit operator bool() const { return m_bytes != nullptr; }

private:
    std::size_t m_size;
    unsigned char* m_bytes;
};

// The deleters below let std::unique_ptr release OpenSSL objects on every return path, so the
// error branches need no cleanup code of their own.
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
// Uses the clearing free, because the numbers held this way include private scalars and
// intermediate products of them.
struct BnClearFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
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
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
// For buffers meant for the caller: they are held under this deleter until the operation succeeds,
// then released, after which the caller frees them with free.
struct MallocFree {
    void operator()(unsigned char* p) const { std::free(p); }
};
// Goes through de_destroy_key so that AES bytes are wiped as well as freed; a plain delete would
// leave both the bytes and the EVP key behind.
struct KeyDestroy {
    void operator()(DeKey* p) const { de_destroy_key(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using KeyPtr = std::unique_ptr<DeKey, KeyDestroy>;

// Returns null for an unknown selector; the callers turn that into DE_BAD_SELECTOR before they do
// anything else with the hash.
EVP_MD const* Digest(std::uint32_t hash)
{
    return hash == DE_HASH_SHA256 ? EVP_sha256() : hash == DE_HASH_SHA512 ? EVP_sha512() : nullptr;
}

// Gives 64 for every selector other than SHA-256, so it is meaningful only after Digest has
// accepted the selector. This is why callers check the selector before the output length.
std::uint32_t DigestSize(std::uint32_t hash)
{
    return hash == DE_HASH_SHA256 ? 32 : 64;
}

} // namespace

namespace {

// OpenSSL keeps pointers to ordinary allocations in the secure heap (its
// random generators' state among them), and the leak check scans no mapping
// of its own making: without this, each generator a thread makes looks
// leaked once the heap is there.
void LetTheLeakCheckSeeTheSecureHeap()
{
#ifdef VELIX_LEAK_CHECK
    // The probe's address is the means of finding the heap, as OpenSSL offers no call that returns
    // the bounds of its mapping.
    void* const probe = OPENSSL_secure_malloc(16);
    // If the probe came from the ordinary heap, its address would lead to the wrong mapping, so
    // nothing is registered. Freeing null is harmless here.
    if (probe == nullptr || !CRYPTO_secure_allocated(probe)) {
        OPENSSL_secure_free(probe);
        return;
    }
    auto const at = reinterpret_cast<std::uintptr_t>(probe);
    // The kernel lists one mapping per line, beginning with its start and end in hexadecimal. If
    // the file cannot be opened, the region simply stays unregistered.
    if (std::FILE* const maps = std::fopen("/proc/self/maps", "r")) {
        unsigned long low = 0, high = 0;
        char rest[512];
        while (std::fscanf(maps, "%lx-%lx", &low, &high) == 2) {
            // The end address is exclusive. The guard pages have another protection and so appear
            // as mappings of their own, which keeps them out of the region the leak check will
            // read.
            if (at >= low && at < high) {
                __lsan_register_root_region(reinterpret_cast<void*>(low), high - low);
                break;
            }
            // Skips the permissions, offset and path, so that the next fscanf starts at the
            // address range of the following line.
            if (std::fgets(rest, sizeof rest, maps) == nullptr)
                break;
        }
        std::fclose(maps);
    }
    // Releasing the probe does not undo the registration, which covers the whole mapping and not
    // this one allocation.
    OPENSSL_secure_free(probe);
#endif
}

} // namespace

std::int32_t de_secure_heap()
{
    // std::call_once makes concurrent first callers wait until the heap is ready, and later
    // callers see the finished state. The state is written inside the lambda alone, so reading it
    // afterwards needs no lock.
    static std::once_flag once;
    static std::int32_t state = DE_SECURE_HEAP_NONE;
    std::call_once(once, [] {
        // Another library of the process may have made it already.
        if (CRYPTO_secure_malloc_initialized()) {
            state = DE_SECURE_HEAP_LOCKED;
            return;
        }
        // 1: made and locked; 2: made, but mlock was refused; 0: not made.
        int const made = CRYPTO_secure_malloc_init(kDeSecureHeapSize, 32);
        // Both non-zero results leave a usable heap. Only the zero result sends SecureZalloc to
        // ordinary memory for every size.
        state = made == 1 ? DE_SECURE_HEAP_LOCKED : made == 2 ? DE_SECURE_HEAP_UNLOCKED : DE_SECURE_HEAP_NONE;
        if (made != 0)
            LetTheLeakCheckSeeTheSecureHeap();
    });
    return state;
}

namespace {

// Also covers a null handle, so callers can use it as their whole key check before they read
// key->aes.
bool IsAes(DE_KEY_HANDLE key)
{
    return key != nullptr && key->aes != nullptr;
}

// An AES key handle of 32 raw bytes.
std::int32_t MakeAesKey(unsigned char const* raw, std::uint32_t mode, DE_KEY_HANDLE* key)
{
    // Held in a KeyPtr so that a failed allocation of the key bytes also frees the handle. The
    // caller's handle is assigned only at the end and stays untouched on failure.
    KeyPtr made(new (std::nothrow) DeKey);
    if (!made)
        return DE_NO_MEMORY;
    made->aes = SecureZalloc(kAesKeySize);
    if (made->aes == nullptr)
        return DE_NO_MEMORY;
    // The handle gets its own copy; the caller keeps raw and remains responsible for wiping it.
    // The derivation routines do so by keeping it in a Secret.
    std::memcpy(made->aes, raw, kAesKeySize);
    made->mode = mode;
    *key = made.release();
    return DE_OK;
}

// Zero for the empty result, else a malloc copy.
std::int32_t HandOut(unsigned char const* bytes, std::size_t length, unsigned char** out, std::uint32_t* outLength)
{
    // malloc(0) may return null or a unique pointer, so the empty result is fixed as null with
    // length 0 and reported as success.
    if (length == 0) {
        *out = nullptr;
        *outLength = 0;
        return DE_OK;
    }
    auto* const copy = static_cast<unsigned char*>(std::malloc(length));
    if (copy == nullptr)
        return DE_NO_MEMORY;
    std::memcpy(copy, bytes, length);
    *out = copy;
    *outLength = static_cast<std::uint32_t>(length);
    return DE_OK;
}

// The password key's 32 raw bytes: PBKDF2-HMAC-SHA512 of the password,
// salted with its SHA-256 digest.
std::int32_t PasswordKeyBytes(unsigned char const* password, std::uint32_t length, unsigned char (&key)[kAesKeySize])
{
    // The salt is computed from the password itself, so no salt has to be stored beside a sealed
    // key. It follows that equal passwords give equal password keys; blobs still differ through
    // their nonces.
    Secret<32> salt;
    // An empty password gets through with a non-null pointer: de_hash accepts length 0, and
    // de_pbkdf2 refuses a null pointer but not a zero length. Routines that must refuse it check
    // the length themselves.
    std::int32_t const result = de_hash(DE_HASH_SHA256, password, length, salt.bytes, sizeof salt.bytes);
    if (result != DE_OK)
        return result;
    return de_pbkdf2(DE_HASH_SHA512, password, length, salt.bytes, sizeof salt.bytes, kPasswordIterations, key,
                     kAesKeySize);
}

std::int32_t PasswordKey(unsigned char const* password, std::uint32_t length, DE_KEY_HANDLE* key)
{
    // MakeAesKey copies these bytes to the secure heap, and this stack copy is wiped on return,
    // whether or not the key could be made.
    Secret<kAesKeySize> raw;
    std::int32_t const result = PasswordKeyBytes(password, length, raw.bytes);
    return result != DE_OK ? result : MakeAesKey(raw.bytes, DE_MODE_DEFAULT, key);
}

// The blob key of a master key and nonce.
std::int32_t BlobKey(DE_KEY_HANDLE master, unsigned char const* nonce, DE_KEY_HANDLE* key)
{
    // The byte order is written out by shifts so that the label is the same on every platform. For
    // 0x4C424553 the loop yields 0x53, 0x45, 0x42, 0x4C.
    unsigned char label[4];
    for (int i = 0; i < 4; ++i)
        label[i] = static_cast<unsigned char>(kDeBlobLabel >> (8 * i));
    // master->aes is read without a check, so the caller must have passed IsAes first, as de_seal
    // and de_open do. The nonce is the derivation context, which gives each fresh nonce its own
    // blob key.
    return de_kdf_ctr(master->aes, kAesKeySize, label, sizeof label, nonce, kNonceSize, key);
}

std::int32_t Cipher(std::uint32_t mode, bool encrypt, bool pad, unsigned char const* key, unsigned char const* iv,
                    unsigned char const* in, std::size_t length, unsigned char* out, std::size_t* produced)
{
    // The context is made for one call and freed at its end, so no cipher state carries over
    // between messages.
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> const ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return DE_NO_MEMORY;
    // Every mode other than ECB runs as CBC, which is how DE_MODE_DEFAULT becomes CBC. Callers
    // have to reject unknown modes beforehand.
    EVP_CIPHER const* const cipher = mode == DE_MODE_ECB ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
    int written = 0;
    int last = 0;
    // The calls depend on their order: padding is set before any data goes in, and the final call
    // writes behind what the update produced. When unpadding, the last block is held back until
    // the final call, which fails if its padding is malformed. de_open relies on that failure
    // arriving as DE_API_FAILED. With padding on, out needs room for one block more than the
    // input.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, mode == DE_MODE_ECB ? nullptr : iv, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + written, &last) != 1)
        return DE_API_FAILED;
    *produced = static_cast<std::size_t>(written + last);
    return DE_OK;
}

BnPtr Bn(unsigned char const* bytes, std::uint32_t length)
{
    // Lives on the secure heap where there is room, since operands are often private scalars. A
    // null result means a failed allocation or conversion; zero length gives the valid number 0.
    BnPtr n(BN_secure_new());
    if (n && length != 0 && BN_bin2bn(bytes, static_cast<int>(length), n.get()) == nullptr)
        n.reset();
    return n;
}

std::int32_t HandOutBn(BIGNUM const* n, unsigned char** out, std::uint32_t* outLength)
{
    // Counts significant bytes, so leading zeros vanish: 0x0100 gives 2 bytes and zero gives 0,
    // which takes the null path below. Callers pass non-negative numbers; BN_bn2bin would write
    // the magnitude without a sign.
    int const size = BN_num_bytes(n);
    if (size == 0)
        return HandOut(nullptr, 0, out, outLength);
    auto* const bytes = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
    if (bytes == nullptr)
        return DE_NO_MEMORY;
    BN_bn2bin(n, bytes);
    *out = bytes;
    *outLength = static_cast<std::uint32_t>(size);
    return DE_OK;
}

bool AllZero(unsigned char const* bytes, std::size_t length)
{
    // Collects all bytes with OR and compares once at the end, so the running time depends on the
    // length and not on where the first non-zero byte lies. The scalar of an agreement passes
    // through here.
    unsigned char any = 0;
    for (std::size_t i = 0; i < length; ++i)
        any |= bytes[i];
    return any == 0;
}

std::unique_ptr<EC_GROUP, GroupFree> Group()
{
    // Makes a new group for each call, owned by the caller. The pointer is null on failure, and
    // callers test it before use.
    return std::unique_ptr<EC_GROUP, GroupFree>(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// An EVP key from a scalar (may be null) and an uncompressed point.
std::int32_t BuildPkey(BIGNUM const* d, unsigned char const* pub65, EVP_PKEY** made)
{
    // The builder keeps pointers to the values pushed into it and copies them only when the
    // parameters are made, so d and pub65 must stay valid until then.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> const build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
        (d != nullptr && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1) ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub65, 1 + DE_PUBLIC_KEY_SIZE) != 1)
        return DE_API_FAILED;
    std::unique_ptr<OSSL_PARAM, ParamFree> const params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> const ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // With a scalar the key is built as a full pair, without one as a public key; asking for a
    // pair without a scalar would fail. Callers pass made pointing at null, so OpenSSL allocates
    // the key and the caller owns it.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), made, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return DE_API_FAILED;
    return DE_OK;
}

std::int32_t Wrap(EVP_PKEY* pkey, std::uint32_t type, DE_KEY_HANDLE* key)
{
    *key = new (std::nothrow) DeKey{pkey, type, nullptr, DE_MODE_DEFAULT};
    // Ownership of pkey passes to this routine in either case: into the handle on success, freed
    // here on failure. Callers must not free it again.
    if (*key == nullptr) {
        EVP_PKEY_free(pkey);
        return DE_NO_MEMORY;
    }
    return DE_OK;
}

// A key of the core made from a private scalar; the public point is computed
// from it, since the scalar alone is all a sealed key carries.
std::int32_t ImportPrivate(std::uint32_t type, unsigned char const* scalar, DE_KEY_HANDLE* key)
{
    BnPtr const d = Bn(scalar, DE_PRIVATE_SCALAR_SIZE);
    auto const group = Group();
    if (!d || !group)
        return DE_API_FAILED;
    // A valid scalar lies in 1 to n - 1. Zero would give the point at infinity, which has no
    // coordinates to export, and values from n upwards are refused and not reduced.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return DE_API_FAILED;
    std::unique_ptr<EC_POINT, PointFree> const point(EC_POINT_new(group.get()));
    unsigned char pub[1 + DE_PUBLIC_KEY_SIZE];
    // With the scalar in the generator's place and no second point, the multiplication yields d x
    // G. The encoding is one format byte, then X and Y: 1 + 64 = 65 bytes.
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) !=
            sizeof pub)
        return DE_API_FAILED;
    EVP_PKEY* made = nullptr;
    // made stays null unless the build succeeds, and from then on Wrap is responsible for it.
    std::int32_t const result = BuildPkey(d.get(), pub, &made);
    return result != DE_OK ? result : Wrap(made, type, key);
}

std::int32_t ImportPublic(std::uint32_t type, unsigned char const* point, DE_KEY_HANDLE* key)
{
    unsigned char pub[1 + DE_PUBLIC_KEY_SIZE];
    // The core's public keys carry no format byte, while OpenSSL expects one. Putting the
    // uncompressed marker in front turns X || Y into a standard 65-byte point.
    pub[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::memcpy(pub + 1, point, DE_PUBLIC_KEY_SIZE);
    auto const group = Group();
    // A missing group leaves q null as well, so the single test of q below covers both failures
    // and short-circuits before the group is used.
    std::unique_ptr<EC_POINT, PointFree> const q(group ? EC_POINT_new(group.get()) : nullptr);
    // A point off the curve would make the agreement leak the scalar.
    if (!q || EC_POINT_oct2point(group.get(), q.get(), pub, sizeof pub, nullptr) != 1 ||
        EC_POINT_is_on_curve(group.get(), q.get(), nullptr) != 1)
        return DE_API_FAILED;
    EVP_PKEY* made = nullptr;
    // The checked encoding is reused as it is, so the key is built from the very bytes that passed
    // the curve test.
    std::int32_t const result = BuildPkey(nullptr, pub, &made);
    return result != DE_OK ? result : Wrap(made, type, key);
}

// d' = d x t mod n as 32 bytes.
std::int32_t TweakScalar(unsigned char const* d, unsigned char const* tweak, std::uint32_t tweakLength,
                         unsigned char (&out)[DE_PRIVATE_SCALAR_SIZE])
{
    auto const group = Group();
    if (!group)
        return DE_API_FAILED;
    // The group order n in fixed 32-byte form, because de_bn_mulmod takes byte strings. The padded
    // conversion keeps the width constant.
    unsigned char order[32];
    if (BN_bn2binpad(EC_GROUP_get0_order(group.get()), order, sizeof order) != sizeof order)
        return DE_API_FAILED;
    // Passing n as both a and m makes a / m equal 1 with no remainder, which leaves d x t mod n.
    // With small numbers: d = 5, t = 4, n = 7 gives factor 4, then 20 mod 7 = 6. A tweak that is a
    // multiple of n makes the factor zero and is refused there.
    return de_bn_mulmod(d, DE_PRIVATE_SCALAR_SIZE, order, sizeof order, order, sizeof order, tweak, tweakLength, out,
                        sizeof out);
}

std::int32_t EcdhKey(DE_KEY_HANDLE privateKey, unsigned char const* point, unsigned char const* tweak,
                     std::uint32_t tweakLength, DE_KEY_HANDLE* key)
{
    // Shared by both public entry routines, so the pointer checks live here. A handle that holds
    // an AES key is caught one step later, when its scalar cannot be exported.
    if (privateKey == nullptr || point == nullptr || key == nullptr || tweak == nullptr || tweakLength == 0)
        return DE_BAD_ARGUMENT;
    Secret<DE_PRIVATE_SCALAR_SIZE> d;
    std::int32_t result = de_export_priv_scalar(privateKey, d.bytes, sizeof d.bytes);
    if (result != DE_OK)
        return result;
    // The tweak applies to the private side only. The peer reaches the same shared point by using
    // its own scalar with t times this side's public point.
    Secret<DE_PRIVATE_SCALAR_SIZE> tweaked;
    result = TweakScalar(d.bytes, tweak, tweakLength, tweaked.bytes);
    if (result != DE_OK)
        return result;
    Secret<32> agreed;
    // Imports the point again from its bytes, so the curve check also holds for points that come
    // straight from a caller's buffer.
    result = de_ecdh_derive(DE_KEY_ECDH, DE_HASH_SHA256, tweaked.bytes, sizeof tweaked.bytes, point,
                            DE_PUBLIC_KEY_SIZE, agreed.bytes, sizeof agreed.bytes);
    return result != DE_OK ? result : MakeAesKey(agreed.bytes, DE_MODE_DEFAULT, key);
}

} // namespace

void de_destroy_key(DE_KEY_HANDLE key)
{
    // Null is accepted, so callers can destroy a handle that was never filled.
    if (key == nullptr)
        return;
    // Null for an AES key, which EVP_PKEY_free ignores. The AES bytes are released with the same
    // size that MakeAesKey allocated, so all of them are wiped.
    EVP_PKEY_free(key->pkey);
    if (key->aes != nullptr)
        OPENSSL_secure_clear_free(key->aes, kAesKeySize);
    delete key;
}

std::int32_t de_hash(std::uint32_t hash, unsigned char const* data, std::uint32_t length, unsigned char* out,
                     std::uint32_t outLength)
{
    // The selector is resolved first because the length check below depends on it; an unknown hash
    // is thus reported as a selector error and not as a wrong length.
    EVP_MD const* const md = Digest(hash);
    if (md == nullptr)
        return DE_BAD_SELECTOR;
    if (outLength != DigestSize(hash))
        return DE_BAD_OUTPUT_LENGTH;
    if ((data == nullptr && length != 0) || out == nullptr)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    unsigned int produced = 0;
    // Gives OpenSSL a readable address when the input is empty and data may be null. With length 0
    // the byte is not read, so the result is the digest of the empty string.
    static unsigned char const kNothing = 0;
    if (EVP_Digest(length != 0 ? data : &kNothing, length, out, &produced, md, nullptr) != 1 ||
        produced != outLength)
        return DE_API_FAILED;
    return DE_OK;
}

std::int32_t de_hmac(std::uint32_t hash, unsigned char const* data, std::uint32_t length, unsigned char const* key,
                     std::uint32_t keyLength, unsigned char* out, std::uint32_t outLength)
{
    // The checks follow the order of de_hash: selector, output length, pointers. A caller with
    // several mistakes sees the code of the first one.
    EVP_MD const* const md = Digest(hash);
    if (md == nullptr)
        return DE_BAD_SELECTOR;
    if (outLength != DigestSize(hash))
        return DE_BAD_OUTPUT_LENGTH;
    // Empty data may come with a null pointer, but the key pointer must be given.
    if ((data == nullptr && length != 0) || key == nullptr || out == nullptr)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    static unsigned char const kNothing = 0;
    unsigned int produced = 0;
    if (HMAC(md, key, static_cast<int>(keyLength), length != 0 ? data : &kNothing, length, out, &produced) ==
            nullptr ||
        produced != outLength)
        return DE_API_FAILED;
    return DE_OK;
}

std::int32_t de_pbkdf2(std::uint32_t hash, unsigned char const* password, std::uint32_t passwordLength,
                       unsigned char const* salt, std::uint32_t saltLength, std::uint32_t iterations,
                       unsigned char* out, std::uint32_t outLength)
{
    EVP_MD const* const md = Digest(hash);
    if (md == nullptr)
        return DE_BAD_SELECTOR;
    // OpenSSL takes these counts as int, so anything above 0x7FFFFFFF is refused before the casts
    // could turn it negative. Empty passwords and salts pass as long as their pointers are not
    // null.
    if (password == nullptr || salt == nullptr || out == nullptr || outLength == 0 || iterations == 0 ||
        iterations > 0x7FFFFFFF || outLength > 0x7FFFFFFF || passwordLength > 0x7FFFFFFF || saltLength > 0x7FFFFFFF)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<char const*>(password), static_cast<int>(passwordLength), salt,
                          static_cast<int>(saltLength), static_cast<int>(iterations), md,
                          static_cast<int>(outLength), out) != 1)
        return DE_API_FAILED;
    return DE_OK;
}

std::int32_t de_random(std::uint32_t generator, unsigned char* out, std::uint64_t length)
{
    if (generator != 0)
        return DE_BAD_SELECTOR;
    if (out == nullptr)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    // RAND_bytes takes an int length, so large requests go in pieces of at most 0x40000000 bytes:
    // 0x50000000 becomes 0x40000000 and then 0x10000000. Length 0 succeeds without writing. After
    // a failure the earlier pieces remain in out, so the buffer must not be used.
    while (length > 0) {
        int const piece = length > 0x40000000u ? 0x40000000 : static_cast<int>(length);
        if (RAND_bytes(out, piece) != 1)
            return DE_API_FAILED;
        out += piece;
        length -= static_cast<std::uint64_t>(piece);
    }
    return DE_OK;
}

std::int32_t de_aes_key(std::uint32_t cipher, std::uint32_t mode, DE_KEY_HANDLE* key, unsigned char const* raw,
                        std::uint32_t rawLength)
{
    // The cipher, the mode and then the pointers are checked, each with its own code. The raw
    // bytes are copied, so the caller may wipe them as soon as this returns.
    if (cipher != DE_CIPHER_AES)
        return DE_BAD_CIPHER;
    if (mode != DE_MODE_ECB && mode != DE_MODE_CBC && mode != DE_MODE_DEFAULT)
        return DE_BAD_SELECTOR;
    if (key == nullptr || raw == nullptr || rawLength != kAesKeySize)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    return MakeAesKey(raw, mode, key);
}

std::int32_t de_export_aes_key(DE_KEY_HANDLE key, unsigned char* out, std::uint32_t outLength)
{
    if (!IsAes(key) || out == nullptr)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    // A wrong length gives DE_API_FAILED, while a null pointer or a handle without AES bytes gives
    // the primitive-argument code.
    if (outLength != kAesKeySize)
        return DE_API_FAILED;
    std::memcpy(out, key->aes, kAesKeySize);
    return DE_OK;
}

std::int32_t de_aes_crypt(std::uint32_t mode, bool encrypt, unsigned char const* in, std::uint32_t length,
                          DE_KEY_HANDLE key, unsigned char const* iv, std::uint32_t ivLength, unsigned char* out,
                          std::uint32_t outLength, unsigned char** allocated, std::uint32_t* allocatedLength)
{
    // The choice of out decides the form: with it the allocated pair is ignored and may be null,
    // without it both pointers are required.
    if (in == nullptr || length == 0 || !IsAes(key) ||
        (out == nullptr && (allocated == nullptr || allocatedLength == nullptr)))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (mode != DE_MODE_ECB && mode != DE_MODE_CBC && mode != DE_MODE_DEFAULT)
        return DE_BAD_SELECTOR;
    // ECB takes no initialisation vector, so iv may be null there. The other two modes run as CBC
    // and need exactly 16 bytes.
    if (mode != DE_MODE_ECB && (iv == nullptr || ivLength != kBlock))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    std::size_t produced = 0;
    if (out != nullptr) {
        // Without padding the result is as long as the input, so the input must be whole blocks:
        // 32 bytes pass, 33 are refused.
        if (length % kBlock != 0 || outLength < length)
            return DE_BAD_PRIMITIVE_ARGUMENT;
        return Cipher(mode, encrypt, false, key->aes, iv, in, length, out, &produced);
    }
    // Keeps length + 16 from wrapping in 32 bits, which would make the work buffer smaller than
    // the data.
    if (length > 0xFFFFFFFFu - kBlock)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    // Padding adds 1 to 16 bytes: 32 bytes encrypt to 48, and so do 33. One extra block is
    // therefore enough. The buffer wipes itself, which matters on decryption, when it holds
    // plaintext.
    SecureBytes work(length + kBlock);
    if (!work)
        return DE_NO_MEMORY;
    std::int32_t const result = Cipher(mode, encrypt, true, key->aes, iv, in, length, work.get(), &produced);
    if (result != DE_OK)
        return result;
    // The exact length is known only after the final cipher call. When unpadding leaves nothing,
    // one byte is allocated, so the pointer is non-null while the length is 0.
    auto* const exact = static_cast<unsigned char*>(std::malloc(produced == 0 ? 1 : produced));
    if (exact == nullptr)
        return DE_NO_MEMORY;
    std::memcpy(exact, work.get(), produced);
    *allocated = exact;
    *allocatedLength = static_cast<std::uint32_t>(produced);
    return DE_OK;
}

std::int32_t de_generate_key_pair(std::uint32_t type, DE_KEY_HANDLE* key)
{
    if (type != DE_KEY_ECDH && type != DE_KEY_ECDSA)
        return DE_BAD_SELECTOR;
    if (key == nullptr)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    // The type does not affect how the pair is generated; it is recorded in the handle. Wrap takes
    // over the key, including freeing it if the handle cannot be made.
    EVP_PKEY* const pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve);
    if (pkey == nullptr)
        return DE_API_FAILED;
    return Wrap(pkey, type, key);
}

std::int32_t de_import_ecc_key(std::uint32_t type, DE_KEY_HANDLE* key, unsigned char const* bytes,
                               std::uint32_t length, bool isPrivate)
{
    // The two types share one key format, so the check guards the value stored in the handle; the
    // import itself is the same for both.
    if (type != DE_KEY_ECDH && type != DE_KEY_ECDSA)
        return DE_BAD_SELECTOR;
    // A block of another size is refused rather than read past or cut.
    if (key == nullptr || bytes == nullptr || length != (isPrivate ? DE_PRIVATE_SCALAR_SIZE : DE_PUBLIC_KEY_SIZE))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    return isPrivate ? ImportPrivate(type, bytes, key) : ImportPublic(type, bytes, key);
}

std::int32_t de_export_pub_point(DE_KEY_HANDLE key, unsigned char* out, std::uint32_t outLength)
{
    if (key == nullptr || key->pkey == nullptr || out == nullptr)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (outLength != DE_PUBLIC_KEY_SIZE)
        return DE_API_FAILED;
    unsigned char pub[1 + DE_PUBLIC_KEY_SIZE];
    std::size_t length = 0;
    // Asks for the encoded point and insists on the 65-byte uncompressed form, so a compressed
    // encoding is refused and not misread as coordinates.
    if (EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &length) !=
            1 ||
        length != sizeof pub || pub[0] != POINT_CONVERSION_UNCOMPRESSED)
        return DE_API_FAILED;
    // Drops the leading format byte, the reverse of what ImportPublic puts in front.
    std::memcpy(out, pub + 1, DE_PUBLIC_KEY_SIZE);
    return DE_OK;
}

std::int32_t de_export_priv_scalar(DE_KEY_HANDLE key, unsigned char* out, std::uint32_t outLength)
{
    if (key == nullptr || key->pkey == nullptr || out == nullptr)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (outLength != DE_PRIVATE_SCALAR_SIZE)
        return DE_API_FAILED;
    // Must start as null, so that OpenSSL allocates the number. It then belongs to this routine,
    // and BnPtr wipes it. A handle with only a public key has no such parameter and ends in
    // DE_API_FAILED.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        return DE_API_FAILED;
    BnPtr const d(raw);
    // Writes a fixed 32 bytes with zeros in front, so a small scalar keeps its place in a sealed
    // key: the value 1 becomes 31 zero bytes and 0x01.
    return BN_bn2binpad(d.get(), out, static_cast<int>(outLength)) == static_cast<int>(outLength) ? DE_OK
                                                                                                 : DE_API_FAILED;
}

std::int32_t de_sign_hash(DE_KEY_HANDLE key, unsigned char const* hash, std::uint32_t hashLength, unsigned char* out,
                          std::uint32_t outLength)
{
    if (key == nullptr || key->pkey == nullptr || hash == nullptr || hashLength == 0 || out == nullptr ||
        outLength != DE_SIGNATURE_SIZE)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> const ctx(EVP_PKEY_CTX_new(key->pkey, nullptr));
    // Large enough for the longest P-256 signature in DER: two integers of at most 33 bytes with 2
    // header bytes each, plus 2 for the sequence, are 72 bytes.
    unsigned char der[80];
    std::size_t derLength = sizeof der;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der, &derLength, hash, hashLength) != 1)
        return DE_API_FAILED;
    unsigned char const* at = der;
    // OpenSSL signs into DER, whose integers vary in length, while the core's form is fixed. The
    // signature is parsed and r and s are written out at 32 bytes each, with zeros in front if
    // short.
    std::unique_ptr<ECDSA_SIG, SigFree> const sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(derLength)));
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32)
        return DE_API_FAILED;
    return DE_OK;
}

std::int32_t de_verify_hash(DE_KEY_HANDLE key, unsigned char const* hash, std::uint32_t hashLength,
                            unsigned char const* signature, std::uint32_t signatureLength)
{
    // Unusable arguments give DE_API_FAILED, so that DE_BAD_SIGNATURE is kept for a signature that
    // was looked at and did not hold. A signature of the wrong size counts as the latter.
    if (key == nullptr || key->pkey == nullptr || hash == nullptr || hashLength == 0 || signature == nullptr)
        return DE_API_FAILED;
    if (signatureLength != DE_SIGNATURE_SIZE)
        return DE_BAD_SIGNATURE;
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* const r = BN_bin2bn(signature, 32, nullptr);
    BIGNUM* const s = BN_bin2bn(signature + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s when it succeeds, so they are freed by hand only
    // on this path. The tests stop at the first failure, before any ownership has moved.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return DE_API_FAILED;
    }
    // Null makes OpenSSL allocate the DER buffer, which is why it is released with OPENSSL_free
    // further down, before the verdict is turned into a result.
    unsigned char* der = nullptr;
    int const derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0)
        return DE_API_FAILED;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> const ctx(EVP_PKEY_CTX_new(key->pkey, nullptr));
    int const verdict = ctx && EVP_PKEY_verify_init(ctx.get()) == 1
                            ? EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derLength), hash, hashLength)
                            : -1;
    OPENSSL_free(der);
    // OpenSSL returns 1 for a match, 0 for a mismatch and a negative value for an error; the last
    // must not be reported as a bad signature.
    return verdict == 1 ? DE_OK : verdict == 0 ? DE_BAD_SIGNATURE : DE_API_FAILED;
}

std::int32_t de_ecdh_derive(std::uint32_t type, std::uint32_t hash, unsigned char const* scalar,
                            std::uint32_t scalarLength, unsigned char const* publicKey, std::uint32_t publicKeyLength,
                            unsigned char* out, std::uint32_t outLength)
{
    if (type != DE_KEY_ECDH || Digest(hash) == nullptr)
        return DE_BAD_SELECTOR;
    // All-zero inputs are refused up front with the argument code. Other unusable values, such as
    // a scalar from n upwards or a point off the curve, fail in the imports with DE_API_FAILED.
    if (scalar == nullptr || publicKey == nullptr || out == nullptr || scalarLength != DE_PRIVATE_SCALAR_SIZE ||
        publicKeyLength != DE_PUBLIC_KEY_SIZE || AllZero(scalar, scalarLength) ||
        AllZero(publicKey, publicKeyLength))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (outLength != DigestSize(hash))
        return DE_BAD_OUTPUT_LENGTH;
    DE_KEY_HANDLE mine = nullptr;
    DE_KEY_HANDLE theirs = nullptr;
    std::int32_t result = ImportPrivate(DE_KEY_ECDH, scalar, &mine);
    // Adopted before the second import starts, so that the private key is freed and its scalar
    // released even if the peer's point is refused. On a failed import the handle is null and this
    // owns nothing.
    KeyPtr const ownMine(mine);
    if (result == DE_OK)
        result = ImportPublic(DE_KEY_ECDH, publicKey, &theirs);
    KeyPtr const ownTheirs(theirs);
    if (result != DE_OK)
        return result;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> const ctx(EVP_PKEY_CTX_new(mine->pkey, nullptr));
    Secret<32> x;
    std::size_t xLength = sizeof x.bytes;
    // The derivation yields the bare x-coordinate of the shared point. The exact length is checked
    // because the hash below covers the full 32 bytes, leading zeros included.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs->pkey) != 1 ||
        EVP_PKEY_derive(ctx.get(), x.bytes, &xLength) != 1 || xLength != sizeof x.bytes)
        return DE_API_FAILED;
    return de_hash(hash, x.bytes, sizeof x.bytes, out, outLength);
}

std::int32_t de_bn_add(unsigned char const* a, std::uint32_t aLength, unsigned char const* b, std::uint32_t bLength,
                       unsigned char** out, std::uint32_t* outLength)
{
    if (out == nullptr || outLength == nullptr || (a == nullptr && aLength != 0) || (b == nullptr && bLength != 0) ||
        aLength > 0xFFFFFFFEu || bLength > 0xFFFFFFFEu)
        return DE_BAD_PRIMITIVE_ARGUMENT;
    // Bn returns null only when it could not make the number, so the test below reports missing
    // memory; an empty operand counts as 0.
    BnPtr const x = Bn(a, aLength), y = Bn(b, bLength), sum(BN_secure_new());
    if (!x || !y || !sum || BN_add(sum.get(), x.get(), y.get()) != 1)
        return DE_NO_MEMORY;
    return HandOutBn(sum.get(), out, outLength);
}

std::int32_t de_bn_sub(unsigned char const* a, std::uint32_t aLength, unsigned char const* b, std::uint32_t bLength,
                       unsigned char** out, std::uint32_t* outLength)
{
    if (out == nullptr || outLength == nullptr || (a == nullptr && aLength != 0) || (b == nullptr && bLength != 0))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    BnPtr const x = Bn(a, aLength), y = Bn(b, bLength), difference(BN_secure_new());
    if (!x || !y || !difference)
        return DE_NO_MEMORY;
    // The result has to stay non-negative, and the code tells how b was too large. By byte length
    // it is a primitive error: 0x05 - 0x0100. With equal length it is DE_BAD_ARGUMENT: 5 - 7.
    // Equal numbers pass and give the empty result.
    if (BN_num_bytes(y.get()) > BN_num_bytes(x.get()))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (BN_cmp(y.get(), x.get()) > 0)
        return DE_BAD_ARGUMENT;
    if (BN_sub(difference.get(), x.get(), y.get()) != 1)
        return DE_NO_MEMORY;
    return HandOutBn(difference.get(), out, outLength);
}

std::int32_t de_bn_mul_byte(unsigned char const* a, std::uint32_t aLength, unsigned char factor,
                            unsigned char** out, std::uint32_t* outLength)
{
    if (out == nullptr || outLength == nullptr || (a == nullptr && aLength != 0))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    BnPtr const x = Bn(a, aLength);
    // Multiplies in place, so x holds the product afterwards. Unlike de_bn_mul, a zero operand is
    // accepted here and yields the empty result.
    if (!x || BN_mul_word(x.get(), factor) != 1)
        return DE_NO_MEMORY;
    return HandOutBn(x.get(), out, outLength);
}

std::int32_t de_bn_mul(unsigned char const* a, std::uint32_t aLength, unsigned char const* b, std::uint32_t bLength,
                       unsigned char** out, std::uint32_t* outLength)
{
    if (out == nullptr || outLength == nullptr || (a == nullptr && aLength != 0) || (b == nullptr && bLength != 0))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    BnPtr const x = Bn(a, aLength), y = Bn(b, bLength), product(BN_secure_new());
    std::unique_ptr<BN_CTX, BnCtxFree> const ctx(BN_CTX_secure_new());
    if (!x || !y || !product || !ctx)
        return DE_NO_MEMORY;
    // A zero operand is an error here and not a zero product, so a caller that may have zeros must
    // deal with them before the call.
    if (BN_is_zero(x.get()) || BN_is_zero(y.get()))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (BN_mul(product.get(), x.get(), y.get(), ctx.get()) != 1)
        return DE_NO_MEMORY;
    return HandOutBn(product.get(), out, outLength);
}

std::int32_t de_bn_divmod(unsigned char const* a, std::uint32_t aLength, unsigned char const* b,
                          std::uint32_t bLength, unsigned char** quotient, std::uint32_t* quotientLength,
                          unsigned char** remainder, std::uint32_t* remainderLength)
{
    if (quotient == nullptr || quotientLength == nullptr || remainder == nullptr || remainderLength == nullptr ||
        (a == nullptr && aLength != 0) || (b == nullptr && bLength != 0))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    BnPtr const x = Bn(a, aLength), y = Bn(b, bLength), q(BN_secure_new()), r(BN_secure_new());
    std::unique_ptr<BN_CTX, BnCtxFree> const ctx(BN_CTX_secure_new());
    if (!x || !y || !q || !r || !ctx)
        return DE_NO_MEMORY;
    // Division by zero is refused as an argument error before BN_div could report it as a failed
    // call. A divisor of length 0 or of zero bytes alone ends here.
    if (BN_is_zero(y.get()))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (BN_div(q.get(), r.get(), x.get(), y.get(), ctx.get()) != 1)
        return DE_NO_MEMORY;
    // The quotient waits in a local until the remainder has been handed out as well, so a failure
    // leaves both outputs unwritten. For 17 / 5 the outputs are 3 and 2; for 10 / 5 the remainder
    // is null with length 0, which is still a success.
    unsigned char* qOut = nullptr;
    std::uint32_t qLength = 0;
    std::int32_t result = HandOutBn(q.get(), &qOut, &qLength);
    if (result != DE_OK)
        return result;
    result = HandOutBn(r.get(), remainder, remainderLength);
    if (result != DE_OK) {
        std::free(qOut);
        return result;
    }
    *quotient = qOut;
    *quotientLength = qLength;
    return DE_OK;
}

std::int32_t de_bn_mulmod(unsigned char const* x, std::uint32_t xLength, unsigned char const* a,
                          std::uint32_t aLength, unsigned char const* m, std::uint32_t mLength,
                          unsigned char const* t, std::uint32_t tLength, unsigned char* out, std::uint32_t outLength)
{
    if (out == nullptr || (x == nullptr && xLength != 0) || (a == nullptr && aLength != 0) ||
        (m == nullptr && mLength != 0) || (t == nullptr && tLength != 0))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    // The four inputs become separate numbers, so passing the same buffer twice, as TweakScalar
    // does with the group order, is fine.
    BnPtr const bx = Bn(x, xLength), ba = Bn(a, aLength), bm = Bn(m, mLength), bt = Bn(t, tLength);
    BnPtr const factor(BN_secure_new()), rest(BN_secure_new()), r(BN_secure_new());
    std::unique_ptr<BN_CTX, BnCtxFree> const ctx(BN_CTX_secure_new());
    if (!bx || !ba || !bm || !bt || !factor || !rest || !r || !ctx)
        return DE_NO_MEMORY;
    if (BN_is_zero(bm.get()))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    // Splits a into a whole number of moduli and a rest that must be zero. Example: x = 5, a = 14,
    // m = 7, t = 4 gives 14 / 7 = 2, then 2 x 4 mod 7 = 1, and the result 5.
    if (BN_div(factor.get(), rest.get(), ba.get(), bm.get(), ctx.get()) != 1)
        return DE_NO_MEMORY;
    if (!BN_is_zero(rest.get()))
        return DE_BAD_ARGUMENT;
    // (a / m) x t mod m, then x times that mod m; a zero operand of either
    // product is refused as the byte-wise multiplication refuses it.
    if (BN_mod_mul(factor.get(), factor.get(), bt.get(), bm.get(), ctx.get()) != 1)
        return DE_NO_MEMORY;
    // The factor is tested after its reduction, so a t that is a non-zero multiple of m is refused
    // too. x is tested as given, before any reduction.
    if (BN_is_zero(factor.get()) || BN_is_zero(bx.get()))
        return DE_BAD_PRIMITIVE_ARGUMENT;
    if (BN_mod_mul(r.get(), bx.get(), factor.get(), bm.get(), ctx.get()) != 1)
        return DE_NO_MEMORY;
    // Compares the size of the result and not that of the modulus, so a small result fits a buffer
    // shorter than m. The second test keeps the length within the int that the conversion takes.
    if (BN_num_bytes(r.get()) > static_cast<int>(outLength) || outLength > 0x7FFFFFFF)
        return DE_BAD_ARGUMENT;
    return BN_bn2binpad(r.get(), out, static_cast<int>(outLength)) == static_cast<int>(outLength) ? DE_OK
                                                                                                 : DE_API_FAILED;
}

std::int32_t de_kdf_ctr(unsigned char const* master, std::uint32_t masterLength, unsigned char const* label,
                        std::uint32_t labelLength, unsigned char const* context, std::uint32_t contextLength,
                        DE_KEY_HANDLE* key)
{
    // The limits of 0xFFFF on label and context keep the total size small, so neither the sum nor
    // its cast to 32 bits can overflow.
    if (master == nullptr || masterLength == 0 || key == nullptr || (label == nullptr && labelLength != 0) ||
        (context == nullptr && contextLength != 0) || labelLength > 0xFFFF || contextLength > 0xFFFF)
        return DE_BAD_ARGUMENT;
    // Counter, label, separator, context and the two length bytes. A blob key uses a 4-byte label
    // and a 16-byte nonce: 1 + 4 + 1 + 16 + 2 = 24 bytes.
    std::size_t const size = 1 + labelLength + 1 + contextLength + 2;
    SecureBytes input(size);
    if (!input)
        return DE_NO_MEMORY;
    // The leading 0x01 is the round counter, and one round suffices because HMAC-SHA256 already
    // yields the 32 bytes of an AES-256 key. The closing 0x01 0x00 is the output length of 256
    // bits in big-endian form. Any change to this layout changes every blob key.
    unsigned char* at = input.get();
    *at++ = 0x01;
    if (labelLength != 0)
        std::memcpy(at, label, labelLength);
    at += labelLength;
    *at++ = 0x00;
    if (contextLength != 0)
        std::memcpy(at, context, contextLength);
    at += contextLength;
    *at++ = 0x01;
    *at++ = 0x00;
    Secret<32> derived;
    std::int32_t const result = de_hmac(DE_HASH_SHA256, input.get(), static_cast<std::uint32_t>(size), master,
                                        masterLength, derived.bytes, sizeof derived.bytes);
    return result != DE_OK ? result : MakeAesKey(derived.bytes, DE_MODE_DEFAULT, key);
}

std::int32_t de_aes_cmac(DE_KEY_HANDLE key, unsigned char const* data, std::uint32_t length, unsigned char* out,
                         std::uint32_t outLength)
{
    // Empty data is refused here, which is why de_seal does not accept an empty plaintext and
    // de_open treats an empty one as damage.
    if (!IsAes(key) || data == nullptr || length == 0 || out == nullptr || outLength > 16)
        return DE_BAD_ARGUMENT;
    std::unique_ptr<EVP_MAC, MacFree> const mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> const ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    if (!ctx)
        return DE_API_FAILED;
    // A writable array, since the parameter constructor takes a non-const pointer. CMAC asks for a
    // CBC cipher by name, as it chains blocks that way internally.
    char cipher[] = "AES-256-CBC";
    OSSL_PARAM const params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    // The full 16 bytes are computed first and the leading outLength copied, so a shorter request
    // is a prefix of the longer one. The rest is wiped with this buffer.
    Secret<16> full;
    std::size_t produced = 0;
    if (EVP_MAC_init(ctx.get(), key->aes, kAesKeySize, params) != 1 || EVP_MAC_update(ctx.get(), data, length) != 1 ||
        EVP_MAC_final(ctx.get(), full.bytes, &produced, sizeof full.bytes) != 1 || produced != 16)
        return DE_API_FAILED;
    std::memcpy(out, full.bytes, outLength);
    return DE_OK;
}

std::int32_t de_seal(std::uint32_t mode, unsigned char const* plain, std::uint32_t length, DE_KEY_HANDLE master,
                     unsigned char* out, std::uint32_t outSize, unsigned char** allocated,
                     std::uint32_t* allocatedSize)
{
    // This mode is a format selector with 0 as its one accepted value, not one of the chaining
    // modes; the ciphertext is made with CBC regardless.
    if (mode != 0 || plain == nullptr || !IsAes(master) || length == 0)
        return DE_BAD_ARGUMENT;
    bool const fixed = out != nullptr;
    if (!fixed && (allocated == nullptr || allocatedSize == nullptr))
        return DE_BAD_ARGUMENT;
    // The subtraction comes first so that length + 24 cannot wrap before it is compared. A 32-byte
    // scalar needs an outSize of exactly 56.
    if (fixed && (length > 0xFFFFFFFFu - DE_SEAL_OVERHEAD || outSize != length + DE_SEAL_OVERHEAD ||
                  length % kBlock != 0))
        return DE_BAD_ARGUMENT;
    if (!fixed && length > 0xFFFFFFFFu - DE_SEAL_OVERHEAD - kBlock)
        return DE_BAD_ARGUMENT;
    // Drawn anew for every blob, so sealing the same plaintext twice under the same master key
    // gives a different blob key, ciphertext and tag.
    unsigned char nonce[kNonceSize];
    std::int32_t result = de_random(0, nonce, sizeof nonce);
    if (result != DE_OK)
        return result;
    DE_KEY_HANDLE blobKey = nullptr;
    result = BlobKey(master, nonce, &blobKey);
    // Adopts the derived key before the result is tested, so each later return wipes it.
    KeyPtr const ownBlobKey(blobKey);
    if (result != DE_OK)
        return result;
    unsigned char tag[kTagSize];
    // The tag covers the plaintext without padding, so de_open has to decrypt and unpad before it
    // can check it.
    result = de_aes_cmac(blobKey, plain, length, tag, sizeof tag);
    if (result != DE_OK)
        return result;
    if (fixed) {
        // Encrypts straight into its final place between nonce and tag, which saves a buffer. The
        // nonce and the tag are added once the encryption has succeeded.
        result = de_aes_crypt(DE_MODE_CBC, true, plain, length, blobKey, nonce, kNonceSize, out + kNonceSize, length,
                              nullptr, nullptr);
        if (result != DE_OK)
            return result;
        std::memcpy(out, nonce, kNonceSize);
        std::memcpy(out + kNonceSize + length, tag, kTagSize);
        return DE_OK;
    }
    // The padded length is not known to the caller, hence the allocating form: 20 bytes become 32
    // of ciphertext and a blob of 56, while 32 bytes become 48 and a blob of 72.
    unsigned char* cipher = nullptr;
    std::uint32_t cipherLength = 0;
    result = de_aes_crypt(DE_MODE_CBC, true, plain, length, blobKey, nonce, kNonceSize, nullptr, 0, &cipher,
                          &cipherLength);
    std::unique_ptr<unsigned char, MallocFree> const ownCipher(cipher);
    if (result != DE_OK)
        return result;
    // Cannot wrap, because the length check at the top left room for the overhead and a full block
    // of padding.
    std::uint32_t const size = cipherLength + DE_SEAL_OVERHEAD;
    auto* const blob = static_cast<unsigned char*>(std::malloc(size));
    if (blob == nullptr)
        return DE_BAD_ARGUMENT;
    std::memcpy(blob, nonce, kNonceSize);
    std::memcpy(blob + kNonceSize, cipher, cipherLength);
    std::memcpy(blob + kNonceSize + cipherLength, tag, kTagSize);
    *allocated = blob;
    *allocatedSize = size;
    return DE_OK;
}

std::int32_t de_open(std::uint32_t mode, unsigned char* out, std::uint32_t outLength, DE_KEY_HANDLE master,
                     unsigned char const* blob, std::uint32_t blobSize, unsigned char** allocated,
                     std::uint32_t* allocatedLength)
{
    // A blob shorter than the overhead is refused before the subtraction below, which would
    // otherwise wrap to a huge ciphertext length.
    if (mode != 0 || blob == nullptr || blobSize < DE_SEAL_OVERHEAD || !IsAes(master))
        return DE_BAD_ARGUMENT;
    bool const fixed = out != nullptr;
    if (!fixed && (allocated == nullptr || allocatedLength == nullptr))
        return DE_BAD_ARGUMENT;
    std::uint32_t const cipherLength = blobSize - DE_SEAL_OVERHEAD;
    // The tag covers exactly the ciphertext's plaintext; a caller's buffer of
    // another length would make it cover bytes the blob never held.
    if (cipherLength == 0 || (fixed && outLength != cipherLength))
        return DE_BAD_ARGUMENT;
    DE_KEY_HANDLE blobKey = nullptr;
    // The blob starts with its nonce, so its address serves as the derivation context here and as
    // the initialisation vector in the decryption. Reading 16 bytes is covered by the size check
    // above.
    std::int32_t result = BlobKey(master, blob, &blobKey);
    KeyPtr const ownBlobKey(blobKey);
    if (result != DE_OK)
        return result;
    unsigned char tag[kTagSize];
    if (fixed) {
        // The plaintext is checked on a private copy and reaches the caller
        // only once its tag matched.
        SecureBytes plain(cipherLength);
        if (!plain)
            return DE_NO_MEMORY;
        // Runs without padding, so a ciphertext that is not whole blocks is refused by
        // de_aes_crypt with its argument code, before any tag is computed.
        result = de_aes_crypt(DE_MODE_CBC, false, blob + kNonceSize, cipherLength, blobKey, blob, kNonceSize,
                              plain.get(), cipherLength, nullptr, nullptr);
        if (result == DE_OK)
            result = de_aes_cmac(blobKey, plain.get(), cipherLength, tag, sizeof tag);
        if (result != DE_OK)
            return result;
        // CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does
        // not tell how many tag bytes matched.
        if (CRYPTO_memcmp(tag, blob + kNonceSize + cipherLength, kTagSize) != 0)
            return DE_TAG_MISMATCH;
        std::memcpy(out, plain.get(), cipherLength);
        return DE_OK;
    }
    // Stays null until the decryption succeeds. From then on this routine must wipe and free it or
    // hand it to the caller.
    unsigned char* plain = nullptr;
    std::uint32_t plainLength = 0;
    result = de_aes_crypt(DE_MODE_CBC, false, blob + kNonceSize, cipherLength, blobKey, blob, kNonceSize, nullptr, 0,
                          &plain, &plainLength);
    // A padding that does not decode is damage like a wrong tag.
    if (result == DE_API_FAILED)
        return DE_TAG_MISMATCH;
    if (result != DE_OK)
        return result;
    // de_seal refuses empty input, so an empty plaintext cannot come from an intact blob. Handling
    // it here also avoids the CMAC routine, which would answer with an argument error instead.
    if (plainLength == 0)
        result = DE_TAG_MISMATCH;
    else
        result = de_aes_cmac(blobKey, plain, plainLength, tag, sizeof tag);
    if (result == DE_OK && CRYPTO_memcmp(tag, blob + kNonceSize + cipherLength, kTagSize) != 0)
        result = DE_TAG_MISMATCH;
    // The buffer is ordinary malloc memory without a wiping owner, so the unverified plaintext is
    // cleared by hand before it is freed. The outputs are still unwritten at this point.
    if (result != DE_OK) {
        OPENSSL_cleanse(plain, plainLength);
        std::free(plain);
        return result;
    }
    *allocated = plain;
    *allocatedLength = plainLength;
    return DE_OK;
}

std::int32_t de_wrap_priv_key(std::uint32_t suite, DE_KEY_HANDLE key, unsigned char const* password,
                              std::uint32_t passwordLength, unsigned char* out, std::uint32_t size)
{
    if (suite != DE_SUITE || key == nullptr || password == nullptr || out == nullptr || size != DE_SEALED_KEY_SIZE)
        return DE_BAD_ARGUMENT;
    DE_KEY_HANDLE master = nullptr;
    // Runs the full 2000 iterations, so every wrap or unwrap pays for one password derivation;
    // keeping the master key across calls would save time but leave it in memory for longer.
    std::int32_t result = PasswordKey(password, passwordLength, &master);
    KeyPtr const ownMaster(master);
    if (result != DE_OK)
        return result;
    Secret<DE_PRIVATE_SCALAR_SIZE> scalar;
    // Fails for a handle with only a public key or with AES bytes, since neither has a scalar to
    // seal.
    result = de_export_priv_scalar(key, scalar.bytes, sizeof scalar.bytes);
    if (result != DE_OK)
        return result;
    // The fixed form fits without padding because the scalar is two whole blocks: 16 + 32 + 8 = 56
    // bytes, the size required at the top.
    return de_seal(0, scalar.bytes, sizeof scalar.bytes, master, out, size, nullptr, nullptr);
}

std::int32_t de_unwrap_priv_key(std::uint32_t suite, std::uint32_t keyType, DE_KEY_HANDLE* key,
                                unsigned char const* password, std::uint32_t passwordLength,
                                unsigned char const* sealedKey, std::uint32_t sealedKeySize)
{
    if (suite != DE_SUITE || key == nullptr || password == nullptr || sealedKey == nullptr ||
        sealedKeySize != DE_SEALED_KEY_SIZE)
        return DE_BAD_ARGUMENT;
    DE_KEY_HANDLE master = nullptr;
    std::int32_t result = PasswordKey(password, passwordLength, &master);
    KeyPtr const ownMaster(master);
    if (result != DE_OK)
        return result;
    Secret<DE_PRIVATE_SCALAR_SIZE> scalar;
    // This is where a wrong password shows: it gives another master key and so another blob key,
    // and the tag does not match. The scalar buffer then still holds zeros.
    result = de_open(0, scalar.bytes, sizeof scalar.bytes, master, sealedKey, sealedKeySize, nullptr, nullptr);
    if (result != DE_OK)
        return result;
    // The blob holds no key type, so the caller's choice decides: 0 makes an agreement key, 1 or
    // any other number a signing key. The public point is computed anew in the import.
    return ImportPrivate(keyType == DE_KEY_ECDH ? DE_KEY_ECDH : DE_KEY_ECDSA, scalar.bytes, key);
}

std::int32_t de_xor_wrap_secret(std::uint32_t suite, unsigned char const* secret, std::uint32_t secretLength,
                                unsigned char const* password, std::uint32_t passwordLength, unsigned char* out,
                                std::uint32_t outLength)
{
    // Both lengths are fixed at 32 because the mask is exactly that long, and an empty password is
    // refused here, unlike in the sealing routines.
    if (suite != DE_SUITE || secret == nullptr || secretLength != 32 || password == nullptr ||
        passwordLength == 0 || out == nullptr || outLength != 32)
        return DE_BAD_ARGUMENT;
    Secret<kAesKeySize> mask;
    std::int32_t const result = PasswordKeyBytes(password, passwordLength, mask.bytes);
    if (result != DE_OK)
        return result;
    // XOR with the same mask undoes itself, so one routine both hides and recovers the secret:
    // 0x5A ^ 0x0F = 0x55, and 0x55 ^ 0x0F = 0x5A. There is no tag, so a wrong password gives other
    // bytes and not an error.
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = static_cast<unsigned char>(secret[i] ^ mask.bytes[i]);
    return DE_OK;
}

std::int32_t de_ecdh_key(DE_KEY_HANDLE privateKey, DE_KEY_HANDLE publicKey, unsigned char const* tweak,
                         std::uint32_t tweakLength, DE_KEY_HANDLE* key)
{
    if (publicKey == nullptr)
        return DE_BAD_ARGUMENT;
    unsigned char point[DE_PUBLIC_KEY_SIZE];
    // Turns the handle back into 64 bytes, so that this routine and de_ecdh_key_from_pub share one
    // path in EcdhKey.
    std::int32_t const result = de_export_pub_point(publicKey, point, sizeof point);
    return result != DE_OK ? result : EcdhKey(privateKey, point, tweak, tweakLength, key);
}

std::int32_t de_ecdh_key_from_pub(DE_KEY_HANDLE privateKey, unsigned char const* publicKey,
                                  std::uint32_t publicKeyLength, unsigned char const* tweak,
                                  std::uint32_t tweakLength, DE_KEY_HANDLE* key)
{
    // EcdhKey takes the point without a length and reads 64 bytes from it, so the size has to be
    // settled here. Null pointers are checked there.
    if (publicKeyLength != DE_PUBLIC_KEY_SIZE)
        return DE_BAD_ARGUMENT;
    return EcdhKey(privateKey, publicKey, tweak, tweakLength, key);
}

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
    DE_KEY_HANDLE key = nullptr;
    // Made as a signing key, but the type is not sealed with the scalar, so the stored key can
    // later be opened for agreement or for signing.
    std::int32_t result = de_generate_key_pair(DE_KEY_ECDSA, &key);
    KeyPtr const ownKey(key);
    if (result != DE_OK)
        return result;
    // Both buffers are obtained before any output is filled and are held by smart pointers, so a
    // failure at any step frees both and leaves the caller's pointers alone.
    std::unique_ptr<unsigned char, MallocFree> pub(static_cast<unsigned char*>(std::malloc(DE_PUBLIC_KEY_SIZE)));
    std::unique_ptr<unsigned char, MallocFree> sealed(static_cast<unsigned char*>(std::malloc(DE_SEALED_KEY_SIZE)));
    if (!pub || !sealed)
        return DE_BAD_ARGUMENT;
    result = de_export_pub_point(key, pub.get(), DE_PUBLIC_KEY_SIZE);
    if (result == DE_OK)
        result = de_wrap_priv_key(suite, key, password, passwordLength, sealed.get(), DE_SEALED_KEY_SIZE);
    // The last point of failure. After it, the two buffers are released to the caller together, so
    // the outputs are either all set or all untouched.
    if (result != DE_OK)
        return result;
    *publicKey = pub.release();
    *publicKeyLength = DE_PUBLIC_KEY_SIZE;
    *sealedKey = sealed.release();
    *sealedKeyLength = DE_SEALED_KEY_SIZE;
    return DE_OK;
}

std::int32_t de_cfg_hash(std::uint32_t hash, unsigned char const* data, std::uint32_t length, unsigned char* out,
                         std::uint32_t outLength)
{
    // Refuses SHA-512 as well, though de_hash would accept it. The output length is checked by
    // de_hash and must be 32.
    if (hash != DE_HASH_SHA256)
        return DE_BAD_ARGUMENT;
    return de_hash(DE_HASH_SHA256, data, length, out, outLength);
}

std::int32_t de_time(std::int64_t* now)
{
    if (now == nullptr)
        return DE_BAD_ARGUMENT;
    *now = static_cast<std::int64_t>(std::time(nullptr));
    return DE_OK;
}

std::int32_t VtDE_util_ToBase64(unsigned char const* data, std::uint64_t length, char** text,
                                std::uint64_t* textLength)
{
    if (data == nullptr || length == 0 || text == nullptr || textLength == nullptr)
        return -1;
    // EVP_EncodeBlock counts in int; larger inputs are refused, not cut.
    if (length > 0x5FFFFFFFu)
        return -1;
    // Every started group of 3 bytes becomes 4 characters, plus the closing zero: 5 bytes give (5
    // + 2) / 3 = 2 groups, 8 characters and 9 bytes of memory.
    std::uint64_t const size = (length + 2) / 3 * 4 + 1;
    auto* const out = static_cast<char*>(std::malloc(size));
    if (out == nullptr)
        return -1;
    int const written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), data, static_cast<int>(length));
    // EVP_EncodeBlock returns the number of characters without the closing zero. Any other count
    // means that the text does not fill the buffer as computed, so it is thrown away.
    if (written < 0 || static_cast<std::uint64_t>(written) != size - 1) {
        std::free(out);
        return -1;
    }
    out[size - 1] = '\0';
    *text = out;
    *textLength = size - 1;
    return DE_OK;
}

std::int32_t VtDE_util_FromBase64(char const* text, std::uint64_t length, unsigned char** data,
                                  std::uint64_t* dataLength)
{
    if (text == nullptr || data == nullptr || dataLength == nullptr || length == 0 || length % 4 != 0 ||
        length > 0x7FFFFFFCu)
        return -1;
    std::uint64_t pads = 0;
    // The text is checked here character by character because EVP_DecodeBlock is more lenient and
    // skips white space around the text.
    for (std::uint64_t i = 0; i < length; ++i) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        bool const alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        if (c == '=') {
            // Only the last two positions may hold "=": for length 8 these are the indexes 6 and
            // 7.
            if (i + 2 < length)
                return -1;
            ++pads;
        } else if (!alphabet || pads != 0) {
            // Also catches a letter behind a padding character, so "AB=C" is refused although each
            // of its characters is allowed.
            return -1;
        }
    }
    if (pads > 2)
        return -1;
    // EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as zero bytes, so
    // the buffer needs the full size. The padding is taken off the reported length at the end:
    // "QUI=" decodes to 3 bytes, of which 2 are reported.
    std::uint64_t const size = length / 4 * 3;
    auto* const out = static_cast<unsigned char*>(std::malloc(size));
    if (out == nullptr)
        return -1;
    int const decoded =
        EVP_DecodeBlock(out, reinterpret_cast<unsigned char const*>(text), static_cast<int>(length));
    if (decoded < 0 || static_cast<std::uint64_t>(decoded) != size) {
        std::free(out);
        return -1;
    }
    *data = out;
    *dataLength = size - pads;
    return DE_OK;
}

std::int32_t VtDE_util_ULONGLONG_to_base32(std::uint64_t const* value, char const* pattern, char* out,
                                           std::uint32_t outSize)
{
    static char const kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    if (value == nullptr || pattern == nullptr || out == nullptr)
        return -1;
    std::size_t const length = std::strlen(pattern);
    std::size_t xs = 0;
    for (std::size_t i = 0; i < length; ++i)
        xs += pattern[i] == 'X' ? 1 : 0;
    // Thirteen digits of 5 bits are 65 bits, enough for every 64-bit value, so nothing is cut off.
    // The leftmost digit receives the top 4 bits and therefore stays within 0 to F.
    if (xs != 13 || length + 1 > outSize)
        return -1;
    std::uint64_t rest = *value;
    // Runs from right to left so that the lowest bits land in the rightmost "X". It starts at the
    // closing zero, which is copied like any other character. The value 33 gives 33 & 31 = 1, then
    // 33 >> 5 = 1, so the last two digits are "11" and the others "0".
    for (std::size_t i = length + 1; i-- > 0;) {
        if (pattern[i] == 'X') {
            out[i] = kDigits[rest & 0x1F];
            rest >>= 5;
        } else {
            out[i] = pattern[i];
        }
    }
    return DE_OK;
}

std::int32_t de_crypt_data(bool encrypt, std::uint32_t suite, unsigned char const* sealedKey,
                           std::uint32_t sealedKeySize, unsigned char const* password, std::uint32_t passwordLength,
                           unsigned char const* peerKey, std::uint32_t peerKeyLength, unsigned char const* tweak,
                           std::uint32_t tweakLength, unsigned char const* data, std::uint32_t length,
                           unsigned char** out, std::uint32_t* outLength)
{
    if (out == nullptr || outLength == nullptr || suite != DE_SUITE)
        return DE_BAD_ARGUMENT;
    DE_KEY_HANDLE peer = nullptr;
    // The peer's key is imported first, so a malformed one is refused before the costly password
    // derivation runs. The null and length checks for it are inside the import.
    std::int32_t result = de_import_ecc_key(DE_KEY_ECDH, &peer, peerKey, peerKeyLength, false);
    KeyPtr const ownPeer(peer);
    if (result != DE_OK)
        return result;
    DE_KEY_HANDLE own = nullptr;
    result = de_unwrap_priv_key(suite, DE_KEY_ECDH, &own, password, passwordLength, sealedKey, sealedKeySize);
    // Each handle is adopted right after the call that fills it. All three keys are thus destroyed
    // on return, whichever step fails.
    KeyPtr const ownPrivate(own);
    if (result != DE_OK)
        return result;
    DE_KEY_HANDLE dataKey = nullptr;
    // The data key depends on the two keys and the tweak alone, so the same three inputs give the
    // same master key on every call; separate messages differ through the nonce in de_seal.
    result = de_ecdh_key(own, peer, tweak, tweakLength, &dataKey);
    KeyPtr const ownDataKey(dataKey);
    if (result != DE_OK)
        return result;
    unsigned char* made = nullptr;
    std::uint32_t madeLength = 0;
    // Both directions use the allocating form, so the length changes by padding and overhead: 20
    // bytes encrypt to 56, and those 56 open to 20 again. Null or empty data is refused by the
    // routine called.
    result = encrypt ? de_seal(0, data, length, dataKey, nullptr, 0, &made, &madeLength)
                     : de_open(0, nullptr, 0, dataKey, data, length, &made, &madeLength);
    if (result != DE_OK)
        return result;
    *out = made;
    *outLength = madeLength;
    return DE_OK;
}

std::int32_t de_encrypt_data(std::uint32_t suite, unsigned char const* sealedKey, std::uint32_t sealedKeySize,
                             unsigned char const* password, std::uint32_t passwordLength,
                             unsigned char const* peerKey, std::uint32_t peerKeyLength, unsigned char const* tweak,
                             std::uint32_t tweakLength, unsigned char const* data, std::uint32_t length,
                             unsigned char** out, std::uint32_t* outLength)
{
    // A DE_TAG_MISMATCH in this direction comes from the sealed private key, as encryption itself
    // checks no tag on the data.
    return de_crypt_data(true, suite, sealedKey, sealedKeySize, password, passwordLength, peerKey, peerKeyLength,
                         tweak, tweakLength, data, length, out, outLength);
}

std::int32_t de_decrypt_data(std::uint32_t suite, unsigned char const* sealedKey, std::uint32_t sealedKeySize,
                             unsigned char const* password, std::uint32_t passwordLength,
                             unsigned char const* peerKey, std::uint32_t peerKeyLength, unsigned char const* tweak,
                             std::uint32_t tweakLength, unsigned char const* data, std::uint32_t length,
                             unsigned char** out, std::uint32_t* outLength)
{
    // DE_TAG_MISMATCH can come from two places here: the sealed private key did not open with the
    // password, or the data did not open with the agreed key. The result code does not tell them
    // apart.
    return de_crypt_data(false, suite, sealedKey, sealedKeySize, password, passwordLength, peerKey, peerKeyLength,
                         tweak, tweakLength, data, length, out, outLength);
}

std::int32_t de_sign_data(std::uint32_t suite, unsigned char const* sealedKey, std::uint32_t sealedKeySize,
                          unsigned char const* password, std::uint32_t passwordLength, unsigned char const* data,
                          std::uint32_t length, unsigned char** out, std::uint32_t* outLength)
{
    // A null data pointer is refused even with length 0, but empty data with a valid pointer is
    // signed as the digest of the empty string.
    if (out == nullptr || outLength == nullptr || data == nullptr || suite != DE_SUITE)
        return DE_BAD_ARGUMENT;
    DE_KEY_HANDLE key = nullptr;
    std::int32_t result = de_unwrap_priv_key(suite, DE_KEY_ECDSA, &key, password, passwordLength, sealedKey,
                                             sealedKeySize);
    KeyPtr const ownKey(key);
    if (result != DE_OK)
        return result;
    unsigned char digest[32];
    result = de_hash(DE_HASH_SHA256, data, length, digest, sizeof digest);
    if (result != DE_OK)
        return result;
    // Held by a smart pointer until the signature is complete, so that a failed signing frees it
    // and leaves out unwritten.
    std::unique_ptr<unsigned char, MallocFree> signature(static_cast<unsigned char*>(std::malloc(DE_SIGNATURE_SIZE)));
    if (!signature)
        return DE_BAD_ARGUMENT;
    result = de_sign_hash(key, digest, sizeof digest, signature.get(), DE_SIGNATURE_SIZE);
    if (result != DE_OK)
        return result;
    *out = signature.release();
    *outLength = DE_SIGNATURE_SIZE;
    return DE_OK;
}

std::int32_t de_verify_data_signature(std::uint32_t suite, unsigned char const* publicKey,
                                      std::uint32_t publicKeyLength, unsigned char const* data, std::uint32_t length,
                                      unsigned char const* signature, std::uint32_t signatureLength)
{
    if (suite != DE_SUITE || data == nullptr)
        return DE_BAD_ARGUMENT;
    DE_KEY_HANDLE key = nullptr;
    // Checks the size and that the point lies on the curve before any hashing, so a bad key gives
    // the import's code and not DE_BAD_SIGNATURE.
    std::int32_t result = de_import_ecc_key(DE_KEY_ECDSA, &key, publicKey, publicKeyLength, false);
    KeyPtr const ownKey(key);
    if (result != DE_OK)
        return result;
    unsigned char digest[32];
    result = de_hash(DE_HASH_SHA256, data, length, digest, sizeof digest);
    if (result != DE_OK)
        return result;
    // Hashes on this side too, so both sides must use the same bytes of data. The signature
    // pointer and length are checked in de_verify_hash, where a length other than 64 counts as an
    // invalid signature.
    return de_verify_hash(key, digest, sizeof digest, signature, signatureLength);
}

std::int32_t de_generate_random(std::uint32_t suite, unsigned char* out, std::uint64_t length)
{
    if (suite != DE_SUITE)
        return DE_BAD_ARGUMENT;
    // The suite is checked here and the pointer in de_random, which also splits long requests.
    return de_random(0, out, length);
}

std::int32_t de_generate_pbkdf2(std::uint32_t suite, unsigned char const* password, std::uint32_t passwordLength,
                                unsigned char const* salt, std::uint32_t saltLength, std::uint32_t iterations,
                                unsigned char* out, std::uint32_t outLength)
{
    if (suite != DE_SUITE)
        return DE_BAD_ARGUMENT;
    // The hash is fixed to SHA-512, the one the password key uses, but salt and iteration count
    // come from the caller. To reproduce a password key, pass the SHA-256 digest of the password
    // and 2000.
    return de_pbkdf2(DE_HASH_SHA512, password, passwordLength, salt, saltLength, iterations, out, outLength);
}

std::int32_t de_change_password(std::uint32_t suite, unsigned char const* oldPassword, std::uint32_t oldLength,
                                unsigned char const* newPassword, std::uint32_t newLength, unsigned char* sealedKey,
                                std::uint32_t sealedKeySize)
{
    DE_KEY_HANDLE key = nullptr;
    // The type chosen here has no effect on the outcome, since the scalar alone is sealed again.
    // The suite, the old password and the blob are checked in this call, before anything is
    // changed.
    std::int32_t const result =
        de_unwrap_priv_key(suite, DE_KEY_ECDH, &key, oldPassword, oldLength, sealedKey, sealedKeySize);
    KeyPtr const ownKey(key);
    if (result != DE_OK)
        return result;
    // Sealed into a copy first: a failure leaves the caller's blob as it was.
    unsigned char resealed[DE_SEALED_KEY_SIZE];
    // Draws a new nonce, so the blob changes completely even if the new password equals the old
    // one. The scalar and with it the public key stay the same, so data tied to the key pair
    // remains usable.
    std::int32_t const sealed = de_wrap_priv_key(suite, key, newPassword, newLength, resealed, sizeof resealed);
    if (sealed == DE_OK)
        std::memcpy(sealedKey, resealed, sizeof resealed);
    // Zero only when the new blob has been copied over the old one; any other code comes from the
    // sealing step.
    return sealed;
}
