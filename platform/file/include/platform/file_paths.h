#pragma once
// The temporary folder, temporary file names, full paths and the current
// folder.
//
// The current folder is the process's working directory. Below a drive of the
// machine root it is given in Windows form ("C:\dir"); elsewhere (a program
// started outside the root) there is no Windows form and the host path is
// given as it is. Relative names resolve against it. Every drive's current
// folder is its root, so "D:name" is "D:\name"; "\name" is on C:.
//
// Each call that fills a buffer returns the number of characters stored
// without the terminator, or, when the buffer is too small, the size needed
// with the terminator (nothing stored); 0 on failure.

#include "platform/types.h"

// The first of TMP and TEMP that holds a Windows path ("X:\..."), else
// C:\Windows\Temp, always ending with a backslash. The folder is created when
// it does not exist.
DWORD GetTempPathW(DWORD bufferLength, wchar_t* buffer);

// "<path>\<up to 3 prefix characters><hex number>.TMP". With unique 0 the
// number starts from the clock and the file is created (CREATE_NEW), trying
// the next number while the name is taken; the result is the number used. A
// missing folder gives ERROR_DIRECTORY; a path longer than MAX_PATH - 14 gives
// ERROR_BUFFER_OVERFLOW. With a unique number no file is made and only its low
// 16 bits count. The buffer must hold MAX_PATH characters.
UINT GetTempFileNameW(wchar_t const* pathName, wchar_t const* prefixString, UINT unique, wchar_t* tempFileName);

// Resolves "." and ".." and turns separators into backslashes; the file part
// points at the last component, or is null when the path ends with a separator.
DWORD GetFullPathNameW(wchar_t const* fileName, DWORD bufferLength, wchar_t* buffer, wchar_t** filePart);

DWORD GetCurrentDirectoryW(DWORD bufferLength, wchar_t* buffer);
BOOL SetCurrentDirectoryW(wchar_t const* pathName);
