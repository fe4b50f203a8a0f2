#include "control_socket.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/machine_root.h"

namespace platform::scm {

namespace {

constexpr char kSocketName[] = "control.sock";

// Binds or connects by the full path when it fits into an address; a deep
// machine root (a checkout far below /root, say) goes through the folder's
// descriptor instead, whose /proc path is always short.
int WithAddress(int socket, bool bind)
{
    std::string const path = SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int folder = -1;
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    } else {
        folder = ::open(SocketFolder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            return -1;
        }
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder, kSocketName);
    }
    int const result = bind ? ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address)
                            : ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int const error = errno;
    if (folder >= 0) {
        ::close(folder);
    }
    errno = error;
    return result;
}

bool WriteAll(int socket, char const* data, std::size_t size)
{
    while (size > 0) {
        ssize_t const n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int socket, std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t const n = ::recv(socket, data, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string SocketFolder()
{
    return MachineRoot() + "/scm";
}

std::string SocketPath()
{
    return SocketFolder() + "/" + kSocketName;
}

int Listen()
{
    ::mkdir(SocketFolder().c_str(), 0700);
    int const socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return -1;
    }
    if (WithAddress(socket, true) != 0) {
        if (errno != EADDRINUSE) {
            int const error = errno;
            ::close(socket);
            errno = error;
            return -1;
        }
        // A file is there: a live daemon answers on it, a dead one's does not.
        int const probe = Connect();
        if (probe >= 0) {
            ::close(probe);
            ::close(socket);
            errno = EADDRINUSE;
            return -1;
        }
        ::unlink(SocketPath().c_str());
        if (WithAddress(socket, true) != 0) {
            int const error = errno;
            ::close(socket);
            errno = error;
            return -1;
        }
    }
    if (::listen(socket, 64) != 0) {
        int const error = errno;
        ::close(socket);
        errno = error;
        return -1;
    }
    return socket;
}

int Connect()
{
    int const socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return -1;
    }
    if (WithAddress(socket, false) != 0) {
        int const error = errno;
        ::close(socket);
        errno = error;
        return -1;
    }
    return socket;
}

bool Send(int socket, Message const& message)
{
    std::string const frame = Encode(message);
    return WriteAll(socket, frame.data(), frame.size());
}

std::optional<Message> Receive(int socket)
{
    std::uint8_t header[4];
    if (!ReadAll(socket, header, sizeof header)) {
        return std::nullopt;
    }
    std::optional<std::size_t> const length = BodyLength(header);
    if (!length) {
        return std::nullopt;
    }
    std::string body(*length, '\0');
    if (!ReadAll(socket, reinterpret_cast<std::uint8_t*>(body.data()), body.size())) {
        return std::nullopt;
    }
    return DecodeBody(reinterpret_cast<std::uint8_t const*>(body.data()), body.size());
}

std::optional<Message> Ask(Message const& request)
{
    int const socket = Connect();
    if (socket < 0) {
        return std::nullopt;
    }
    std::optional<Message> answer;
    if (Send(socket, request)) {
        answer = Receive(socket);
    }
    ::close(socket);
    return answer;
}

} // namespace platform::scm
