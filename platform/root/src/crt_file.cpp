#include "platform/crt_file.h"

#include <cerrno>
#include <string>

#include "platform/host_path.h"

std::FILE* _wfopen(wchar_t const* path, wchar_t const* mode)
{
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    std::string const host = platform::HostPathFromWindows(path);
    std::string narrowMode;
    for (wchar_t const* m = mode; *m; ++m) {
        if (*m > 0x7F) {
            errno = EINVAL;
            return nullptr;
        }
        narrowMode += static_cast<char>(*m);
    }
    if (host.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return std::fopen(host.c_str(), narrowMode.c_str());
}
