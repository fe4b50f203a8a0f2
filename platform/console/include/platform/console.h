#pragma once
// The console: the standard handles, narrow and wide writes, the title.

#include <string>

#include "platform/types.h"

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// The standard handles of the process (standard input, output and error).
HANDLE GetStdHandle(DWORD which);
// Narrow text is written as it is (bytes in the console's page); wide text in UTF-8.
BOOL WriteConsoleA(HANDLE console, void const* text, DWORD length, DWORD* written, void* reserved);
BOOL WriteConsoleW(HANDLE console, void const* text, DWORD length, DWORD* written, void* reserved);
BOOL SetConsoleTitleW(wchar_t const* title);
DWORD GetConsoleTitleW(wchar_t* title, DWORD size);

namespace platform {
// The file descriptor behind a standard handle, or -1.
int StdHandleDescriptor(HANDLE handle);
} // namespace platform
