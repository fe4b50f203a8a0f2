#pragma once
// The disk-encryption tools' exports (libCorbisk.so, "Corbisk.dll", plain C
// names), called by the setup and service components of full-disk
// encryption. Every export returns 0 or a code below; buffers follow one
// protocol: a capacity too small gets the needed size written back and
// ERROR_INSUFFICIENT_BUFFER (122). Texts are zero-terminated wide strings;
// where a size counts bytes of text it counts two per character, as the
// components' UTF-16 does.

#include <cstdint>

// A caller's byte block.
struct VtftBlob {
    unsigned char* data;
    std::uint64_t size;
};

// Result codes beside the Win32 ones (87, 122, 1168, 1359, ...).
inline constexpr std::uint32_t VTFT_E_FAIL = 0x80004005u;
inline constexpr std::uint32_t VTFT_E_OUTOFMEMORY = 0x8007000Eu;
// The configuration image has a revision other than 30.
inline constexpr std::uint32_t VTFT_E_CFG_REVISION = 0xE6280003u;
// The configuration image does not begin with the "fde.cfg" signature.
inline constexpr std::uint32_t VTFT_E_CFG_SIGNATURE = 0xE6280004u;
// A caller's block could not be read.
inline constexpr std::uint32_t VTFT_E_ACCESS_VIOLATION = 0xC0000005u;

// Character classes of VtftGeneratePassword.
inline constexpr std::uint32_t VTFT_PWD_DIGITS = 0x1;
inline constexpr std::uint32_t VTFT_PWD_UPPER = 0x2;
inline constexpr std::uint32_t VTFT_PWD_LOWER = 0x4;
inline constexpr std::uint32_t VTFT_PWD_SYMBOLS = 0x8;

