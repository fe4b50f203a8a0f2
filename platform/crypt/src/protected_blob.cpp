/*
 * Lays out the header of a blob and takes a whole blob apart again, moving integers byte by byte
 * so that host byte order and alignment play no part. Parsing copies no field data: the view's
 * pointers lead into the caller's buffer and are good only as long as it is. Writing ends just
 * before the sealed data, so the sealed bytes and the tag are left to the caller.
 */
#include "protected_blob.h"

#include <cstring>

namespace platform::detail {

namespace {

constexpr std::uint8_t kBlobMagic[4] = {'V', 'D', 'P', 'B'};

std::uint32_t Read32(std::uint8_t const* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void Write32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

} // namespace

bool ParseBlob(std::uint8_t const* data, std::size_t size, BlobView& view)
{
    // The size test comes first, so the fixed offsets read from here on lie inside the buffer.
    if (!data || size < kBlobOverhead || std::memcmp(data, kBlobMagic, 4) != 0 || data[4] != kBlobVersion ||
        data[5] > 1 || data[6] != 0 || data[7] != 0)
        return false;
    std::size_t const description = Read32(data + 56);
    // size is at least 80 here, so the subtraction cannot wrap.
    if (description % 2 != 0 || description > size - kBlobOverhead)
        return false;
    std::size_t const sealed = Read32(data + kBlobFixedHeader + description);
    // Equality, not a bound: with 90 bytes and a description of 4, only a sealed length of 6
    // passes.
    if (sealed != size - kBlobOverhead - description)
        return false;
    // A refused blob leaves view untouched.
    view.machine = data[5] == 1;
    view.owner = Read32(data + 8);
    view.keyId = data + 12;
    view.salt = data + 28;
    view.nonce = data + 44;
    view.description = data + kBlobFixedHeader;
    view.descriptionBytes = description;
    view.headerBytes = kBlobFixedHeader + description + 4;
    view.sealed = data + view.headerBytes;
    view.sealedBytes = sealed;
    view.tag = view.sealed + sealed;
    return true;
}

std::size_t WriteBlobHeader(std::uint8_t* out, bool machine, DWORD owner, std::uint8_t const* keyId,
                            std::uint8_t const* salt, std::uint8_t const* nonce, std::uint8_t const* description,
                            std::size_t descriptionBytes, std::size_t sealedBytes)
{
    std::memcpy(out, kBlobMagic, 4);
    out[4] = kBlobVersion;
    out[5] = machine ? 1 : 0;
    out[6] = 0;
    out[7] = 0;
    Write32(out + 8, owner);
    std::memcpy(out + 12, keyId, 16);
    std::memcpy(out + 28, salt, 16);
    std::memcpy(out + 44, nonce, 12);
    Write32(out + 56, static_cast<std::uint32_t>(descriptionBytes));
    if (descriptionBytes)
        std::memcpy(out + kBlobFixedHeader, description, descriptionBytes);
    Write32(out + kBlobFixedHeader + descriptionBytes, static_cast<std::uint32_t>(sealedBytes));
    return kBlobFixedHeader + descriptionBytes + 4;
}

} // namespace platform::detail
