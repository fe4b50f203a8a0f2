#pragma once
// Data protection for secrets at rest: CryptProtectData turns bytes into a
// blob that only the same user (or, with CRYPTPROTECT_LOCAL_MACHINE, the
// machine's service account) can open again with CryptUnprotectData.
//
// The blob is a format of this platform, not Windows' own; blobs made by
// Windows cannot be opened here, nor ours there. It is sealed with AES-256-GCM
// under a key derived for each blob (HKDF-SHA-256 over a random salt) from the
// master key of its scope, and it carries its description in clear text,
// covered by the seal like the rest of the header and the optional entropy.
//
// Master keys live below the machine root, in "protect/":
//   protect/machine/key      the machine key, owned by the owner of the machine
//                            root (the service account), mode 0600 in a 0700
//                            folder: only that account and root can use it;
//   protect/users/<uid>/key  the key of each user, owned by that user, mode
//                            0600 in a 0700 folder; "users" is sticky and
//                            writable by all (mode 01733) so that each user
//                            can make their own folder without seeing others'.
// A key or folder with another owner or with group or other rights is never
// used (ERROR_ACCESS_DENIED): a key that another account could read or plant
// protects nothing. Keys are made by the first CryptProtectData of their scope.
// The calling user is the process's effective user; root opens with its own
// user key, not with other users' keys.

#include <string>

#include "platform/crypt_blob.h"
#include "platform/types.h"

struct CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    void* hwndApp;
    wchar_t const* szPrompt;
};

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;
inline constexpr DWORD CRYPTPROTECT_CRED_SYNC = 0x8;
inline constexpr DWORD CRYPTPROTECT_AUDIT = 0x10;
inline constexpr DWORD CRYPTPROTECT_NO_RECOVERY = 0x20;
inline constexpr DWORD CRYPTPROTECT_VERIFY_PROTECTION = 0x40;
inline constexpr DWORD CRYPTPROTECT_CRED_REGENERATE = 0x80;

inline constexpr DWORD CRYPTPROTECT_PROMPT_ON_UNPROTECT = 0x1;
inline constexpr DWORD CRYPTPROTECT_PROMPT_ON_PROTECT = 0x2;

// The key of the blob is not this caller's (another user, another machine).
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000Bu;

// Protects the input. The output buffer comes from LocalAlloc; the caller
// gives it back with LocalFree. There is no user interface: a prompt that asks
// to be shown gives ERROR_NOT_SUPPORTED. Flags other than the CRYPTPROTECT_
// ones above give ERROR_INVALID_PARAMETER, as do missing blobs.
BOOL CryptProtectData(DATA_BLOB* dataIn, wchar_t const* description, DATA_BLOB* optionalEntropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);

// Opens a blob of CryptProtectData. The scope comes from the blob; the
// entropy must be the one it was protected with. A malformed or damaged blob
// (or a wrong entropy) gives ERROR_INVALID_DATA; a blob of another user's key
// NTE_BAD_KEY_STATE; a key the caller may not read ERROR_ACCESS_DENIED. On
// success the output and, when asked for, the description (a zero-terminated
// text) come from LocalAlloc.
BOOL CryptUnprotectData(DATA_BLOB* dataIn, wchar_t** description, DATA_BLOB* optionalEntropy, void* reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);

namespace platform {

// What a protected blob says about itself, readable without any key.
struct ProtectedDataInfo {
    DWORD version = 0;
    bool machineScope = false;
    DWORD ownerUid = 0; // the user whose key seals it (for machine scope the service account)
    std::wstring description;
};

// FALSE with ERROR_INVALID_DATA when the bytes are no blob of this format.
BOOL ReadProtectedDataInfo(BYTE const* blob, DWORD size, ProtectedDataInfo* info);

} // namespace platform
