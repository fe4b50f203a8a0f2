// Round trips per second through the HTTPS front against what a user would
// otherwise stand up for the same echo, measured by the same client in the
// same run, in slices taken in turn so that the machine's load falls on all:
//   ours:   POSTs of N bytes to the extension path, each answered with the
//           same N bytes by an extension that echoes on the request thread;
//           one I/O thread per core the bench may run on, as nginx has
//           workers;
//   anchor: nginx with its echo module (echo_read_request_body and
//           echo_request_body), one worker per core the bench may run on,
//           started on a free port of loopback with its own configuration,
//           prefix and pid file, serving the same certificate and
//           protocols;
//   second: Python's http.server over its ssl module (HTTP/1.1, a thread per
//           connection) answering the same POSTs with the same N bytes.
// Each is measured with 1 and 16 clients, each client on one kept-alive TLS
// connection, or with a connection (and a fresh handshake) per request; each
// ratio compares like with like.
// Usage: https_front_bench [body bytes, default 4096] [seconds per figure, default 2]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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
            SSL_free(m_ssl);
            close(m_fd);
            throw std::runtime_error("handshake");
        }
    }
    // A client that is done says so (close_notify) before it hangs up, so
    // no server takes the end of a connection for a fault.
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

    // Reads one reply and gives its body's size: up to the head's
    // Content-Length, through the last chunk of a chunked body (nginx's echo
    // sends its body so), or, with neither, to the end.
    std::size_t ReadReply()
    {
        m_data.clear();
        std::size_t headEnd = std::string::npos;
        std::size_t length = std::string::npos;
        bool chunked = false;
        std::size_t chunkAt = 0;
        std::size_t bodySize = 0;
        char buffer[16384];
        for (;;) {
            if (headEnd != std::string::npos) {
                if (chunked && NextChunks(chunkAt, bodySize)) {
                    return bodySize;
                }
                if (!chunked && length != std::string::npos && m_data.size() >= headEnd + length) {
                    return m_data.size() - headEnd;
                }
            }
            int const n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n <= 0) {
                if (headEnd == std::string::npos || chunked) {
                    throw std::runtime_error("reply ended early");
                }
                return m_data.size() - headEnd;
            }
            m_data.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos) {
                auto const end = m_data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    headEnd = end + 4;
                    chunkAt = headEnd;
                    std::string head = m_data.substr(0, end + 2);
                    std::transform(head.begin(), head.end(), head.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    chunked = head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
                    auto const at = head.find("\r\ncontent-length: ");
                    if (at != std::string::npos) {
                        length = std::strtoull(head.c_str() + at + 18, nullptr, 10);
                    }
                }
            }
        }
    }

private:
    // Walks the complete chunks from `at`, adding their sizes; true once the
    // last (empty) chunk and the end of the reply are in.
    bool NextChunks(std::size_t& at, std::size_t& bodySize)
    {
        for (;;) {
            auto const lineEnd = m_data.find("\r\n", at);
            if (lineEnd == std::string::npos) {
                return false;
            }
            std::size_t const size = std::strtoull(m_data.c_str() + at, nullptr, 16);
            if (size == 0) {
                return m_data.compare(lineEnd, 4, "\r\n\r\n") == 0;
            }
            if (m_data.size() < lineEnd + 2 + size + 2) {
                return false;
            }
            bodySize += size;
            at = lineEnd + 2 + size + 2;
        }
    }

    int m_fd = -1;
    SSL* m_ssl = nullptr;
    std::string m_data;
};

void Shell(std::string const& command)
{
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// Every server gets the same request and must answer with the same bytes' count.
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

enum class Mode { KeptAlive, PerRequest };

// `clients` threads, each on its own connection (kept alive) or a new one per
// request, run from a common start for the slice's length; each makes its
// connection and a warm-up round trip first.
void Slice(Tally& tally, Mode mode, int clients, double seconds, SSL_CTX* ctx, std::uint16_t port,
           std::string const& request)
{
    std::latch ready(clients + 1);
    std::latch go(1);
    Clock::time_point end;
    std::atomic<std::size_t> total{0};
    std::mutex errorMutex;
    std::string error;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            std::size_t count = 0;
            bool arrived = false;
            try {
                if (mode == Mode::KeptAlive) {
                    Connection connection(ctx, port);
                    EchoOnce(connection, request, g_bodySize);
                    ready.count_down();
                    arrived = true;
                    go.wait();
                    while (Clock::now() < end) {
                        EchoOnce(connection, request, g_bodySize);
                        ++count;
                    }
                } else {
                    {
                        Connection connection(ctx, port);
                        EchoOnce(connection, request, g_bodySize);
                    }
                    ready.count_down();
                    arrived = true;
                    go.wait();
                    while (Clock::now() < end) {
                        Connection connection(ctx, port);
                        EchoOnce(connection, request, g_bodySize);
                        ++count;
                    }
                }
            } catch (std::exception const& e) {
                std::lock_guard<std::mutex> lock(errorMutex);
                error = e.what();
            }
            if (!arrived) {
                ready.count_down();
                go.wait();
            }
            total += count;
        });
    }
    ready.arrive_and_wait();
    auto const start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go.count_down();
    for (auto& thread : threads) {
        thread.join();
    }
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    tally.count += total;
    tally.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts a child with the given arguments and standard input and output;
