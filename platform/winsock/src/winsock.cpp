// Winsock over POSIX sockets: the WSA codes come from errno, a connect in
// progress is WSAEWOULDBLOCK, and a connect that fails while select waits
// on it is reported in the exception set, as Windows does, rather than as a
// writable socket.

#include "platform/winsock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/last_error.h"

namespace winsock {
namespace {

// Turns Winsock calls into POSIX ones and leaves their failures as WSA codes in the thread's last
// error, by way of FailErrno and WsaFromErrno. Two pieces of state are shared between threads:
// this count of starts, which socket, getaddrinfo and gethostname need above zero, and the set of
// descriptors whose connect is still in progress. connect adds to that set, select removes a
// descriptor as it reports the outcome, and closesocket drops what is left.
std::atomic<int> g_starts{0};

// Sockets whose non-blocking connect has not yet been seen through select.
std::mutex g_pendingLock;
// Guarded by g_pendingLock. It holds plain descriptors, whose numbers the system uses again, so an
// entry must not outlive its socket.
std::set<int> g_pending;

int Fail(int code)
{
    WSASetLastError(code);
    return SOCKET_ERROR;
}

// errno must still be that of the failed call, so nothing that may change it can come between the
// two.
int FailErrno() { return Fail(WsaFromErrno(errno)); }

// Leaves the last error itself, so a caller only has to return its own failure value.
bool Started()
{
    if (g_starts.load() > 0)
        return true;
    WSASetLastError(WSANOTINITIALISED);
    return false;
}

} // namespace

int WsaFromErrno(int err)
{
    switch (err) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    // connect catches this value before it gets here and answers WSAEWOULDBLOCK instead.
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    // With MSG_NOSIGNAL, a send to a peer that has gone can give EPIPE; callers see the same code
    // as for a reset.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH:
    case EHOSTDOWN: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

int WsaFromAddrInfo(int result)
{
    switch (result) {
    case 0: return 0;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_MEMORY: return WSAENOBUFS;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_NODATA: return WSANO_DATA;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    // The cause is in errno here, so this must run straight after the system's getaddrinfo.
    case EAI_SYSTEM: return WsaFromErrno(errno);
    default: return WSANO_RECOVERY;
    }
}

// A null data or a refused version is only returned, not left as the last error, and does not
// count as a start.
int WSAStartup(WORD versionRequested, WSADATA* data)
{
    // The major version is in the low byte, so 3.0 is 0x0003, which is granted as 0x0202.
    unsigned const major = versionRequested & 0xFF;
    unsigned const minor = versionRequested >> 8;
    if (!data)
        return WSAEFAULT;
    if (major == 0)
        return WSAVERNOTSUPPORTED;
    // The highest version there is, 2.2, or the one asked for when lower.
    WORD granted = versionRequested;
    if (major > 2 || (major == 2 && minor > 2))
        granted = MAKEWORD(2, 2);
    std::memset(data, 0, sizeof *data);
    data->wVersion = granted;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    ++g_starts;
    return 0;
}

int WSACleanup()
{
    int current = g_starts.load();
    // A failed exchange reloads current, so the count drops only from a value above zero. With a
    // separate test and decrement, two threads could both see 1 and leave -1.
    while (current > 0 && !g_starts.compare_exchange_weak(current, current - 1)) {
    }
    if (current <= 0)
        return Fail(WSANOTINITIALISED);
    return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int code) { SetLastError(static_cast<DWORD>(code)); }

int getaddrinfo(char const* node, char const* service, addrinfo const* hints, addrinfo** result)
{
    if (!Started())
        return WSANOTINITIALISED;
    int const code = WsaFromAddrInfo(::getaddrinfo(node, service, hints, result));
    if (code != 0)
        WSASetLastError(code);
    return code;
}

void freeaddrinfo(addrinfo* info)
{
    if (info)
        ::freeaddrinfo(info);
}

SOCKET socket(int family, int type, int protocol)
{
    if (!Started())
        return INVALID_SOCKET;
    int const fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s)
{
    int const fd = Descriptor(s);
    {
        // The entry goes before the descriptor is closed: once closed, the number may be given to
        // a new socket in another thread, and a late erase would drop that socket's pending
        // connect.
        std::lock_guard<std::mutex> lock(g_pendingLock);
        g_pending.erase(fd);
    }
    if (::close(fd) != 0)
        return FailErrno();
    return 0;
}

int shutdown(SOCKET s, int how)
{
    int native = 0;
    switch (how) {
    case SD_RECEIVE: native = SHUT_RD; break;
    case SD_SEND: native = SHUT_WR; break;
    case SD_BOTH: native = SHUT_RDWR; break;
    default: return Fail(WSAEINVAL);
    }
    if (::shutdown(Descriptor(s), native) != 0)
        return FailErrno();
    return 0;
}

int ioctlsocket(SOCKET s, long command, unsigned long* argument)
{
    if (command != FIONBIO || !argument)
        return Fail(WSAEINVAL);
    int const fd = Descriptor(s);
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return FailErrno();
    // F_SETFL replaces the status flags as a whole, so the others are carried over.
    int const wanted = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) != 0)
        return FailErrno();
    return 0;
}

