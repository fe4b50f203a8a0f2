#pragma once
// Log files that many threads and processes append to, named by Windows paths
// below the machine root. Lines stay whole: each append is one write at the end
// of the file, so appends of different writers never mix.
//
// Such files are often written by privileged processes into folders others can
// write to, so opening never follows a symbolic link below the machine root
// (neither for the file nor for a folder on the way), refuses anything but a
// plain file with one name that belongs to the caller's user or to root, and
// never opens or empties a file before these checks. New files get mode 0644,
// new folders 0755 (less the umask): only their owner writes to them.

#include <cstddef>
#include <string_view>

#include "platform/types.h"

namespace platform {

enum class LogFileOpening {
    KeepContent, // as OPEN_ALWAYS
    Empty        // as CREATE_ALWAYS: an existing file loses its content
};

class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(LogFile const&) = delete;
    LogFile& operator=(LogFile const&) = delete;

    // Opens the file for appending, creating it when it is missing; an open file
    // is closed first. Returns ERROR_SUCCESS or the Win32 code: ERROR_PATH_NOT_FOUND
    // when a folder is missing, ERROR_ACCESS_DENIED for a symbolic link on the
    // way, a file that is not a plain one, has further names or another owner,
    // ERROR_BAD_PATHNAME for a path that names no place below the machine root.
    DWORD Open(std::wstring_view windowsPath, LogFileOpening opening);

    // Writes the bytes at the end of the file in one write.
    DWORD Append(void const* data, std::size_t size);

    void Close();
    bool IsOpen() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Creates the missing folders of a file's Windows path: every component but the
// last, which names the file. Existing folders are kept as they are.
DWORD CreateLogFolders(std::wstring_view windowsPath);

} // namespace platform
