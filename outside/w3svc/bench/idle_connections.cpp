// What an idle kept-alive connection costs the front: the heap the front's
// process holds with N connections open, each after one POST of 4 KiB and
// its echo, less what it held before they opened, divided by N. The clients
// run in a child process of their own, so none of their memory is counted.
// Run it with GLIBC_TUNABLES=glibc.malloc.tcache_count=0 for a count of live
// blocks alone (the bench says when the thread caches are on).
// Usage: https_front_idle_bench [connections, default 2000]

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "w3svc/https_front.h"

// One executable plays both sides: main() runs the front in this process and starts the same
// binary again with --clients for the other end. ClientProcess ties the two together with pipes: a
// "ready" line says the connections stand, and closing the child's standard input ends them.
// Quiet() reads the heap once before and once while they are open, so the order of warm-up, first
// reading, clients, second reading and front.Stop() matters.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBodyBytes = 4096;

DWORD EchoProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    // The block carries the first cbAvailable bytes of the body; the loop fetches whatever is left
    // of cbTotalBytes through ReadClient.
    std::string body(reinterpret_cast<char const*>(ecb->lpbData), ecb->cbAvailable);
    while (body.size() < ecb->cbTotalBytes) {
        char chunk[16384];
        DWORD size = sizeof chunk;
        if (!ecb->ReadClient(ecb->ConnID, chunk, &size) || size == 0) {
            return HSE_STATUS_ERROR;
        }
        body.append(chunk, size);
    }
    std::string const header = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = "200 OK";
    info.cchStatus = 6;
    info.pszHeader = header.c_str();
    info.cchHeader = static_cast<DWORD>(header.size());
    // The connection stays open for the measurement only if the extension asks for it, here and
    // again in the status it returns.
    info.fKeepConn = TRUE;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
    DWORD size = static_cast<DWORD>(body.size());
    ecb->WriteClient(ecb->ConnID, body.data(), &size, HSE_IO_SYNC);
    return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

std::size_t HeapInUse()
{
    // The function mallinfo2 has the same name as its type, so the keyword struct is needed here.
    // uordblks leaves out blocks that malloc mapped on their own; hblkhd adds those.
    struct mallinfo2 const info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

bool ThreadCachesOn()
{
    // A freed block kept in a thread cache still counts as in use, so an unchanged figure after
    // free() means the caches are on. 200 bytes is too big for glibc's default fast bins, which
    // would blur the test in the same way. The volatile pointer keeps the compiler from dropping
    // the malloc and free pair.
    void* volatile block = std::malloc(200);
    std::size_t const held = HeapInUse();
    std::free(block);
    return HeapInUse() >= held;
}

// The child: opens the connections, makes one echo on each, says "ready" and
// holds them until its standard input closes.
int Clients(std::uint16_t port, std::size_t count)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The bench's certificate is self-signed, so verification would fail the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::string const body(kBodyBytes, 'x');
    std::string const post = "POST /Peltro/Peltro.dll HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::pair<int, SSL*>> open;
    for (std::size_t i = 0; i < count; ++i) {
        int const fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1 || SSL_write(ssl, post.data(), static_cast<int>(post.size())) <= 0) {
            std::fprintf(stderr, "handshake or write failed\n");
            return 1;
        }
        std::string reply;
        char buffer[16384];
        // The reply is complete when 4096 bytes follow the blank line. With the blank line at
        // offset 100, that takes 100 + 4 + 4096 = 4200 bytes. The body is all 'x', so the first
        // blank line found is the end of the head.
        while (reply.size() < kBodyBytes || reply.find("\r\n\r\n") == std::string::npos ||
               reply.size() - reply.find("\r\n\r\n") - 4 < kBodyBytes) {
            int const n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                std::fprintf(stderr, "reply ended early\n");
                return 1;
            }
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        open.emplace_back(fd, ssl);
    }
    std::printf("ready\n");
    // Standard output is a pipe here and so fully buffered; without the flush the parent would go
    // on waiting for the line.
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (auto& [fd, ssl] : open) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        // SSL_set_fd leaves the socket to the caller, so SSL_free does not close it.
        close(fd);
    }
    SSL_CTX_free(ctx);
    return 0;
}