int connect(SOCKET s, sockaddr const* address, int length)
{
    int const fd = Descriptor(s);
    if (::connect(fd, address, static_cast<socklen_t>(length)) == 0)
        return 0;
    if (errno == EINPROGRESS) {
        std::lock_guard<std::mutex> lock(g_pendingLock);
        g_pending.insert(fd);
        return Fail(WSAEWOULDBLOCK);
    }
    return FailErrno();
}

int select(int, fd_set* readable, fd_set* writable, fd_set* exceptional, timeval const* timeout)
{
    // The highest descriptor is found by scanning the sets: with 5 and 9 set the system is given
    // 10, and with no sets it is given 0 and only waits.
    int highest = -1;
    for (fd_set* set : {readable, writable, exceptional}) {
        if (!set)
            continue;
        for (int fd = 0; fd < FD_SETSIZE; ++fd)
            if (FD_ISSET(fd, set))
                highest = std::max(highest, fd);
    }
    fd_set wantedExceptions;
    FD_ZERO(&wantedExceptions);
    // The system call overwrites exceptional with what is ready, so the descriptors asked for are
    // copied first.
    if (exceptional)
        wantedExceptions = *exceptional;
    timeval wait{};
    // The system call may write to its time-out, and the caller's is const.
    if (timeout)
        wait = *timeout;
    int ready;
    do {
        ready = ::select(highest + 1, readable, writable, exceptional, timeout ? &wait : nullptr);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return FailErrno();
    // Without a writable set, pending connects stay in g_pending for a later call.
    if (!writable || ready == 0)
        return ready;
    // A connect that has ended: a failure goes to the exception set (or
    // nowhere when the caller did not ask for exceptions).
    std::lock_guard<std::mutex> lock(g_pendingLock);
    for (int fd = 0; fd <= highest; ++fd) {
        if (!FD_ISSET(fd, writable) || !g_pending.count(fd))
            continue;
        // The outcome is reported once; from here on the socket is treated like any other.
        g_pending.erase(fd);
        int error = 0;
        socklen_t size = sizeof error;
        // A connect that succeeded, or whose error cannot be read, stays writable.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error == 0)
            continue;
        FD_CLR(fd, writable);
        // The count is of bits over all sets. Moving the bit keeps it: a refused socket asked for
        // in both sets gives 1 before and after. When exceptional was not asked for, or already
        // has the bit, clearing writable loses one bit, so the count drops by one.
        if (exceptional && FD_ISSET(fd, &wantedExceptions) && !FD_ISSET(fd, exceptional))
            FD_SET(fd, exceptional);
        else
            --ready;
    }
    return ready;
}

int send(SOCKET s, char const* buffer, int length, int flags)
{
    ssize_t const sent = ::send(Descriptor(s), buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL);
    if (sent < 0)
        return FailErrno();
    return static_cast<int>(sent);
}

int recv(SOCKET s, char* buffer, int length, int flags)
{
    ssize_t const got = ::recv(Descriptor(s), buffer, static_cast<std::size_t>(length), flags);
    if (got < 0)
        return FailErrno();
    return static_cast<int>(got);
}

int gethostname(char* name, int length)
{
    if (!Started())
        return SOCKET_ERROR;
    if (!name || length <= 0)
        return Fail(WSAEFAULT);
    if (::gethostname(name, static_cast<std::size_t>(length)) != 0)
        return Fail(errno == ENAMETOOLONG ? WSAEFAULT : WsaFromErrno(errno));
    // POSIX may cut the name without a terminator; Winsock refuses instead.
    if (std::memchr(name, 0, static_cast<std::size_t>(length)) == nullptr)
        return Fail(WSAEFAULT);
    return 0;
}

int getpeername(SOCKET s, sockaddr* address, int* length)
{
    if (!address || !length || *length < 0)
        return Fail(WSAEFAULT);
    socklen_t size = static_cast<socklen_t>(*length);
    if (::getpeername(Descriptor(s), address, &size) != 0)
        return FailErrno();
    *length = static_cast<int>(size);
    return 0;
}

char const* inet_ntop(int family, void const* address, char* text, std::size_t size)
{
    char const* result = ::inet_ntop(family, address, text, static_cast<socklen_t>(size));
    // A text buffer that is too small gives ENOSPC, which WsaFromErrno turns into WSAEINVAL.
    if (!result)
        FailErrno();
    return result;
}

} // namespace winsock
