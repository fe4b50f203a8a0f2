#include "plindle/desktop_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/errors.h"

extern "C" DWORD WmsgPostNotifyMessage(DWORD, DWORD, DWORD, wchar_t const* text)
{
    if (!text)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> entry = platform::ToUtf16LeBytes(text);
    entry.insert(entry.end(), {0, 0});
    std::string const path = plindle::DesktopLogPath();
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // One write of the whole entry to a file opened for appending: entries of
    // several processes never interleave.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return ERROR_WRITE_FAULT;
    ssize_t const written = ::write(fd, entry.data(), entry.size());
    ::close(fd);
    return written == static_cast<ssize_t>(entry.size()) ? 0 : ERROR_WRITE_FAULT;
}
