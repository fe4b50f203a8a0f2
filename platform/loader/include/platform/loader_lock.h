#pragma once
// The loader lock of the process (ntdll's LdrLockLoaderLock): held by every
// load and unload and while DllMain runs, so that whoever holds it sees a module
// list that does not change. It may be taken recursively by its owner.

#include "platform/types.h"

using NTSTATUS = LONG;

inline constexpr ULONG LDR_LOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS = 0x00000001;
inline constexpr ULONG LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY = 0x00000002;
inline constexpr ULONG LDR_LOCK_LOADER_LOCK_DISPOSITION_INVALID = 0;
inline constexpr ULONG LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED = 1;
inline constexpr ULONG LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED = 2;

// Returns 0 (success) with *disposition (optional unless TRY_ONLY) telling
// whether the lock was taken, and a cookie for the unlock. Unknown flags give
// 0xC00000EF (bad first parameter), TRY_ONLY without a disposition 0xC00000F0.
NTSTATUS LdrLockLoaderLock(ULONG flags, ULONG* disposition, void** cookie);
// Releases one level taken by this thread; a cookie that is not this thread's
// gives 0xC00000F0 and changes nothing.
NTSTATUS LdrUnlockLoaderLock(ULONG flags, void* cookie);
