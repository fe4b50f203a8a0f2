#include "platform/crash_dump_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host_path.h"

namespace platform {

namespace {

constexpr wchar_t kFolder[] = L"C:\\ProgramData\\Velix\\Dumps";

bool MakeParents(std::string const& path)
{
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string const parent = path.substr(0, at);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

std::string CrashDumpFolder()
{
    std::string const host = HostPathFromWindows(kFolder);
    if (host.empty() || !MakeParents(host))
        return {};
    if (::mkdir(host.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    // Not followed when it is a link: the folder must be this one.
    struct stat status{};
    if (::lstat(host.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return {};
    if ((status.st_mode & 0777) != 0700 && ::chmod(host.c_str(), 0700) != 0)
        return {};
    std::wstring const folder = kFolder;
    return std::string(folder.begin(), folder.end());
}

} // namespace platform
