#pragma once
// The C runtime's file opening with Windows paths, which live below the machine root.

#include <cstdio>

// Opens the file a Windows path names; null with errno set when it cannot.
std::FILE* _wfopen(wchar_t const* path, wchar_t const* mode);
