#include "library.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <unistd.h>

#include "platform/crt_multibyte.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"
#include "platform/local_memory.h"
#include "platform/secure_zero.h"
#include "vtbase/trace_prefix.h"

namespace corbisk {

namespace {

// Module state, made at load in this order and destroyed in reverse: the
// property ids the signature exports test, and the trace object.
std::set<std::uint32_t> const g_signatureIds{5, 6};
VtBase::CVtTrace g_trace(L"Corbisk");

constexpr std::uint64_t kBlockLimit = 0x100000000ull;
// Texts longer than this are no password or name a caller means.
constexpr std::size_t kTextLimit = 1u << 20;

} // namespace

VtBase::CVtTrace& Trace()
{
    return g_trace;
}

void TraceDump(wchar_t const* name, VtBase::IVtErrorW const& error) noexcept
{
    try {
        VtBase::CTracePrefix(&g_trace, name, kLevel).Trace(kLevel, L"%s", error.GetDump());
    } VELIX_CATCH_EVERYTHING {
    }
}

void TraceText(wchar_t const* name, wchar_t const* text) noexcept
{
    try {
        VtBase::CTracePrefix(&g_trace, name, kLevel).Trace(kLevel, L"%s", text);
    } VELIX_CATCH_EVERYTHING {
    }
}

void SecureHeapOnce() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::int32_t const state = de_secure_heap();
        if (state == DE_SECURE_HEAP_UNLOCKED)
            TraceText(L"SecureHeap", L"OpenSSL's secure heap is not locked: the locked-memory limit (RLIMIT_MEMLOCK) "
                                     L"refused it; the keys are kept between its guard pages, but may be swapped out");
        else if (state != DE_SECURE_HEAP_LOCKED)
            TraceText(L"SecureHeap", L"OpenSSL's secure heap could not be made: the keys are kept on the ordinary "
                                     L"heap, wiped when freed");
    });
}

void Raise(DWORD code, wchar_t const* unit, int line, wchar_t const* function)
{
    VtBase::ThrowError(code, unit, line, function);
}

SecretBytes::~SecretBytes()
{
    if (!m_bytes.empty())
        SecureZeroMemory(m_bytes.data(), m_bytes.size());
}

SecretText::~SecretText()
{
    if (!m_units.empty())
        SecureZeroMemory(m_units.data(), m_units.size() * sizeof(wchar_t));
}

void ReadText(wchar_t const* text, SecretText& out, wchar_t const* function)
{
    // The text is measured first and then copied once into a buffer of its
    // final size: a buffer grown as it is read leaves each smaller copy,
    // the password's prefixes, in freed memory. What the buffer held before
    // is wiped and let go first.
    std::vector<wchar_t>& units = out.Units();
    if (!units.empty())
        SecureZeroMemory(units.data(), units.size() * sizeof(wchar_t));
    std::vector<wchar_t>().swap(units);
    std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Up to the end of the page: a readable unit's page is readable whole.
    auto const toPage = [page](wchar_t const* at) {
        std::uintptr_t const address = reinterpret_cast<std::uintptr_t>(at);
        return std::max<std::size_t>(1, (page - address % page) / sizeof(wchar_t));
    };
    struct Wiped {
        wchar_t chunk[256];
        ~Wiped() { SecureZeroMemory(chunk, sizeof chunk); }
    } buffer;
    std::size_t length = 0;
    for (wchar_t const* at = text;;) {
        std::size_t const count = std::min(toPage(at), std::size(buffer.chunk));
        VtBase::CSehCatcher::CopyIn(buffer.chunk, at, count * sizeof(wchar_t), kUnitCrypto, __LINE__, function);
        wchar_t* const end = std::find(buffer.chunk, buffer.chunk + count, L'\0');
        length += static_cast<std::size_t>(end - buffer.chunk);
        if (end != buffer.chunk + count)
            break;
        if (length > kTextLimit)
            Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
        at += count;
    }
    // Zeroed, terminated whatever the second read finds: a caller that
    // changes the text meanwhile gets a shorter one, never a longer one.
    units.resize(length + 1);
    for (std::size_t done = 0; done < length;) {
        std::size_t const count = std::min(toPage(text + done), length - done);
        VtBase::CSehCatcher::CopyIn(units.data() + done, text + done, count * sizeof(wchar_t), kUnitCrypto, __LINE__,
                                    function);
        done += count;
    }
    units[length] = L'\0';
}

VtftBlob ReadDescriptor(VtftBlob const* blob, wchar_t const* function)
{
    if (blob == nullptr)
        Raise(ERROR_INVALID_PARAMETER, kUnitConfig, __LINE__, function);
    VtftBlob const descriptor = ReadValue(blob, function);
    // Sizes go on to the core as 32 bits: larger ones are refused, not cut.
    if (descriptor.data == nullptr || descriptor.size == 0 || descriptor.size >= kBlockLimit)
        Raise(ERROR_INVALID_PARAMETER, kUnitConfig, __LINE__, function);
    return descriptor;
}

std::vector<unsigned char> ReadBytes(VtftBlob const& descriptor, wchar_t const* function)
{
    std::vector<unsigned char> bytes(static_cast<std::size_t>(descriptor.size));
    VtBase::CSehCatcher::CopyIn(bytes.data(), descriptor.data, bytes.size(), kUnitConfig, __LINE__, function);
    return bytes;
}

