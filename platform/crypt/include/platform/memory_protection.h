#pragma once
// Same-process protection of secrets held in memory: a buffer is encrypted in
// place, keeping its size, and only this process can open it again.
//
// Here the protection also checks integrity. Encryption is AES-256 in CBC mode
// under a key and an initial vector chosen at random for each process, held in
// a locked page that is kept out of core dumps and wiped in a forked child; it
// is deterministic, as Windows' is, so equal buffers protect to equal blocks.
// Every block the process protects leaves its keyed digest in a fixed-size
// filter of the process. CryptUnprotectMemory first looks the block up there,
// so a damaged block or one protected by another process is refused
// (ERROR_INVALID_DATA) and left as it is, instead of opening to garbage. The
// digest covers the block's bytes, not its address: protected blocks may be
// copied, moved or stored and read back within the process. The filter never
// forgets a genuine block; it holds the blocks of a few hundred thousand
// distinct secrets before the chance of accepting a damaged one becomes
// noticeable.

#include "platform/types.h"

inline constexpr DWORD CRYPTPROTECTMEMORY_BLOCK_SIZE = 16;

inline constexpr DWORD CRYPTPROTECTMEMORY_SAME_PROCESS = 0x00;
inline constexpr DWORD CRYPTPROTECTMEMORY_CROSS_PROCESS = 0x01;
inline constexpr DWORD CRYPTPROTECTMEMORY_SAME_LOGON = 0x02;

// The size must be a multiple of CRYPTPROTECTMEMORY_BLOCK_SIZE (a size of 0
// does nothing), else ERROR_INVALID_PARAMETER; so does a null buffer with a
// size. Only CRYPTPROTECTMEMORY_SAME_PROCESS is offered: the cross-process and
// same-logon scopes give ERROR_NOT_SUPPORTED, other flags ERROR_INVALID_PARAMETER.
BOOL CryptProtectMemory(void* data, DWORD size, DWORD flags);
// As above; a block this process did not protect gives ERROR_INVALID_DATA.
BOOL CryptUnprotectMemory(void* data, DWORD size, DWORD flags);
