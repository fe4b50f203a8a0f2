#pragma once
// Unix domain socket addresses for the platform's own sockets (pipes, window
// messages, the service manager's control socket). An address holds about 100
// bytes of path: one that fits is used as it is; a deep machine root (a
// checkout far below /root, say) goes through the folder's descriptor, whose
// /proc path is always short.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

// Calls call(address, length) for folder/name, for bind, connect or sendto,
// and returns what it returns, with its errno; -1 when the folder cannot be
// opened.
template <typename Call>
int WithUnixAddress(std::string const& folder, std::string const& name, Call call)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string const path = folder + "/" + name;
    int folderFd = -1;
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    } else {
        folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0)
            return -1;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folderFd, name.c_str());
    }
    int const result = call(reinterpret_cast<sockaddr const*>(&address), static_cast<socklen_t>(sizeof address));
    int const error = errno;
    if (folderFd >= 0)
        ::close(folderFd);
    errno = error;
    return result;
}

} // namespace platform
