#pragma once
// Security descriptors of files and folders, kept as metadata: the
// self-relative descriptor last set is stored with the file (an extended
// attribute) and given back; nothing checks access against it. A file that
// never got one reports a descriptor without a DACL.

#include "platform/types.h"

inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr DWORD PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;
inline constexpr DWORD UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;

// The descriptor must be self-relative (ERROR_INVALID_SECURITY_DESCR, 1338,
// otherwise). PROTECTED_DACL_SECURITY_INFORMATION marks the DACL protected
// from inheritance (SE_DACL_PROTECTED in the stored control), UNPROTECTED
// clears the mark. The whole descriptor replaces the stored one.
BOOL SetFileSecurityW(wchar_t const* fileName, DWORD information, void* descriptor);
// ERROR_INSUFFICIENT_BUFFER with the size needed when the buffer is short.
BOOL GetFileSecurityW(wchar_t const* fileName, DWORD information, void* descriptor, DWORD length, DWORD* needed);
