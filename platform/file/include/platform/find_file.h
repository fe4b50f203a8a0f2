#pragma once
// Folder searches with wildcard masks.
//
// The mask is the last component of the search path and matches as Windows
// matches it, without regard to case: "*" any run of characters, "?" one
// character (or none before a dot or at the end), "*.*" everything, "name.*"
// also "name" without extension, "*." names without a dot. The entries come
// sorted without regard to case; a folder other than a drive's root lists "."
// and ".." too. There are no short names (cAlternateFileName is empty).

#include <string_view>

#include "platform/max_path.h"
#include "platform/systime.h"
#include "platform/types.h"

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    wchar_t cFileName[MAX_PATH];
    wchar_t cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches (or the
// path ends with a separator), ERROR_PATH_NOT_FOUND when the folder is missing.
// The handle is closed with FindClose.
HANDLE FindFirstFileW(wchar_t const* fileName, WIN32_FIND_DATAW* findFileData);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findFileData);
BOOL FindClose(HANDLE findFile);

namespace platform {

// Whether a file name matches a search mask by the rules above.
bool FileNameMatchesMask(std::wstring_view mask, std::wstring_view name);

} // namespace platform