VtftBlob ReadBlock(VtftBlob const* blob, wchar_t const* function)
{
    if (blob == nullptr)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    VtftBlob const descriptor = ReadValue(blob, function);
    if (descriptor.data == nullptr || descriptor.size >= kBlockLimit)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    return descriptor;
}

void ReadPassword(wchar_t const* password, SecretBytes& out, wchar_t const* function)
{
    if (password == nullptr)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    SecretText copy;
    ReadText(password, copy, function);
    std::uint32_t const code = PreparePassword(copy.Text(), out);
    if (code != 0)
        Raise(code, kUnitCrypto, __LINE__, function);
}

void RequireScheme(std::uint32_t scheme, wchar_t const* function)
{
    if (scheme == 1)
        Raise(ERROR_NOT_SUPPORTED, kUnitCrypto, __LINE__, function);
    if (scheme != 0)
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
}

bool SignatureIdAccepted(std::uint32_t id)
{
    return id > 1024 || g_signatureIds.count(id) != 0;
}

bool HasDuplicate(std::uint32_t const* ids, std::size_t count)
{
    std::vector<std::uint32_t> sorted(ids, ids + count);
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

bool ParseContainer(unsigned char const* block, std::size_t size, std::uint32_t& scheme,
                    std::vector<ContainerItem>& items)
{
    items.clear();
    if (block == nullptr || size < 12 || Le32(block) != 1)
        return false;
    std::uint32_t const count = Le32(block + 8);
    // Every item needs its 8-byte head: a count the block cannot hold is
    // refused before anything is reserved for it.
    if (count == 0 || count > (size - 12) / 8)
        return false;
    items.reserve(count);
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (size - at < 8)
            return false;
        std::uint32_t const itemSize = Le32(block + at);
        if (size - at - 8 < itemSize)
            return false;
        items.push_back(ContainerItem{Le32(block + at + 4), at + 8, itemSize});
        at += 8 + static_cast<std::size_t>(itemSize);
    }
    if (at != size)
        return false;
    scheme = Le32(block + 4);
    return true;
}

std::vector<std::uint32_t> AllContainerIds(std::vector<unsigned char> const& container, wchar_t const* function)
{
    std::uint32_t scheme = 0;
    std::vector<ContainerItem> items;
    if (!ParseContainer(container.data(), container.size(), scheme, items))
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    std::vector<std::uint32_t> ids;
    ids.reserve(items.size());
    for (ContainerItem const& item : items)
        ids.push_back(item.id);
    if (HasDuplicate(ids.data(), ids.size()))
        Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, function);
    return ids;
}

LocalBlock::~LocalBlock()
{
    if (m_block != nullptr)
        LocalFree(m_block);
}

void CoreFree::operator()(unsigned char* p) const
{
    if (p != nullptr)
        SecureZeroMemory(p, size);
    std::free(p);
}

std::uint32_t PreparePassword(wchar_t const* password, SecretBytes& out)
{
    return Framed(L"preparePassword", [&]() -> std::uint32_t {
        if (password == nullptr)
            Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, L"preparePassword");
        std::size_t const n = platform::CrtWcsToMbs(nullptr, password, 0);
        if (n == 0 || n == platform::kCrtConversionFailed || n > 0xFFFFFFFEu)
            Raise(ERROR_INVALID_PARAMETER, kUnitCrypto, __LINE__, L"preparePassword");
        SecretBytes bytes;
        bytes.Bytes().resize(n);
        if (platform::CrtWcsToMbs(reinterpret_cast<char*>(bytes.Bytes().data()), password, n) != n)
            Raise(ERROR_INTERNAL_ERROR, kUnitCrypto, __LINE__, L"preparePassword");
        out.Bytes().swap(bytes.Bytes());
        return 0;
    });
}

std::uint32_t Le32(unsigned char const* at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint64_t Le64(unsigned char const* at)
{
    std::uint64_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

namespace {

// Ordinals 19-29, 33-49 and 55-69 carry no function.
VtftOrdinal const kOrdinals[] = {
    {1, "VtftGeneratePassword"},
    {2, "VtftVerifyPassword"},
    {3, "VtftGenerateProperties"},
    {4, "VtftGetProperties"},
    {5, "VtftCreateContainer"},
    {6, "VtftCopyContainer"},
    {7, "VtftChangePassword"},
    {8, "VtftEncryptData"},
    {9, "VtftDecryptData"},
    {10, "VtftSignData"},
    {11, "VtftVerifyDataSignature"},
    {12, "VtftVerifyContainerDataSignature"},
    {13, "VtftGenerateRandom"},
    {14, "VtftExportKh"},
    {15, "VtftGeneratePbkdf2"},
    {16, "VtftExportKhWithPassword"},
    {17, "VtftExportKhWithPasswordBase64"},
    {18, "VtftExportKhBase64"},
    {30, "VtftVolumeName"},
    {31, "VtftDosDrivePath"},
    {32, "VtftPhysicalDrivePath"},
    {50, "VtftConfigGetLastSavedCfgId"},
    {51, "VtftConfigGetCurrentCfgId"},
    {52, "VtftConfigGetRemovableDiskId"},
    {53, "VtftConfigGetKdmnPub"},
    {54, "VtftConfigGetScheme"},
    {70, "VtftDecoratedCfgId"},
    {71, "VtftCfgIdFromString"},
    {72, "VtftBase64Encode"},
    {73, "VtftBase64Decode"},
    {74, "VtftRecoveryFileName"},
    {0, nullptr},
};

} // namespace

VtftOrdinal const* OrdinalTable()
{
    return kOrdinals;
}

} // namespace corbisk
