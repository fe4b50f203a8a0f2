// The configuration image: its check, the configuration ids, the scheme and
// the removable-disk id.

#include <array>
#include <cstring>

#include "corbisk/fde_format.h"
#include "library.h"
#include "platform/crt_multibyte.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"

namespace corbisk {

std::uint32_t VerifyConfig(unsigned char const* image, std::uint64_t size)
{
    if (image == nullptr || size < fde::kHeaderSize)
        return ERROR_INVALID_PARAMETER;
    std::uint64_t const signature = Le64(image + fde::kOffSignature);
    if (signature != fde::kSignature) {
        Trace().Trace(kLevel, "VerifyConfig Error: wrong signature. Read value=0x%llx expected=0x%llx\n",
                      static_cast<unsigned long long>(signature), static_cast<unsigned long long>(fde::kSignature));
        return VTFT_E_CFG_SIGNATURE;
    }
    std::uint32_t const revision = Le32(image + fde::kOffRevision);
    if (revision != fde::kRevision) {
        Trace().Trace(kLevel, "VerifyConfig Error: wrong fde_revison. Read value=0x%x expected=0x%x\n", revision,
                      fde::kRevision);
        return VTFT_E_CFG_REVISION;
    }
    std::uint32_t const gap = Le32(image + fde::kOffGapSize);
    std::uint32_t const offset = Le32(image + fde::kOffVolumeOffset);
    std::uint32_t const flags = Le32(image + fde::kOffFlags);
    if (static_cast<std::uint64_t>(offset) == fde::kHeaderSize + static_cast<std::uint64_t>(gap) &&
        (flags & fde::kFlagValid) != 0) {
        std::uint64_t const full =
            offset + static_cast<std::uint64_t>(Le32(image + fde::kOffVolumeCount)) * fde::kVolumeSize;
        if (full > size) {
            // The trace prints both as the components' 32-bit longs.
            Trace().Trace(kLevel, "VerifyConfig Error: fde.cfg format error: full_size=0x%lx > size=0x%lx\n",
                          static_cast<DWORD>(full), static_cast<DWORD>(size));
            return ERROR_INVALID_PARAMETER;
        }
        return 0;
    }
    Trace().Trace(kLevel, "VerifyConfig Error: fde.cfg format error: 0x%lx 0x%lx 0x%llx\n", gap, offset,
                  static_cast<unsigned long long>(flags));
    return ERROR_INVALID_PARAMETER;
}

std::size_t SelectVolume(std::vector<unsigned char> const& image)
{
    std::uint32_t const count = Le32(image.data() + fde::kOffVolumeCount);
    std::size_t at = Le32(image.data() + fde::kOffVolumeOffset);
    for (std::uint32_t i = 0; i < count; ++i, at += fde::kVolumeSize) {
        unsigned char const* const record = image.data() + at;
        std::uint32_t const kind = Le32(record + fde::kVolKind);
        if ((Le32(record + fde::kVolState) & fde::kStateActive) != 0 &&
            (kind == fde::kKindScheme0 || kind == fde::kKindScheme1))
            return at;
    }
    return 0;
}

std::vector<unsigned char> ReadConfig(VtftBlob const& descriptor, wchar_t const* function)
{
    std::vector<unsigned char> image = ReadBytes(descriptor, function);
    std::uint32_t const code = VerifyConfig(image.data(), image.size());
    if (code != 0)
        Raise(code, kUnitConfig, __LINE__, function);
    return image;
}

namespace {

// The unframed exports' copy of a configuration: 87 for null pointers or an
// empty or oversized block, 0xC0000005 for memory that cannot be read, else
// the image check's code.
std::uint32_t ConfigLoadUnframed(VtftBlob const* blob, std::vector<unsigned char>& image)
{
    if (blob == nullptr)
        return ERROR_INVALID_PARAMETER;
    VtftBlob descriptor{};
    if (!VtBase::CSehCatcher::SafeRead(&descriptor, blob, sizeof descriptor))
        return VTFT_E_ACCESS_VIOLATION;
    if (descriptor.data == nullptr || descriptor.size == 0 || descriptor.size >= 0x100000000ull)
        return ERROR_INVALID_PARAMETER;
    image.resize(static_cast<std::size_t>(descriptor.size));
    if (!VtBase::CSehCatcher::SafeRead(image.data(), descriptor.data, image.size()))
        return VTFT_E_ACCESS_VIOLATION;
    return VerifyConfig(image.data(), image.size());
}

void ConfigXorDigest(std::array<unsigned char, 32>& sum, unsigned char const* bytes, std::uint32_t length,
                     bool& failed)
{
    unsigned char digest[32];
    if (de_cfg_hash(0, bytes, length, digest, sizeof digest) != DE_OK) {
        failed = true;
        return;
    }
    for (std::size_t i = 0; i < sum.size(); ++i)
        sum[i] ^= digest[i];
}

// The id: the XOR of the digests of the header and of each active record
// of another kind than 3, each with its changing fields zeroed, read as the
// first 8 bytes little-endian. Zero when a digest fails.
std::uint32_t ConfigCurrentId(std::vector<unsigned char> const& image, std::uint64_t& id)
{
    std::array<unsigned char, 32> sum{};
    bool failed = false;
    std::array<unsigned char, fde::kHeaderSize> header;
    std::memcpy(header.data(), image.data(), header.size());
    std::memset(header.data() + fde::kOffSavedCfgId, 0, 8);
    std::memset(header.data() + fde::kOffFlags, 0, 12); // flags, count, offset
    std::memset(header.data() + fde::kOffGapSize, 0, 4);
    ConfigXorDigest(sum, header.data(), fde::kHeaderSize, failed);
    std::uint32_t const count = Le32(image.data() + fde::kOffVolumeCount);
    std::size_t at = Le32(image.data() + fde::kOffVolumeOffset);
    std::array<unsigned char, fde::kVolumeSize> record;
    for (std::uint32_t i = 0; i < count; ++i, at += fde::kVolumeSize) {
        std::memcpy(record.data(), image.data() + at, record.size());
        std::uint32_t const state = Le32(record.data() + fde::kVolState);
        if ((state & fde::kStateActive) == 0 || Le32(record.data() + fde::kVolKind) == fde::kKindOutside)
            continue;
        std::uint32_t const kept = state & ~fde::kStateVolatileBits;
        std::memcpy(record.data() + fde::kVolState, &kept, 4);
        std::memset(record.data() + fde::kVolVolatile, 0, 8);
        record[fde::kVolVolatileByte] = 0;
        unsigned char* const kh = record.data() + fde::kVolKeyHeader;
        std::memset(kh + fde::kKhSecondPresent, 0, 8);
        std::memset(kh + fde::kKhUnread60, 0, 8);
        std::memset(kh + fde::kKhSecondSecret, 0, 88);
        std::memset(kh + fde::kKhUnread468, 0, 84);
        ConfigXorDigest(sum, record.data(), fde::kVolumeSize, failed);
    }
    if (failed)
        return ERROR_INTERNAL_ERROR;
    id = Le64(sum.data());
    return 0;
}

} // namespace

} // namespace corbisk