// Runs the clients in a child; returns once they hold their connections.
class ClientProcess {
public:
    ClientProcess(std::uint16_t port, std::size_t count)
    {
        int input[2];
        int output[2];
        // With O_CLOEXEC the child gets only the two ends duplicated onto 0 and 1. If it inherited
        // the write end of its own input, it would never see that input close.
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::string const self = fs::read_symlink("/proc/self/exe").string();
        std::string const portText = std::to_string(port);
        std::string const countText = std::to_string(count);
        char const* argv[] = {self.c_str(), "--clients", portText.c_str(), countText.c_str(), nullptr};
        int const spawned = posix_spawn(&m_pid, self.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        // The parent gives up its copy of the write end, so a child that dies early shows as end
        // of file in the loop below.
        close(output[1]);
        m_input = input[1];
        if (spawned != 0) {
            close(output[0]);
            throw std::runtime_error("cannot start the clients");
        }
        std::string line;
        char c = 0;
        pollfd p{output[0], POLLIN, 0};
        // Reads byte by byte up to the newline, waiting at most five minutes for each byte; a
        // timeout or end of file leaves a line that fails the check below.
        while (line.find('\n') == std::string::npos && poll(&p, 1, 300000) == 1 && read(output[0], &c, 1) == 1) {
            line += c;
        }
        close(output[0]);
        if (line != "ready\n") {
            // The destructor does not run for a constructor that throws, so the child is ended and
            // reaped here.
            Stop();
            throw std::runtime_error("the clients did not open their connections");
        }
    }
    ~ClientProcess() { Stop(); }
    ClientProcess(ClientProcess const&) = delete;
    ClientProcess& operator=(ClientProcess const&) = delete;

    void Stop()
    {
        if (m_input >= 0) {
            // Closing comes before waiting: the child leaves its read loop only at end of file,
            // and waitpid first would block forever. Setting -1 makes a second call do nothing.
            close(m_input);
            m_input = -1;
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

// The heap once the front holds the given number of connections and has no
// request left, for a minute at most.
std::size_t Quiet(w3svc::CHttpsFront& front, std::size_t connections)
{
    // Running out of time is not reported here, so a caller that depends on the number checks
    // Connections() itself.
    for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         front.Connections() != connections && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    front.WaitForRequests(std::chrono::seconds(60));
    // The last request's block and buffers go just after its answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return HeapInUse();
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--clients") {
        return Clients(static_cast<std::uint16_t>(std::atoi(argv[2])), std::strtoull(argv[3], nullptr, 10));
    }
    std::size_t const count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    char pattern[] = "/tmp/https-front-idle-XXXXXX";
    fs::path const dir = mkdtemp(pattern);
    int result = 0;
    try {
        if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench "
                         "-days 2 -keyout " + (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() +
                         " 2>/dev/null")
                            .c_str()) != 0) {
            throw std::runtime_error("cannot make a certificate");
        }
        w3svc::FrontSettings settings;
        settings.certificateFile = (dir / "cert.pem").string();
        settings.keyFile = (dir / "key.pem").string();
        settings.requestThreads = 4;
        // The clients send no Authorization header, so they must be served as anonymous.
        settings.anonymousAccess = true;
        // No request block is held: only what stays per connection is counted.
        settings.blockQuarantine = std::chrono::milliseconds(0);
        // EchoProc never asks for an impersonation token, so a null one is enough.
        settings.connectionToken = [](std::string const&) { return HANDLE(nullptr); };
        w3svc::CHttpsFront front(settings, w3svc::ExtensionEntry{&EchoProc});
        front.Start();
        {
            // A warm-up: the threads' first allocations are not the connections'.
            ClientProcess warm(front.Port(), 50);
        }
        // The warm-up's child has been reaped by now; waiting for zero connections keeps what the
        // front still holds for them out of the baseline.
        std::size_t const before = Quiet(front, 0);
        std::size_t after = 0;
        {
            ClientProcess clients(front.Port(), count);
            after = Quiet(front, count);
            // The result is divided by count, so a front holding fewer connections would give too
            // low a figure.
            if (front.Connections() != count) {
                throw std::runtime_error("the front holds " + std::to_string(front.Connections()) + " connections");
            }
        }
        // ThreadCachesOn() below compares two heap readings, which the front's running threads
        // could disturb.
        front.Stop();
        std::printf("%zu idle kept-alive connections, each after one echo of %zu bytes%s\n", count, kBodyBytes,
                    ThreadCachesOn() ? " (glibc's thread caches on: a few bytes each too many)" : "");
        std::printf("heap of the front: %zu bytes before, %zu with them open\n", before, after);
        // Subtracted as doubles, since an unsigned difference would wrap if the heap had shrunk.
        // 5,000,000 before and 45,000,000 after with 2000 connections give 20000 bytes.
        std::printf("per idle connection: %.0f bytes\n",
                    (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(count));
        std::printf("load average: %s\n", LoadAverage().c_str());
    } catch (std::exception const& e) {
        std::fprintf(stderr, "https_front_idle_bench: %s\n", e.what());
        result = 1;
    }
    // Reached after a failure too, since the exceptions end in the handler above.
    fs::remove_all(dir);
    return result;
}
