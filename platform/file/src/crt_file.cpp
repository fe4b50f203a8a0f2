/*
 * Opens C streams by Windows name and moves within them by 64-bit offsets. _wfopen turns the name
 * into a host path, turns folders away, then leaves the open to fopen; its failures leave both
 * errno and the Win32 last error set. The two position calls report through errno alone.
 */
#include "platform/crt_file.h"

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "host_names.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

// errno is set last, so nothing SetLastError does can change it.
std::FILE* Fail(int error, DWORD code)
{
    SetLastError(code);
    errno = error;
    return nullptr;
}

bool FolderExists(std::string const& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

std::FILE* _wfopen(wchar_t const* path, wchar_t const* mode)
{
    if (!path || !mode)
        return Fail(EINVAL, ERROR_INVALID_PARAMETER);
    std::string narrowMode;
    for (wchar_t const* m = mode; *m; ++m) {
        // Only ASCII is narrowed; a wider character cut to a char could otherwise turn into a
        // valid mode letter.
        if (*m > 0x7F)
            return Fail(EINVAL, ERROR_INVALID_PARAMETER);
        narrowMode += static_cast<char>(*m);
    }
    // As the file calls name files: a share's file too, while its network is up.
    std::string host;
    if (!platform::file::HostPathOf(path, host)) {
        DWORD const code = GetLastError();
        return Fail(ENOENT, code == ERROR_INVALID_NAME ? ERROR_PATH_NOT_FOUND : code);
    }
    // A folder opens for reading here, never on Windows.
    if (FolderExists(host))
        return Fail(EACCES, ERROR_ACCESS_DENIED);
    std::FILE* const file = std::fopen(host.c_str(), narrowMode.c_str());
    if (!file) {
        // Saved at once, because the stat in FolderExists may overwrite errno.
        int const error = errno;
        std::size_t const slash = host.find_last_of('/');
        // ENOENT covers two Win32 cases: for /a/b/c.txt, a missing /a/b gives
        // ERROR_PATH_NOT_FOUND, while a missing file alone gets the usual translation. A name
        // directly below the root has no folder to test.
        bool const folderMissing =
            error == ENOENT && slash != std::string::npos && slash > 0 && !FolderExists(host.substr(0, slash));
        return Fail(error == EISDIR ? EACCES : error,
                    folderMissing ? ERROR_PATH_NOT_FOUND
                                  : (error == EISDIR ? ERROR_ACCESS_DENIED : platform::Win32FromErrno(error)));
    }
    return file;
}

int _fseeki64(std::FILE* stream, std::int64_t offset, int origin)
{
    static_assert(sizeof(off_t) == sizeof(std::int64_t));
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    return ::fseeko(stream, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

std::int64_t _ftelli64(std::FILE* stream)
{
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<std::int64_t>(::ftello(stream));
}