// throws when it cannot.
pid_t Spawn(std::vector<std::string> const& args, int input, int output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    }
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    }
    std::vector<char*> argv;
    for (auto const& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

// The echo as a user would write it with Python's standard library alone.
// Nagle is off, as the front has it, and the reply leaves in one write:
// with the defaults each reply waits some 40 ms on a delayed acknowledgement.
constexpr char kPythonScript[] = R"PY(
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
server.request_queue_size = 128
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], "Python", platform.python_version(), "with", ssl.OPENSSL_VERSION, flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
os._exit(0)
)PY";

// Python's server in a child python3 on a port of loopback it picks itself.
// It stops when its standard input closes, so it cannot outlive the bench.
class PythonServer {
public:
    PythonServer(fs::path const& certificate, fs::path const& key)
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
        try {
            m_pid = Spawn({"python3", "-c", kPythonScript, certificate.string(), key.string()}, input[0], output[1]);
        } catch (...) {
            for (int fd : {input[0], input[1], output[0], output[1]}) {
                close(fd);
            }
            throw;
        }
        close(input[0]);
        close(output[1]);
        m_input = input[1];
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
            throw std::runtime_error("Python's server did not start");
        }
        m_port = static_cast<std::uint16_t>(port);
        m_version.assign(rest + 1, line.size() - static_cast<std::size_t>(rest + 1 - line.c_str()) - 1);
    }
    ~PythonServer() { Stop(); }
    PythonServer(PythonServer const&) = delete;
    PythonServer& operator=(PythonServer const&) = delete;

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

// A port of loopback nobody listens on now: the system's pick for a socket
// bound to port 0, given back at once.
std::uint16_t FreePort()
{
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool Listens(std::uint16_t port)
{
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return up;
}

std::string Output(std::string const& command)
{
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            text += buffer;
        }
        pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// nginx in the foreground (its master a child of the bench, its workers the
// master's), with everything it writes under its own prefix in `dir`. It is
// stopped (SIGQUIT, a graceful stop) and waited for when the object goes.
class NginxServer {
public:
    NginxServer(fs::path const& dir, fs::path const& certificate, fs::path const& key, unsigned workers)
        : m_workers(workers)
    {
        fs::create_directories(dir / "logs");
        m_port = FreePort();
        std::ofstream conf(dir / "nginx.conf");
        conf << "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
             << "daemon off;\n"
             // The workers must reach the temporary paths under the prefix,
             // which is the bench's own user's alone.
             << (geteuid() == 0 ? "user root;\n" : "")
             << "worker_processes " << workers << ";\n"
             << "pid " << (dir / "nginx.pid").string() << ";\n"
             << "error_log " << (dir / "logs" / "error.log").string() << " warn;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n"
             << "  access_log off;\n"
             // Kept-alive connections last as long as the front's do.
             << "  keepalive_requests 100000000;\n"
             << "  keepalive_timeout 600s;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << m_port << " ssl;\n"
             // The protocols the front and Python's server speak: nginx
             // 1.22 leaves TLS 1.3 out unless it is named, and its
             // handshakes were TLS 1.2's where the others' were TLS 1.3's.
             << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
             << "    ssl_certificate " << certificate.string() << ";\n"
             << "    ssl_certificate_key " << key.string() << ";\n"
             << "    location = /Peltro/Peltro.dll {\n"
             // The body stays in memory, as the front keeps it.
             << "      client_max_body_size 16m;\n"
             << "      client_body_buffer_size 16m;\n"
             << "      echo_read_request_body;\n"
             << "      echo_request_body;\n"
             << "    }\n"
             << "  }\n"
             << "}\n";
        conf.close();
        m_pid = Spawn({"nginx", "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(), "-e",
                       (dir / "logs" / "error.log").string()},
                      -1, -1);
        auto const limit = Clock::now() + std::chrono::seconds(30);
        while (!Listens(m_port)) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("nginx did not start; see its log");
            }
            if (Clock::now() > limit) {
                Stop();
                throw std::runtime_error("nginx does not listen");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_version = Output("nginx -v 2>&1");
    }
    ~NginxServer() { Stop(); }
    NginxServer(NginxServer const&) = delete;
    NginxServer& operator=(NginxServer const&) = delete;

    std::uint16_t Port() const { return m_port; }
    std::string const& Version() const { return m_version; }
    unsigned Workers() const { return m_workers; }

private:
    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGQUIT);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    unsigned m_workers;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_version;
};

