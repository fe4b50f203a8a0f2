#include "platform/memory_protection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cipher_context.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "process_key.h"

namespace {

using platform::detail::ProcessKeys;

// Probes per block in the filter. With 2^23 bits, a damaged block passes with
// a chance of about 1e-22 after ten thousand distinct blocks, 3e-11 after a
// hundred thousand and 3e-6 after three hundred thousand.
constexpr unsigned kProbes = 12;

struct Probe {
    std::uint64_t first;
    std::uint64_t step;
};

bool Digest(ProcessKeys const& keys, unsigned char const* data, std::size_t size, Probe& probe)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), keys.digest, sizeof keys.digest, data, size, md, &length) || length < 16)
        return false;
    std::memcpy(&probe.first, md, 8);
    std::memcpy(&probe.step, md + 8, 8);
    probe.step |= 1; // odd, so the probes of one block never repeat a bit
    return true;
}

template <class F>
void ForEachBit(Probe const& probe, F&& f)
{
    std::uint64_t* const words = platform::detail::FilterWords();
    for (unsigned i = 0; i < kProbes; ++i) {
        std::uint64_t const bit = (probe.first + i * probe.step) & (platform::detail::kFilterBits - 1);
        f(std::atomic_ref<std::uint64_t>(words[bit >> 6]), std::uint64_t{1} << (bit & 63));
    }
}

void Remember(Probe const& probe)
{
    ForEachBit(probe, [](std::atomic_ref<std::uint64_t> word, std::uint64_t mask) {
        word.fetch_or(mask, std::memory_order_release);
    });
}

bool Known(Probe const& probe)
{
    bool known = true;
    ForEachBit(probe, [&](std::atomic_ref<std::uint64_t> word, std::uint64_t mask) {
        if ((word.load(std::memory_order_acquire) & mask) == 0)
            known = false;
    });
    return known;
}

using platform::detail::CipherContext;

// AES-256-CBC in place over whole blocks.
bool Crypt(ProcessKeys const& keys, unsigned char* data, std::size_t size, bool encrypt)
{
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys.cipher, keys.iv, encrypt ? 1 : 0) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::size_t done = 0;
    while (done < size) {
        int const chunk = static_cast<int>(std::min<std::size_t>(size - done, std::size_t{1} << 30));
        int written = 0;
        if (EVP_CipherUpdate(ctx.get(), data + done, &written, data + done, chunk) != 1 || written != chunk)
            return false;
        done += static_cast<std::size_t>(chunk);
    }
    unsigned char tail[EVP_MAX_BLOCK_LENGTH];
    int written = 0;
    return EVP_CipherFinal_ex(ctx.get(), tail, &written) == 1 && written == 0;
}

DWORD CheckArguments(void const* data, DWORD size, DWORD flags)
{
    if (flags == CRYPTPROTECTMEMORY_CROSS_PROCESS || flags == CRYPTPROTECTMEMORY_SAME_LOGON)
        return ERROR_NOT_SUPPORTED;
    if (flags != CRYPTPROTECTMEMORY_SAME_PROCESS)
        return ERROR_INVALID_PARAMETER;
    if (size % CRYPTPROTECTMEMORY_BLOCK_SIZE != 0 || (size != 0 && !data))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

using platform::FailWith;

} // namespace

BOOL CryptProtectMemory(void* data, DWORD size, DWORD flags)
{
    if (DWORD const code = CheckArguments(data, size, flags))
        return FailWith(code);
    if (size == 0)
        return TRUE;
    ProcessKeys const* const keys = platform::detail::CurrentProcessKeys();
    if (!keys)
        return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    auto* const bytes = static_cast<unsigned char*>(data);
    Probe probe{};
    if (!Crypt(*keys, bytes, size, true) || !Digest(*keys, bytes, size, probe))
        return FailWith(ERROR_INTERNAL_ERROR);
    Remember(probe);
    return TRUE;
}

BOOL CryptUnprotectMemory(void* data, DWORD size, DWORD flags)
{
    if (DWORD const code = CheckArguments(data, size, flags))
        return FailWith(code);
    if (size == 0)
        return TRUE;
    ProcessKeys const* const keys = platform::detail::CurrentProcessKeys();
    if (!keys)
        return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    auto* const bytes = static_cast<unsigned char*>(data);
    Probe probe{};
    if (!Digest(*keys, bytes, size, probe))
        return FailWith(ERROR_INTERNAL_ERROR);
    // Checked before anything is written, so a refused block stays as it was.
    if (!Known(probe))
        return FailWith(ERROR_INVALID_DATA);
    if (!Crypt(*keys, bytes, size, false))
        return FailWith(ERROR_INTERNAL_ERROR);
    return TRUE;
}
