#pragma once
// The full-disk-encryption configuration image "fde.cfg" as this library
// reads it: little-endian, byte-packed. Other FDE components write it; the
// layout, the labels and the derivations below are shared with them.
//
// Forms kept because other components depend on them, weak as they are:
//  - sealed blobs are MAC-then-encrypt (CBC, then CMAC of the plaintext)
//    with a tag of only 64 bits;
//  - the export mask is PBKDF2-HMAC-SHA512(expPwd, SHA-256(expPwd), 2000
//    iterations, 32 bytes): a salt made of the password itself, and few
//    iterations;
//  - an exported Kh is Kh XOR that mask, so two exports of different
//    headers under one export password give Kh1 XOR Kh2 to whoever holds both;
//  - user and export passwords of 64 prepared bytes or more are cut to their
//    first 63 without notice (a container key's password is taken whole).

#include <cstdint>

namespace fde {

// Header.
inline constexpr std::uint64_t kSignature = 0xDEC0E0FD48454446ull; // bytes 46 44 45 48 FD E0 C0 DE
inline constexpr std::uint32_t kRevision = 30;
inline constexpr std::uint32_t kHeaderSize = 588;
inline constexpr std::uint32_t kOffSignature = 0;
inline constexpr std::uint32_t kOffRevision = 8;
inline constexpr std::uint32_t kOffSavedCfgId = 12;
inline constexpr std::uint32_t kOffFlags = 20;
inline constexpr std::uint32_t kOffVolumeCount = 24;
inline constexpr std::uint32_t kOffVolumeOffset = 28;
inline constexpr std::uint32_t kOffGapSize = 584;
// flags: bit 0 must be set; bit 1: the image names a removable disk.
inline constexpr std::uint32_t kFlagValid = 0x1;
inline constexpr std::uint32_t kFlagRemovableDisk = 0x2;

// Volume records, back to back from the volume offset.
inline constexpr std::uint32_t kVolumeSize = 902;
inline constexpr std::uint32_t kVolFlags = 0;
inline constexpr std::uint8_t kVolFlagUsbId = 0x08;
inline constexpr std::uint32_t kVolUsbId = 17;
inline constexpr std::uint32_t kVolUsbIdSize = 32;
inline constexpr std::uint32_t kVolVolatile = 65; // 8 bytes, not part of the id
inline constexpr std::uint32_t kVolState = 73;
inline constexpr std::uint32_t kStateActive = 0x1;
inline constexpr std::uint32_t kStateVolatileBits = 0x38;
inline constexpr std::uint32_t kVolVolatileByte = 77;
inline constexpr std::uint32_t kVolKind = 78;
// kind 1: scheme 0; kind 2: scheme 1; kind 3: outside the configuration id.
inline constexpr std::uint32_t kKindScheme0 = 1;
inline constexpr std::uint32_t kKindScheme1 = 2;
inline constexpr std::uint32_t kKindOutside = 3;
inline constexpr std::uint32_t kVolKeyHeader = 82;

// Key header, offsets from its start (764 bytes).
inline constexpr std::uint32_t kKeyHeaderSize = 764;
inline constexpr std::uint32_t kKhSecondPresent = 32; // u64, non-zero: the second secret is there
inline constexpr std::uint32_t kKhDomainKeyTime = 40;
inline constexpr std::uint32_t kKhUnread60 = 60;      // 8 bytes
inline constexpr std::uint32_t kKhPublicKey = 68;     // Q, X then Y
inline constexpr std::uint32_t kKhTweak = 132;        // t, 32 bytes big-endian
inline constexpr std::uint32_t kKhFirstSecret = 164;  // 64 bytes sealed under Kh (88)
inline constexpr std::uint32_t kKhSecondSecret = 252; // the same (88)
inline constexpr std::uint32_t kKhDomainKey = 340;    // 64 bytes
inline constexpr std::uint32_t kKhContainerKh = 412;  // Kh sealed under the container key (56)
inline constexpr std::uint32_t kKhUnread468 = 468;    // 84 bytes
inline constexpr std::uint32_t kKhUserPrivate = 652;  // d_user sealed under the user password key (56)
inline constexpr std::uint32_t kKhUserKh = 708;       // Kh sealed under the user key (56)

// The label of every sealed blob's key derivation, written little-endian.
inline constexpr std::uint32_t kBlobLabel = 0x4C424553;
// The user password key's label block: these four letters, then twelve
// zero bytes. h1 = SHA-256(L || 16 zeros || password), h2 = SHA-256(h1 || L
// || 16 zeros), key = PBKDF2-HMAC-SHA512(password, h2, 2000, 32).
inline constexpr char kUserKeyLabel[5] = "CBUK";

// Prepared passwords at or above this length are cut to it minus one.
inline constexpr std::uint32_t kPasswordCut = 64;

} // namespace fde