extern "C" std::uint32_t VtftConfigGetLastSavedCfgId(VtftBlob const* configuration, std::uint64_t* id)
{
    if (id == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::vector<unsigned char> image;
    std::uint32_t const code = corbisk::ConfigLoadUnframed(configuration, image);
    if (code != 0)
        return code;
    *id = corbisk::Le64(image.data() + fde::kOffSavedCfgId);
    return 0;
}

extern "C" std::uint32_t VtftConfigGetCurrentCfgId(VtftBlob const* configuration, std::uint64_t* id)
{
    if (id == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::vector<unsigned char> image;
    std::uint32_t code = corbisk::ConfigLoadUnframed(configuration, image);
    if (code != 0)
        return code;
    std::uint64_t value = 0;
    code = corbisk::ConfigCurrentId(image, value);
    if (code == 0)
        *id = value;
    return code;
}

extern "C" std::uint32_t VtftConfigGetRemovableDiskId(VtftBlob const* configuration, wchar_t* buffer,
                                                      std::uint32_t* size)
{
    constexpr std::uint32_t kBytes = 2 * fde::kVolUsbIdSize;
    if (size == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::uint32_t capacity = 0;
    if (!VtBase::CSehCatcher::SafeRead(&capacity, size, sizeof capacity))
        return VTFT_E_ACCESS_VIOLATION;
    // The capacity is asked for before the image is looked at.
    if (capacity < kBytes) {
        *size = kBytes;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (buffer == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::vector<unsigned char> image;
    std::uint32_t const code = corbisk::ConfigLoadUnframed(configuration, image);
    if (code != 0)
        return code;
    if ((corbisk::Le32(image.data() + fde::kOffFlags) & fde::kFlagRemovableDisk) == 0) {
        buffer[0] = L'\0';
        *size = 2;
        return 0;
    }
    std::uint32_t const count = corbisk::Le32(image.data() + fde::kOffVolumeCount);
    std::size_t const first = corbisk::Le32(image.data() + fde::kOffVolumeOffset);
    // Without a record there is no id to give, as when the record lacks one.
    if (count == 0 || (image[first + fde::kVolFlags] & fde::kVolFlagUsbId) == 0) {
        corbisk::Trace().Trace(corbisk::kLevel, "VtftConfigGetRemovableDiskId Error: no usb_id information in fde.cfg\n");
        return ERROR_NOT_FOUND;
    }
    // At most 31 characters, whether or not the record ends them with a zero.
    char narrow[fde::kVolUsbIdSize] = {};
    std::memcpy(narrow, image.data() + first + fde::kVolUsbId, fde::kVolUsbIdSize - 1);
    wchar_t wide[fde::kVolUsbIdSize] = {};
    if (platform::CrtMbsToWcs(wide, narrow, fde::kVolUsbIdSize) == platform::kCrtConversionFailed)
        wide[0] = L'\0';
    std::memcpy(buffer, wide, sizeof wide);
    *size = kBytes;
    return 0;
}

extern "C" std::uint32_t VtftConfigGetScheme(VtftBlob const* configuration, std::uint32_t* scheme)
{
    wchar_t const* const name = L"VtftConfigGetScheme";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (configuration == nullptr || scheme == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitConfig, __LINE__, name);
        std::vector<unsigned char> const image = corbisk::ReadConfig(corbisk::ReadDescriptor(configuration, name), name);
        std::size_t const at = corbisk::SelectVolume(image);
        if (at == 0)
            return ERROR_NOT_FOUND;
        *scheme = corbisk::Le32(image.data() + at + fde::kVolKind) == fde::kKindScheme0 ? 0 : 1;
        return 0;
    });
}
