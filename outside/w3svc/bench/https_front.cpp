// Round trips per second through the HTTPS front against openssl s_server
// serving a file of the same size, measured by the same client in the same run:
//   ours:   POSTs of N bytes to the extension path over one keep-alive TLS
//           connection, each answered with the same N bytes by an extension
//           that echoes on the request thread;
//   anchor: "openssl s_server -WWW" answering GET for a file of N bytes. It
//           serves one request per connection, so the client connects (with
//           a fresh handshake) for each one; the front is measured that way
//           too, for a like-for-like second ratio.
// Usage: https_front_bench [body bytes, default 4096] [seconds per figure, default 2]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "w3svc/https_front.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t g_bodySize = 4096;

DWORD EchoProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    std::string body(reinterpret_cast<char const*>(ecb->lpbData), ecb->cbAvailable);
    while (body.size() < ecb->cbTotalBytes) {
        char chunk[16384];
        DWORD size = sizeof chunk;
        if (!ecb->ReadClient(ecb->ConnID, chunk, &size) || size == 0) {
            return HSE_STATUS_ERROR;
        }
        body.append(chunk, size);
    }
    std::string const header =
        "Content-Length: " + std::to_string(body.size()) + "\r\nContent-type: application/octet-stream\r\n\r\n";
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = "200 OK";
    info.cchStatus = 6;
    info.pszHeader = header.c_str();
    info.cchHeader = static_cast<DWORD>(header.size());
    info.fKeepConn = TRUE;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
    DWORD size = static_cast<DWORD>(body.size());
    ecb->WriteClient(ecb->ConnID, body.data(), &size, HSE_IO_SYNC);
    return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

// One TLS connection of the client; throws when anything fails.
class Connection {
public:
    Connection(SSL_CTX* ctx, std::uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            throw std::runtime_error("connect");
        }
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_ssl = SSL_new(ctx);
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1) {
            throw std::runtime_error("handshake");
        }
    }
    ~Connection()
    {
        if (m_ssl != nullptr) {
            SSL_free(m_ssl);
        }
        close(m_fd);
    }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    void Send(std::string const& data)
    {
        if (SSL_write(m_ssl, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) {
            throw std::runtime_error("write");
        }
    }

    // Reads until the header's Content-Length is met, or, without one, to the end.
    std::size_t ReadReply()
    {
        std::string data;
        std::size_t headEnd = std::string::npos;
        std::size_t length = std::string::npos;
        char buffer[16384];
        for (;;) {
            if (headEnd != std::string::npos && length != std::string::npos && data.size() >= headEnd + length) {
                return data.size() - headEnd;
            }
            int const n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n <= 0) {
                if (headEnd == std::string::npos) {
                    throw std::runtime_error("reply ended early");
                }
                return data.size() - headEnd;
            }
            data.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos) {
                auto const end = data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    headEnd = end + 4;
                    auto const at = data.find("Content-Length: ");
                    if (at != std::string::npos && at < end) {
                        length = std::strtoull(data.c_str() + at + 16, nullptr, 10);
                    }
                }
            }
        }
    }

private:
    int m_fd = -1;
    SSL* m_ssl = nullptr;
};

double RoundTrips(double seconds, auto&& one)
{
    one(); // warm up
    auto const start = Clock::now();
    std::size_t count = 0;
    double elapsed = 0;
    while ((elapsed = std::chrono::duration<double>(Clock::now() - start).count()) < seconds) {
        one();
        ++count;
    }
    return static_cast<double>(count) / elapsed;
}

void Shell(std::string const& command)
{
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// openssl s_server in the folder; returns its pid once it accepts.
pid_t StartAnchor(fs::path const& dir, std::uint16_t port)
{
    std::string const script = "cd " + dir.string() + " && exec openssl s_server -quiet -WWW -accept " +
                               std::to_string(port) + " -cert cert.pem -key key.pem";
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char const* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    int const spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        throw std::runtime_error("spawn");
    }
    // Ready once it says so, or once a connection goes through.
    for (int attempt = 0; attempt < 100; ++attempt) {
        pollfd p{fds[0], POLLIN, 0};
        poll(&p, 1, 50);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool const up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (up) {
            close(fds[0]);
            return pid;
        }
    }
    close(fds[0]);
    kill(pid, SIGTERM);
    throw std::runtime_error("openssl s_server did not start");
}

std::uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        g_bodySize = std::strtoull(argv[1], nullptr, 10);
    }
    double const seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/https-front-bench-XXXXXX";
    fs::path const dir = mkdtemp(pattern);
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench -days 2 "
          "-keyout " + (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null");
    std::string const body(g_bodySize, 'x');
    {
        std::ofstream(dir / "file", std::ios::binary) << body;
    }

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::string const post = "POST /Peltro/Peltro.dll HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string const get = "GET /file HTTP/1.0\r\n\r\n";

    int result = 0;
    try {
        w3svc::FrontSettings settings;
        settings.certificateFile = (dir / "cert.pem").string();
        settings.keyFile = (dir / "key.pem").string();
        settings.requestThreads = 4;
        settings.anonymousAccess = true;
        settings.connectionToken = [](std::string const&) { return HANDLE(nullptr); };
        w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&EchoProc});
        front.Start();
        std::uint16_t const ourPort = front.Port();

        double kept = 0;
        {
            Connection connection(ctx, ourPort);
            kept = RoundTrips(seconds, [&] {
                connection.Send(post);
                if (connection.ReadReply() != body.size()) {
                    throw std::runtime_error("short echo");
                }
            });
        }
        double const fresh = RoundTrips(seconds, [&] {
            Connection connection(ctx, ourPort);
            connection.Send(post);
            if (connection.ReadReply() != body.size()) {
                throw std::runtime_error("short echo");
            }
        });
        front.Stop();

        std::uint16_t const anchorPort = FreePort();
        pid_t const anchor = StartAnchor(dir, anchorPort);
        double anchorRate = 0;
        try {
            anchorRate = RoundTrips(seconds, [&] {
                Connection connection(ctx, anchorPort);
                connection.Send(get);
                // The file with s_server's short status and type lines in front.
                if (connection.ReadReply() < body.size()) {
                    throw std::runtime_error("short file");
                }
            });
        } catch (...) {
            kill(anchor, SIGTERM);
            waitpid(anchor, nullptr, 0);
            throw;
        }
        kill(anchor, SIGTERM);
        waitpid(anchor, nullptr, 0);

        std::printf("body %zu bytes\n", body.size());
        std::printf("front, one keep-alive connection:  %10.0f round trips/s\n", kept);
        std::printf("front, a connection per request:   %10.0f round trips/s\n", fresh);
        std::printf("openssl s_server -WWW (one each):  %10.0f round trips/s\n", anchorRate);
        std::printf("ratio keep-alive front / s_server: %.2f\n", kept / anchorRate);
        std::printf("ratio front / s_server, both a connection per request: %.2f\n", fresh / anchorRate);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "https_front_bench: %s\n", e.what());
        result = 1;
    }
    SSL_CTX_free(ctx);
    fs::remove_all(dir);
    return result;
}
