#include "gz_wide_open.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"

namespace {

gzFile Fail(int error, DWORD code)
{
    errno = error;
    SetLastError(code);
    return nullptr;
}

} // namespace

gzFile gzopen_w(wchar_t const* path, char const* mode)
{
    if (!path || !mode)
        return Fail(EINVAL, ERROR_INVALID_PARAMETER);
    std::string const host = platform::HostPathFromWindows(path);
    if (host.empty())
        return Fail(ENOENT, ERROR_PATH_NOT_FOUND);
    // A folder opens for reading here, never on Windows.
    struct stat info{};
    if (::stat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return Fail(EACCES, ERROR_ACCESS_DENIED);
    gzFile const file = ::gzopen(host.c_str(), mode);
    if (!file)
        platform::SetLastErrorFromErrno(errno);
    return file;
}
