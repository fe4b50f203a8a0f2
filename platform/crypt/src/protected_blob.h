#pragma once
// The layout of a data-protection blob (all numbers little-endian):
//   0   4   "VDPB"
//   4   1   version, 1
//   5   1   scope: 0 the user's key, 1 the machine key
//   6   2   zero
//   8   4   the user id that owns the key
//   12  16  the key id
//   28  16  salt of the blob's key
//   44  12  nonce of AES-256-GCM
//   56  4   d, the description's length in bytes (even)
//   60  d   the description, UTF-16LE without terminator
//   ..  4   c, the length of the sealed data
//   ..  c   the sealed data
//   ..  16  the GCM tag
// Everything before the sealed data, and the entropy, is authenticated data.

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace platform::detail {

inline constexpr std::uint8_t kBlobVersion = 1;
inline constexpr std::size_t kBlobFixedHeader = 60;
inline constexpr std::size_t kBlobOverhead = kBlobFixedHeader + 4 + 16;

struct BlobView {
    bool machine = false;
    DWORD owner = 0;
    std::uint8_t const* keyId = nullptr;
    std::uint8_t const* salt = nullptr;
    std::uint8_t const* nonce = nullptr;
    std::uint8_t const* description = nullptr;
    std::size_t descriptionBytes = 0;
    std::size_t headerBytes = 0; // the authenticated header: from the start up to the sealed data
    std::uint8_t const* sealed = nullptr;
    std::size_t sealedBytes = 0;
    std::uint8_t const* tag = nullptr;
};

// Checks every length against the bytes there are; false for anything that
// is not exactly one blob.
bool ParseBlob(std::uint8_t const* data, std::size_t size, BlobView& view);

// Writes the header of a blob into out (kBlobFixedHeader + descriptionBytes +
// 4 bytes) and returns its length.
std::size_t WriteBlobHeader(std::uint8_t* out, bool machine, DWORD owner, std::uint8_t const* keyId,
                            std::uint8_t const* salt, std::uint8_t const* nonce, std::uint8_t const* description,
                            std::size_t descriptionBytes, std::size_t sealedBytes);

} // namespace platform::detail
