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

} // extern "C"

