// Round trips per second through the HTTPS front against what a user would
// otherwise stand up for the same echo, measured by the same client in the
// same run, in slices taken in turn so that the machine's load falls on both:
//   ours:   POSTs of N bytes to the extension path, each answered with the
//           same N bytes by an extension that echoes on the request thread;
//   anchor: Python's http.server over its ssl module (HTTP/1.1, a thread per
//           connection) answering the same POSTs with the same N bytes.
// Each is measured over one kept-alive TLS connection and with a connection
// (and a fresh handshake) per request; each ratio compares like with like.
// Usage: https_front_bench [body bytes, default 4096] [seconds per figure, default 2]

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <stdexcept>
#include <string>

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
            SSL_free(m_ssl);
            close(m_fd);
            throw std::runtime_error("handshake");
        }
    }
    // A client that is done says so (close_notify) before it hangs up, so
    // neither server takes the end of a connection for a fault.
    ~Connection()
    {
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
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

void Shell(std::string const& command)
{
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// Both servers get the same request and must answer with the same bytes' count.
void EchoOnce(Connection& connection, std::string const& request, std::size_t bodySize)
{
    connection.Send(request);
    if (connection.ReadReply() != bodySize) {
        throw std::runtime_error("short echo");
    }
}

struct Tally {
    std::size_t count = 0;
    double seconds = 0;
    double Rate() const { return static_cast<double>(count) / seconds; }
};

// A warm-up round trip, then as many as fit in the slice.
void TimeSlice(Tally& tally, double seconds, auto&& one)
{
    one();
    auto const start = Clock::now();
    std::size_t count = 0;
    double elapsed = 0;
    while ((elapsed = std::chrono::duration<double>(Clock::now() - start).count()) < seconds) {
        one();
        ++count;
    }
    tally.count += count;
    tally.seconds += elapsed;
}

void KeptAliveSlice(Tally& tally, double seconds, SSL_CTX* ctx, std::uint16_t port, std::string const& request)
{
    Connection connection(ctx, port);
    TimeSlice(tally, seconds, [&] { EchoOnce(connection, request, g_bodySize); });
}

void PerRequestSlice(Tally& tally, double seconds, SSL_CTX* ctx, std::uint16_t port, std::string const& request)
{
    TimeSlice(tally, seconds, [&] {
        Connection connection(ctx, port);
        EchoOnce(connection, request, g_bodySize);
    });
}

// The echo as a user would write it with Python's standard library alone.
// Nagle is off, as the front has it, and the reply leaves in one write:
// with the defaults each reply waits some 40 ms on a delayed acknowledgement.
constexpr char kAnchorScript[] = R"PY(
import http.server, os, platform, ssl, sys, threading

class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    wbufsize = -1

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-type", "application/octet-stream")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], "Python", platform.python_version(), "with", ssl.OPENSSL_VERSION, flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
os._exit(0)
)PY";

// The anchor in a child python3 on a port of loopback it picks itself. It
// stops when its standard input closes, so it cannot outlive the bench.
class PythonAnchor {
public:
    PythonAnchor(fs::path const& certificate, fs::path const& key)
    {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            close(input[1]);
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::string const certificateText = certificate.string();
        std::string const keyText = key.string();
        char const* argv[] = {"python3", "-c", kAnchorScript, certificateText.c_str(), keyText.c_str(), nullptr};
        int const spawned = posix_spawnp(&m_pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        m_input = input[1];
        if (spawned != 0) {
            close(output[0]);
            close(m_input);
            throw std::runtime_error("cannot start python3");
        }
        std::string line;
        char c = 0;
        pollfd p{output[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(output[0], &c, 1) == 1) {
            line += c;
        }
        close(output[0]);
        char* rest = nullptr;
        unsigned long const port = std::strtoul(line.c_str(), &rest, 10);
        if (line.find('\n') == std::string::npos || port == 0 || port > 65535) {
            kill(m_pid, SIGTERM);
            Stop();
            throw std::runtime_error("the Python anchor did not start");
        }
        m_port = static_cast<std::uint16_t>(port);
        m_version.assign(rest + 1, line.size() - static_cast<std::size_t>(rest + 1 - line.c_str()) - 1);
    }
    ~PythonAnchor() { Stop(); }
    PythonAnchor(PythonAnchor const&) = delete;
    PythonAnchor& operator=(PythonAnchor const&) = delete;

    std::uint16_t Port() const { return m_port; }
    std::string const& Version() const { return m_version; }

private:
    void Stop()
    {
        if (m_input >= 0) {
            close(m_input);
            m_input = -1;
            waitpid(m_pid, nullptr, 0);
        }
    }

    pid_t m_pid = -1;
    int m_input = -1;
    std::uint16_t m_port = 0;
    std::string m_version;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        g_bodySize = std::strtoull(argv[1], nullptr, 10);
    }
    double const seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    // Slices in turn, each server first in half of them, so a burst of load
    // from elsewhere on the machine does not fall on one side only.
    constexpr int kSlices = 4;
    double const slice = seconds / kSlices;
    signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/https-front-bench-XXXXXX";
    fs::path const dir = mkdtemp(pattern);
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench -days 2 "
          "-keyout " + (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null");
    std::string const body(g_bodySize, 'x');

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::string const post = "POST /Peltro/Peltro.dll HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;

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
        PythonAnchor anchor(dir / "cert.pem", dir / "key.pem");

        Tally keptOurs;
        Tally keptAnchor;
        Tally freshOurs;
        Tally freshAnchor;
        for (int i = 0; i < 2 * kSlices; ++i) {
            bool const oursFirst = i % 2 == 0;
            auto const run = [&](bool ours) {
                if (i < kSlices) {
                    KeptAliveSlice(ours ? keptOurs : keptAnchor, slice, ctx, ours ? front.Port() : anchor.Port(), post);
                } else {
                    PerRequestSlice(ours ? freshOurs : freshAnchor, slice, ctx, ours ? front.Port() : anchor.Port(),
                                    post);
                }
            };
            run(oursFirst);
            run(!oursFirst);
        }
        front.Stop();

        std::printf("body %zu bytes; %d slices of %.2f s for each figure, the two servers in turn\n", body.size(),
                    kSlices, slice);
        std::printf("anchor: http.server over ssl, %s\n", anchor.Version().c_str());
        std::printf("                            front      anchor  (round trips/s)\n");
        std::printf("one keep-alive connection: %10.0f  %10.0f\n", keptOurs.Rate(), keptAnchor.Rate());
        std::printf("a connection per request:  %10.0f  %10.0f\n", freshOurs.Rate(), freshAnchor.Rate());
        std::printf("ratio front / anchor, both one keep-alive connection: %.2f\n", keptOurs.Rate() / keptAnchor.Rate());
        std::printf("ratio front / anchor, both a connection per request: %.2f\n", freshOurs.Rate() / freshAnchor.Rate());
    } catch (std::exception const& e) {
        std::fprintf(stderr, "https_front_bench: %s\n", e.what());
        result = 1;
    }
    SSL_CTX_free(ctx);
    fs::remove_all(dir);
    return result;
}
