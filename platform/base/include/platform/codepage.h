#pragma once
// Code pages: narrow text in a Windows code page to and from wide text.
// The ANSI and OEM pages are settings (VELIX_ACP and VELIX_OEMCP in the
// environment, defaults 1252 and 437) and can be changed at run time.

#include "platform/types.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

UINT GetACP();
UINT GetOEMCP();
BOOL IsValidCodePage(UINT codePage);

// Windows' contract: with an output size of 0 the needed size is returned;
// 0 means failure and the last error says why (87 for an unknown code page or a
// bad argument, 122 when the output is too small). A negative input length means
// the input is zero-terminated and the terminator is converted too.
// Characters the target page lacks become "?" (the default character); bytes a
// single-byte page leaves undefined become the code point of the same number;
// malformed UTF-8 becomes U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, char const* input, int inputLength,
                        wchar_t* output, int outputSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, wchar_t const* input, int inputLength,
                        char* output, int outputSize, char const* defaultChar, BOOL* usedDefaultChar);

// Converts a single character of the ANSI page to OEM and back (CharToOemBuff).
BOOL CharToOemBuffA(char const* source, char* destination, DWORD length);

namespace platform {

// Changes the ANSI or OEM page of this process (tests and configuration).
// A page this module cannot convert is refused with false.
bool SetAnsiCodePage(UINT codePage);
bool SetOemCodePage(UINT codePage);

} // namespace platform
