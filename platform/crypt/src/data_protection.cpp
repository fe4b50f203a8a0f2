#include "platform/data_protection.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "cipher_context.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/secure_zero.h"
#include "platform/utf16.h"
#include "protected_blob.h"
#include "protection_keys.h"

namespace {

using platform::detail::BlobView;
using platform::detail::ScopeKey;

constexpr DWORD kKnownFlags = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_CRED_SYNC |
                              CRYPTPROTECT_AUDIT | CRYPTPROTECT_NO_RECOVERY | CRYPTPROTECT_VERIFY_PROTECTION |
                              CRYPTPROTECT_CRED_REGENERATE;
constexpr std::size_t kTagBytes = 16;
constexpr int kChunk = 1 << 30;

using platform::FailWith;

bool BlobOk(DATA_BLOB const* blob) { return !blob || blob->cbData == 0 || blob->pbData; }

DWORD CheckCommon(DATA_BLOB const* in, DATA_BLOB const* entropy, void const* reserved,
                  CRYPTPROTECT_PROMPTSTRUCT const* prompt, DWORD flags, DATA_BLOB const* out)
{
    if (!in || !out || !BlobOk(in) || !BlobOk(entropy) || reserved || (flags & ~kKnownFlags))
        return ERROR_INVALID_PARAMETER;
    if (prompt) {
        if (prompt->cbSize != sizeof(CRYPTPROTECT_PROMPTSTRUCT))
            return ERROR_INVALID_PARAMETER;
        // There is no user interface to show a prompt in.
        if (prompt->dwPromptFlags & (CRYPTPROTECT_PROMPT_ON_PROTECT | CRYPTPROTECT_PROMPT_ON_UNPROTECT))
            return ERROR_NOT_SUPPORTED;
    }
    return ERROR_SUCCESS;
}

struct BlobKey {
    unsigned char bytes[32];
    ~BlobKey() { SecureZeroMemory(bytes, sizeof bytes); }
};

// Each blob has a key of its own, derived from the scope's master key over
// its random salt, so nonces never meet twice under one key.
bool DeriveBlobKey(ScopeKey const& master, bool machine, std::uint8_t const* salt, BlobKey& out)
{
    EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        return false;
    EVP_KDF_CTX* const ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx)
        return false;
    // The label names the format, the scope and the master key.
    constexpr char kLabel[] = "velix data protection 1";
    std::uint8_t info[sizeof kLabel - 1 + 1 + sizeof master.id];
    std::memcpy(info, kLabel, sizeof kLabel - 1);
    info[sizeof kLabel - 1] = machine ? 1 : 0;
    std::memcpy(info + sizeof kLabel, master.id, sizeof master.id);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master.secret),
                                          sizeof master.secret),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt), 16),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info),
        OSSL_PARAM_construct_end(),
    };
    bool const ok = EVP_KDF_derive(ctx, out.bytes, sizeof out.bytes, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

using platform::detail::CipherContext;

bool AddAad(EVP_CIPHER_CTX* ctx, std::uint8_t const* data, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        int const chunk = static_cast<int>(std::min<std::size_t>(size - done, kChunk));
        int written = 0;
        if (EVP_CipherUpdate(ctx, nullptr, &written, data + done, chunk) != 1)
            return false;
        done += static_cast<std::size_t>(chunk);
    }
    return true;
}

bool Run(EVP_CIPHER_CTX* ctx, std::uint8_t const* in, std::size_t size, std::uint8_t* out)
{
    for (std::size_t done = 0; done < size;) {
        int const chunk = static_cast<int>(std::min<std::size_t>(size - done, kChunk));
        int written = 0;
        if (EVP_CipherUpdate(ctx, out + done, &written, in + done, chunk) != 1 || written != chunk)
            return false;
        done += static_cast<std::size_t>(chunk);
    }
    return true;
}

// AES-256-GCM over data, the header and the entropy being authenticated.
// On the way in the tag is written, on the way out it is checked.
bool Gcm(bool seal, BlobKey const& key, std::uint8_t const* nonce, std::uint8_t const* header,
         std::size_t headerBytes, DATA_BLOB const* entropy, std::uint8_t const* in, std::size_t size,
         std::uint8_t* out, std::uint8_t* tag)
{
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int const enc = seal ? 1 : 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce, enc) != 1)
        return false;
    if (!AddAad(ctx.get(), header, headerBytes) ||
        (entropy && entropy->cbData && !AddAad(ctx.get(), entropy->pbData, entropy->cbData)))
        return false;
    if (!Run(ctx.get(), in, size, out))
        return false;
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1)
        return false;
    unsigned char tail[EVP_MAX_BLOCK_LENGTH];
    int written = 0;
    if (EVP_CipherFinal_ex(ctx.get(), tail, &written) != 1)
        return false;
    return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
}

