// Winsock's contracts over POSIX sockets, on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "platform/winsock.h"

namespace {

namespace ws = winsock;

// Checks the Winsock calls against real local sockets: connects made and refused, name look-ups,
// shutdown and version negotiation. This fixture pairs a start with a cleanup around each of its
// tests, and gives them a listening or closed port and a way to wait for a connect's outcome. Raw
// POSIX calls play the peer's side. The tests outside the fixture begin without a start, and the
// last of them needs the start count to be zero, which holds as long as each earlier start was
// matched by a cleanup.
class Winsock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ws::WSADATA data;
        ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(2, 2), &data), 0);
        EXPECT_EQ(data.wVersion, ws::MAKEWORD(2, 2));
    }
    void TearDown() override { EXPECT_EQ(ws::WSACleanup(), 0); }

    // A listening loopback socket and its address; closed when listen is false.
    sockaddr_in Listener(bool listen)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The port bound was 0, so the system chose one; reading the address back gives the caller
        // the port to connect to.
        socklen_t size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        if (listen)
            ::listen(m_listener, 4);
        else {
            ::close(m_listener);
            // Nothing listens on the port now, so a connect to it is refused. The -1 keeps
            // TearDownListener from closing the same number again.
            m_listener = -1;
        }
        return address;
    }
    void TearDownListener()
    {
        if (m_listener >= 0)
            ::close(m_listener);
    }
    ~Winsock() override { TearDownListener(); }

    // Starts a non-blocking connect and waits for its outcome: 1 writable,
    // 2 in the exception set.
    int ConnectOutcome(ws::SOCKET s, sockaddr_in const& address)
    {
        unsigned long on = 1;
        EXPECT_EQ(ws::ioctlsocket(s, FIONBIO, &on), 0);
        int const started = ws::connect(s, reinterpret_cast<sockaddr const*>(&address), sizeof address);
        // A loopback connect may also succeed at once, and then there is no code to check.
        if (started != 0) {
            EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
        }
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(ws::Descriptor(s), &writable);
        FD_SET(ws::Descriptor(s), &failed);
        timeval wait{5, 0};
        // A first argument of 0 would make the POSIX call look at no descriptor; here it is
        // ignored.
        int const ready = ws::select(0, nullptr, &writable, &failed, &wait);
        EXPECT_EQ(ready, 1);
        // writable is tested first, so a refused connect left in that set gives 1 and fails the
        // test.
        return FD_ISSET(ws::Descriptor(s), &writable) ? 1 : FD_ISSET(ws::Descriptor(s), &failed) ? 2 : 0;
    }

    int m_listener = -1;
};

TEST_F(Winsock, ConnectMadeOrRefusedAsWindowsReportsIt)
{
    ws::SOCKET const good = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(good, ws::INVALID_SOCKET);
    EXPECT_EQ(ConnectOutcome(good, Listener(true)), 1);
    sockaddr_in peer{};
    int length = sizeof peer;
    ASSERT_EQ(ws::getpeername(good, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(ws::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.1");

    // The peer goes: recv reads the end, send fails without a signal.
    int const accepted = ::accept(m_listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    char buffer[16];
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ws::Descriptor(good), &readable);
    timeval wait{5, 0};
    ASSERT_EQ(ws::select(0, &readable, nullptr, nullptr, &wait), 1);
    EXPECT_EQ(ws::recv(good, buffer, sizeof buffer, 0), 0);
    int result = 0;
    // The first send can still succeed, as the peer's reset comes only in answer to it, so sending
    // goes on until one fails, 50 times at most.
    for (int i = 0; i < 50 && result >= 0; ++i)
        result = ws::send(good, "x", 1, 0);
    EXPECT_EQ(result, ws::SOCKET_ERROR);
    // EPIPE and ECONNRESET both become this code, so it does not matter which one the system
    // gives.
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
    EXPECT_EQ(ws::closesocket(good), 0);

    ws::SOCKET const refused = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(ConnectOutcome(refused, Listener(false)), 2);
    EXPECT_EQ(ws::closesocket(refused), 0);
}

TEST_F(Winsock, NamesResolveWithWsaCodes)
{
    addrinfo hints{};
    // Asking for IPv4 only is what allows the cast to sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct Case {
        char const* host;
        char const* service;
        int result;
        int port;
    } const cases[] = {
        {"127.0.0.1", "smtp", 0, 25},
        {"127.0.0.1", "587", 0, 587},
        {"localhost", "2525", 0, 2525},
        {"127.0.0.1", "no-such-service", ws::WSATYPE_NOT_FOUND, 0},
        {"no-such-host.invalid", "25", ws::WSAHOST_NOT_FOUND, 0},
    };
    for (Case const& c : cases) {
        addrinfo* list = nullptr;
        int result = ws::getaddrinfo(c.host, c.service, &hints, &list);
        // With no name server to ask, an unknown host fails for the time being instead.
        if (c.result == ws::WSAHOST_NOT_FOUND && result == ws::WSATRY_AGAIN)
            result = ws::WSAHOST_NOT_FOUND;
        EXPECT_EQ(result, c.result) << c.host << " " << c.service;
        if (result == 0) {
            ASSERT_NE(list, nullptr);
            // The address holds the port in network byte order: 587 is stored as the bytes 0x02
            // 0x4B.
            EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port), c.port);
            ws::freeaddrinfo(list);
        } else {
            EXPECT_NE(ws::WSAGetLastError(), 0);
        }
    }
    char name[255];
    EXPECT_EQ(ws::gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    // One byte has room for the terminator alone, so the name is refused rather than cut.
    EXPECT_EQ(ws::gethostname(name, 1), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
}

TEST(WinsockShutdown, EndsTheConnectionForThePeer)
{
    // shutdown does not check for a start, so this runs without WSAStartup on a pair of
    // descriptors from the system.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(ws::shutdown(static_cast<ws::SOCKET>(fds[0]), ws::SD_BOTH), 0);
    char byte = 0;
    EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0); // the peer sees the end
    // 7 is none of SD_RECEIVE, SD_SEND and SD_BOTH, so it is refused before the system is asked.
    EXPECT_EQ(ws::shutdown(static_cast<ws::SOCKET>(fds[0]), 7), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(ws::shutdown(static_cast<ws::SOCKET>(fds[0]), ws::SD_BOTH), ws::SOCKET_ERROR);
}

TEST(WinsockStartup, VersionsAndUnstartedCalls)
{
    EXPECT_EQ(ws::socket(AF_INET, SOCK_STREAM, 0), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
    EXPECT_EQ(ws::WSACleanup(), ws::SOCKET_ERROR);
    // 3.0 is above the highest version and falls to 2.2, 1.1 is kept, and 0.9 has major version 0
    // and is refused.
    struct Case {
        WORD asked;
        int result;
        WORD granted;
    } const cases[] = {
        {ws::MAKEWORD(2, 2), 0, ws::MAKEWORD(2, 2)},
        {ws::MAKEWORD(3, 0), 0, ws::MAKEWORD(2, 2)},
        {ws::MAKEWORD(1, 1), 0, ws::MAKEWORD(1, 1)},
        {ws::MAKEWORD(0, 9), ws::WSAVERNOTSUPPORTED, 0},
    };
    for (Case const& c : cases) {
        ws::WSADATA data{};
        EXPECT_EQ(ws::WSAStartup(c.asked, &data), c.result);
        // A refused version adds no start, so a cleanup after it would fail.
        if (c.result == 0) {
            EXPECT_EQ(data.wVersion, c.granted);
            EXPECT_EQ(ws::WSACleanup(), 0);
        }
    }
}

} // namespace
