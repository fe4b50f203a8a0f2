#pragma once
// Windows Sockets as the mail client uses it, over POSIX sockets. The calls
// keep Winsock's contracts: a failure returns SOCKET_ERROR (or a non-zero
// code from getaddrinfo) and leaves the WSA code in the thread's last error
// (WSAGetLastError is GetLastError, as on Windows); a non-blocking connect in
// progress fails with WSAEWOULDBLOCK; send never raises SIGPIPE; select waits
// on its sets whatever its first argument says.
//
// The POSIX names (connect, send, select ...) are taken by the C library, so
// the stand-ins live in the namespace winsock and are called by that name.

#include <cstddef>
#include <cstdint>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "platform/types.h"

namespace winsock {

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

constexpr WORD MAKEWORD(unsigned low, unsigned high)
{
    return static_cast<WORD>((low & 0xFF) | ((high & 0xFF) << 8));
}

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

// Versions 1.0 to 2.2 are granted (the highest asked for, at most 2.2);
// below 1.0 fails with WSAVERNOTSUPPORTED. Each successful start is matched
// by one WSACleanup.
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

// The WSA code of a POSIX errno value, and of a getaddrinfo result.
int WsaFromErrno(int err);
int WsaFromAddrInfo(int result);

// getaddrinfo returns 0 or the WSA code (also left as the last error).
int getaddrinfo(char const* node, char const* service, addrinfo const* hints, addrinfo** result);
void freeaddrinfo(addrinfo* info);

SOCKET socket(int family, int type, int protocol);
int closesocket(SOCKET s);
// FIONBIO (the system's macro, as in Windows code) with a non-zero argument
// makes the socket non-blocking.
int ioctlsocket(SOCKET s, long command, unsigned long* argument);
int connect(SOCKET s, sockaddr const* address, int length);
// The number of sockets ready, 0 on a time-out; a null time-out waits without end.
int select(int ignored, fd_set* readable, fd_set* writable, fd_set* exceptional, timeval const* timeout);
int send(SOCKET s, char const* buffer, int length, int flags);
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;
// Ends receiving, sending or both; a call blocked on the socket in another
// thread returns, and the descriptor stays open until closesocket.
int shutdown(SOCKET s, int how);
int recv(SOCKET s, char* buffer, int length, int flags);
int gethostname(char* name, int length);
int getpeername(SOCKET s, sockaddr* address, int* length);
char const* inet_ntop(int family, void const* address, char* text, std::size_t size);

// A socket's descriptor for FD_SET and the like.
inline int Descriptor(SOCKET s) { return static_cast<int>(s); }

} // namespace winsock