struct LocalBlock {
    void* p = nullptr;
    std::size_t size = 0;
    bool wipe = false;
    ~LocalBlock()
    {
        if (!p)
            return;
        if (wipe)
            SecureZeroMemory(p, size);
        LocalFree(p);
    }
    void* release()
    {
        void* const r = p;
        p = nullptr;
        return r;
    }
};

} // namespace

BOOL CryptProtectData(DATA_BLOB* dataIn, wchar_t const* description, DATA_BLOB* optionalEntropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut)
{
    if (DWORD const code = CheckCommon(dataIn, optionalEntropy, reserved, prompt, flags, dataOut))
        return FailWith(code);
    std::vector<std::uint8_t> const text =
        platform::ToUtf16LeBytes(description ? std::wstring_view(description) : std::wstring_view());
    std::size_t const total = platform::detail::kBlobOverhead + text.size() + dataIn->cbData;
    if (total > 0xFFFFFFFFu)
        return FailWith(ERROR_ARITHMETIC_OVERFLOW);

    bool const machine = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
    ScopeKey master;
    if (DWORD const code = platform::detail::LoadScopeKey(machine, true, master))
        return FailWith(code);
    std::uint8_t salt[16];
    std::uint8_t nonce[12];
    BlobKey key;
    if (RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(nonce, sizeof nonce) != 1 ||
        !DeriveBlobKey(master, machine, salt, key))
        return FailWith(ERROR_INTERNAL_ERROR);

    LocalBlock out;
    out.size = total;
    out.p = LocalAlloc(LMEM_FIXED, total);
    if (!out.p)
        return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    auto* const bytes = static_cast<std::uint8_t*>(out.p);
    std::size_t const header = platform::detail::WriteBlobHeader(bytes, machine, master.owner, master.id, salt, nonce,
                                                                 text.data(), text.size(), dataIn->cbData);
    if (!Gcm(true, key, nonce, bytes, header, optionalEntropy, dataIn->pbData, dataIn->cbData, bytes + header,
             bytes + header + dataIn->cbData))
        return FailWith(ERROR_INTERNAL_ERROR);
    dataOut->cbData = static_cast<DWORD>(total);
    dataOut->pbData = static_cast<BYTE*>(out.release());
    return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, wchar_t** description, DATA_BLOB* optionalEntropy, void* reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut)
{
    if (DWORD const code = CheckCommon(dataIn, optionalEntropy, reserved, prompt, flags, dataOut))
        return FailWith(code);
    BlobView view;
    if (!platform::detail::ParseBlob(dataIn->pbData, dataIn->cbData, view))
        return FailWith(ERROR_INVALID_DATA);
    ScopeKey master;
    if (DWORD const code = platform::detail::LoadScopeKey(view.machine, false, master))
        return FailWith(code);
    if (std::memcmp(master.id, view.keyId, sizeof master.id) != 0)
        return FailWith(NTE_BAD_KEY_STATE);
    BlobKey key;
    if (!DeriveBlobKey(master, view.machine, view.salt, key))
        return FailWith(ERROR_INTERNAL_ERROR);

    LocalBlock out;
    out.size = view.sealedBytes;
    out.wipe = true;
    out.p = LocalAlloc(LMEM_FIXED, view.sealedBytes);
    if (!out.p)
        return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    std::uint8_t tag[kTagBytes];
    std::memcpy(tag, view.tag, kTagBytes);
    if (!Gcm(false, key, view.nonce, dataIn->pbData, view.headerBytes, optionalEntropy, view.sealed, view.sealedBytes,
             static_cast<std::uint8_t*>(out.p), tag))
        return FailWith(ERROR_INVALID_DATA);

    if (description) {
        std::wstring const text = platform::FromUtf16LeBytes(view.description, view.descriptionBytes);
        auto* const copy = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
        if (!copy)
            return FailWith(ERROR_NOT_ENOUGH_MEMORY);
        std::copy(text.begin(), text.end(), copy);
        copy[text.size()] = L'\0';
        *description = copy;
    }
    dataOut->cbData = static_cast<DWORD>(view.sealedBytes);
    dataOut->pbData = static_cast<BYTE*>(out.release());
    return TRUE;
}

namespace platform {

BOOL ReadProtectedDataInfo(BYTE const* blob, DWORD size, ProtectedDataInfo* info)
{
    if (!info)
        return FailWith(ERROR_INVALID_PARAMETER);
    BlobView view;
    if (!detail::ParseBlob(blob, size, view))
        return FailWith(ERROR_INVALID_DATA);
    info->version = detail::kBlobVersion;
    info->machineScope = view.machine;
    info->ownerUid = view.owner;
    info->description = FromUtf16LeBytes(view.description, view.descriptionBytes);
    return TRUE;
}

} // namespace platform
