#pragma once
// The C runtime's buffered files with Windows paths, which live below the
// machine root. Reading, writing, buffering and closing are the standard
// functions (fread, fwrite, setvbuf, fclose); what Windows names differently
// is here.

#include <cstdint>
#include <cstdio>

// Opens the file a Windows path names ("rb", "wb+" ...). Null when it cannot,
// with errno set and the Win32 error as the thread's last error, as the
// Windows runtime leaves them: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND when
// a folder of the path is missing, ERROR_ACCESS_DENIED for a folder or a file
// that may not be opened so.
std::FILE* _wfopen(wchar_t const* path, wchar_t const* mode);

// 64-bit positions: a seek from SEEK_SET, SEEK_CUR or SEEK_END gives 0 or -1
// (errno set); the position is -1 when it cannot be told.
int _fseeki64(std::FILE* stream, std::int64_t offset, int origin);
std::int64_t _ftelli64(std::FILE* stream);
