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
#include "platform/unix_address.h"

namespace platform::scm {

namespace {

constexpr char kSocketName[] = "control.sock";

int WithAddress(int socket, bool bind)
{
    return WithUnixAddress(SocketFolder(), kSocketName, [socket, bind](sockaddr const* a, socklen_t n) {
        return bind ? ::bind(socket, a, n) : ::connect(socket, a, n);
    });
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