// The machine's load averages over 1, 5 and 15 minutes.
std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The cores this process may run on (those of a taskset), as nginx's
// "worker_processes auto" counts them on a machine of that size.
unsigned Cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return std::max(1u, std::thread::hardware_concurrency());
    }
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        g_bodySize = std::strtoull(argv[1], nullptr, 10);
    }
    double const seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    // Short slices in turn, each server first in some of them, so a burst of
    // load from elsewhere on the machine does not fall on one side only.
    constexpr int kSlices = 8;
    double const slice = seconds / kSlices;
    signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/https-front-bench-XXXXXX";
    fs::path const dir = mkdtemp(pattern);
    int result = 0;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    try {
        Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench -days 2 "
              "-keyout " + (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null");
        std::string const body(g_bodySize, 'x');
        std::string const post = "POST /Peltro/Peltro.dll HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;

        w3svc::FrontSettings settings;
        settings.certificateFile = (dir / "cert.pem").string();
        settings.keyFile = (dir / "key.pem").string();
        settings.requestThreads = 4;
        // As many I/O threads as nginx has workers: one per core.
        settings.ioThreads = Cores();
        settings.anonymousAccess = true;
        settings.connectionToken = [](std::string const&) { return HANDLE(nullptr); };
        w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&EchoProc});
        front.Start();
        NginxServer nginx(dir / "nginx", dir / "cert.pem", dir / "key.pem", Cores());
        PythonServer python(dir / "cert.pem", dir / "key.pem");

        struct Row {
            char const* name;
            Mode mode;
            int clients;
            Tally tallies[3]; // front, nginx, Python
        };
        Row rows[] = {
            {"kept alive, 1 connection", Mode::KeptAlive, 1, {}},
            {"kept alive, 16 connections", Mode::KeptAlive, 16, {}},
            {"a connection per request, 1 client", Mode::PerRequest, 1, {}},
            {"a connection per request, 16 clients", Mode::PerRequest, 16, {}},
        };
        std::uint16_t const ports[3] = {front.Port(), nginx.Port(), python.Port()};
        std::string const loadBefore = LoadAverage();
        for (auto& row : rows) {
            for (int i = 0; i < kSlices; ++i) {
                // Each server leads in turn.
                for (int k = 0; k < 3; ++k) {
                    int const server = (i + k) % 3;
                    Slice(row.tallies[server], row.mode, row.clients, slice, ctx, ports[server], post);
                }
            }
        }
        front.Stop();

        std::printf("body %zu bytes; %d slices of %.2f s for each figure, the servers in turn; %u cores\n",
                    body.size(), kSlices, slice, Cores());
        std::printf("front: %u I/O threads, %u request threads\n", settings.ioThreads, settings.requestThreads);
        std::printf("anchor: %s with its echo module, %u workers\n", nginx.Version().c_str(), nginx.Workers());
        std::printf("second: http.server over ssl, %s\n", python.Version().c_str());
        std::printf("load average before: %s; after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
        std::printf("%-40s %10s %10s %10s   %s\n", "round trips/s", "front", "nginx", "python", "front/nginx front/python");
        for (auto const& row : rows) {
            double const f = row.tallies[0].Rate();
            double const n = row.tallies[1].Rate();
            double const p = row.tallies[2].Rate();
            std::printf("%-40s %10.0f %10.0f %10.0f   %11.2f %12.2f\n", row.name, f, n, p, f / n, f / p);
        }
    } catch (std::exception const& e) {
        std::fprintf(stderr, "https_front_bench: %s\n", e.what());
        result = 1;
    }
    SSL_CTX_free(ctx);
    fs::remove_all(dir);
    return result;
}