extern "C" {

// length random characters into out (no terminator written); each class
// whose flag is set occurs at least once.
std::uint32_t VtftGeneratePassword(std::uint32_t length, std::uint32_t flags, wchar_t* out);
// matches becomes 1 when the password opens the configuration's key header.
std::uint32_t VtftVerifyPassword(VtftBlob const* configuration, wchar_t const* password, std::uint8_t* matches);
// The header key Kh XOR the export password's mask (32 bytes), reached
// through a container's sealed private key.
std::uint32_t VtftExportKh(VtftBlob const* configuration, std::uint32_t keyId, VtftBlob const* privKey,
                           wchar_t const* privPwd, std::uint32_t scheme, wchar_t const* expPwd, unsigned char* out,
                           std::uint32_t* outSize);
// The same through the user's password.
std::uint32_t VtftExportKhWithPassword(VtftBlob const* configuration, wchar_t const* localPwd, std::uint32_t scheme,
                                       wchar_t const* expPwd, unsigned char* out, std::uint32_t* outSize);
std::uint32_t VtftConfigGetLastSavedCfgId(VtftBlob const* configuration, std::uint64_t* id);
std::uint32_t VtftConfigGetCurrentCfgId(VtftBlob const* configuration, std::uint64_t* id);
// size counts bytes (two per character) and must be at least 64.
std::uint32_t VtftConfigGetRemovableDiskId(VtftBlob const* configuration, wchar_t* buffer, std::uint32_t* size);
std::uint32_t VtftConfigGetScheme(VtftBlob const* configuration, std::uint32_t* scheme);
// "XXX-XXXXX-XXXXX"; size counts characters and must be at least 16.
std::uint32_t VtftDecoratedCfgId(std::uint64_t const* id, wchar_t* out, std::uint32_t* size);
std::uint32_t VtftCfgIdFromString(wchar_t const* text, std::uint64_t* id);
// "RecoveryCode_<id>.txt" (kind non-zero) or "RecoveryFile_<id>.deri";
// size counts characters.
std::uint32_t VtftRecoveryFileName(VtftBlob const* configuration, std::uint8_t kind, wchar_t* out,
                                   std::uint64_t* size);

// Property containers: u32 version 1, scheme, count, then count items of
// u32 size, u32 id and size bytes, back to back (little-endian). Made by the
// library in one LocalAlloc block that the caller frees with LocalFree.
inline constexpr std::uint32_t VTFT_ID_ENC_PRIVATE_KEY = 0;
inline constexpr std::uint32_t VTFT_ID_ENC_PUBLIC_KEY = 1;
inline constexpr std::uint32_t VTFT_ID_CREATION_TIME = 2;
inline constexpr std::uint32_t VTFT_ID_SIGN_PRIVATE_KEY = 3;
inline constexpr std::uint32_t VTFT_ID_SIGN_PUBLIC_KEY = 4;
inline constexpr std::uint32_t VTFT_ID_ENC_KEY_SIGNATURE = 5;
inline constexpr std::uint32_t VTFT_ID_SIGN_KEY_SIGNATURE = 6;

std::uint32_t VtftCreateContainer(std::uint32_t scheme, std::uint32_t const* ids, VtftBlob const* items,
                                  std::uint32_t count, VtftBlob* out);
// Entries point into the caller's container; an id it lacks reads as (null, 0).
std::uint32_t VtftGetProperties(VtftBlob const* container, std::uint32_t const* ids, std::uint32_t count,
                                VtftBlob* out, std::uint32_t* scheme);
std::uint32_t VtftCopyContainer(VtftBlob const* source, std::uint32_t const* ids, std::uint32_t count,
                                VtftBlob* out);
// The domain public key and its time as items 1 and 2 of a new container.
std::uint32_t VtftConfigGetKdmnPub(VtftBlob const* configuration, VtftBlob* out);
// The container again with items 0 and 3 sealed under the new password.
std::uint32_t VtftChangePassword(VtftBlob const* container, wchar_t const* oldPassword, wchar_t const* newPassword,
                                 VtftBlob* out);
// New key pairs, their time and signatures: the requested ids in ascending order.
std::uint32_t VtftGenerateProperties(std::uint32_t scheme, std::uint32_t const* ids, std::uint32_t count,
                                     wchar_t const* password, VtftBlob* out);

// Data for a peer (mode 1): nonce, AES-256-CBC of the padded data, tag.
std::uint32_t VtftEncryptData(std::uint32_t scheme, std::uint32_t keyId, VtftBlob const* key, wchar_t const* password,
                              std::int32_t mode, VtftBlob const* peerKey, VtftBlob const* data, VtftBlob const* tweak,
                              unsigned char* out, std::uint32_t* outSize);
std::uint32_t VtftDecryptData(std::uint32_t scheme, std::uint32_t keyId, VtftBlob const* key, wchar_t const* password,
                              std::int32_t mode, VtftBlob const* peerKey, VtftBlob const* data, VtftBlob const* tweak,
                              unsigned char* out, std::uint32_t* outSize);
// ECDSA-SHA256, r || s (64 bytes); signature ids 5, 6 and above 1024.
std::uint32_t VtftSignData(std::uint32_t scheme, std::uint32_t keyId, VtftBlob const* key, wchar_t const* password,
                           VtftBlob const* data, std::uint32_t signatureId, unsigned char* out,
                           std::uint32_t* outSize);
std::uint32_t VtftVerifyDataSignature(std::uint32_t scheme, VtftBlob const* data, std::uint32_t signatureId,
                                      VtftBlob const* signature, std::uint32_t keyId, VtftBlob const* publicKey,
                                      std::uint8_t* valid);
// Signature 5 covers items 1 and 2 of the container, 6 item 4.
std::uint32_t VtftVerifyContainerDataSignature(VtftBlob const* container, std::uint32_t signatureId,
                                               VtftBlob const* signature, std::uint32_t keyId,
                                               VtftBlob const* publicKey, std::uint8_t* valid);
std::uint32_t VtftGenerateRandom(std::uint32_t scheme, std::uint32_t size, unsigned char* out);
// PBKDF2-HMAC-SHA512 over the password bytes as given.
std::uint32_t VtftGeneratePbkdf2(std::uint32_t scheme, VtftBlob const* password, VtftBlob const* salt,
                                 std::uint32_t iterations, std::uint32_t outLength, unsigned char* out);
// Narrow base64 text with its terminating zero; sizes count bytes.
std::uint32_t VtftBase64Encode(unsigned char const* data, std::uint64_t size, char* out, std::uint64_t* outSize);
std::uint32_t VtftBase64Decode(char const* text, std::uint64_t length, unsigned char* out, std::uint64_t* outSize);
std::uint32_t VtftExportKhBase64(VtftBlob const* configuration, std::uint32_t keyId, VtftBlob const* privKey,
                                 wchar_t const* privPwd, std::uint32_t scheme, wchar_t const* expPwd, char* out,
                                 std::uint64_t* outSize);
std::uint32_t VtftExportKhWithPasswordBase64(VtftBlob const* configuration, wchar_t const* localPwd,
                                             std::uint32_t scheme, wchar_t const* expPwd, char* out,
                                             std::uint64_t* outSize);

// Volumes; the strings handed out are LocalAlloc blocks freed with LocalFree.
// The GUID volume path of the drive the path begins with.
std::uint32_t VtftVolumeName(wchar_t const* path, wchar_t** out);
// The volume's drive-letter path; ERROR_WRONG_DISK (34) when it has none.
std::uint32_t VtftDosDrivePath(wchar_t const* volumeName, wchar_t** out);
// "\\.\PhysicalDriveN" of the disk that holds the volume.
std::uint32_t VtftPhysicalDrivePath(wchar_t const* volumePath, wchar_t** out);

} // extern "C"

