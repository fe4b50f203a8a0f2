/*
 * Exercises the named pipe calls from both ends: creating, opening, connecting, message reads and
 * writes, peeking, disconnecting, access checks and the error each wrong step gives. Small helpers
 * wrap creating, opening, sending and receiving, so that a test reads as a script of who does what
 * in which order. That order matters, because the expected error follows from the state the
 * earlier calls left the instance in. The tests that create a pipe first set up a machine root,
 * then run client and server in one thread, in several threads or in two processes.
 */
#include "platform/named_pipe.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_token.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/scoped_machine_root.h"
#include "platform/security_descriptor.h"
#include "platform/account_store.h"

// POSIX leaves it to the program to declare this; the cross-process test copies the list for its
// child.
extern char** environ;

namespace {

// Message type and message read mode go together here: a read ends at a message border, which the
// checks on pieces and on "next" rely on.
constexpr DWORD kMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

// Failure gives INVALID_HANDLE_VALUE, not null. The caller closes the handle.
HANDLE MakePipe(wchar_t const* name, DWORD instances = 4, SECURITY_ATTRIBUTES* attributes = nullptr)
{
    return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, kMode, instances, 2048, 2048, 100, attributes);
}

HANDLE OpenPipe(wchar_t const* name)
{
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The tested call stands as the argument itself, so that nothing runs between its failure and the
// reading of the last error. Success yields ERROR_SUCCESS without consulting a value left over
// from an earlier call.
DWORD ErrorOf(BOOL ok) { return ok ? ERROR_SUCCESS : GetLastError(); }
DWORD ErrorOf(HANDLE handle) { return handle != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError(); }

// A short write counts as a failure too, since a message has to arrive as one.
bool Send(HANDLE pipe, std::string const& text)
{
    DWORD written = 0;
    return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// A failed read comes back as text such as "<error 109>", so a comparison with the expected
// message fails and shows the code. A message longer than size also ends up here, as
// ERROR_MORE_DATA.
std::string Receive(HANDLE pipe, DWORD size = 4096)
{
    std::string text(size, '\0');
    DWORD got = 0;
    if (!ReadFile(pipe, text.data(), size, &got, nullptr))
        return "<error " + std::to_string(GetLastError()) + ">";
    text.resize(got);
    return text;
}

// Acts as an ordinary account (no Administrators, no SYSTEM) while it lives.
class OrdinaryCaller {
public:
    // Impersonation belongs to the calling thread, so the object has to be destroyed on the thread
    // that made it. The token handle can be closed at once, because the impersonation outlasts it.
    OrdinaryCaller()
    {
        std::vector<BYTE> user = platform::SidFromString(L"S-1-5-21-1-2-3-1107");
        HANDLE const token = platform::CreateAccountToken(user.data());
        EXPECT_NE(token, nullptr);
        EXPECT_TRUE(ImpersonateLoggedOnUser(token));
        CloseHandle(token);
    }
    ~OrdinaryCaller() { RevertToSelf(); }
    OrdinaryCaller(OrdinaryCaller const&) = delete;
    OrdinaryCaller& operator=(OrdinaryCaller const&) = delete;
};

// The kernel could not find room for a packet a few times (a busy machine):
// the write waits and goes whole.
std::atomic<int> g_refusals{0};
// fetch_sub returns the count before the subtraction: with 5 set, the calls that see 5, 4, 3, 2
// and 1 are refused, and the one that sees 0 reaches the real send. The counter keeps falling
// below zero after that.
ssize_t SendRefusedAtFirst(int fd, void const* data, std::size_t size, int flags)
{
    if (g_refusals.fetch_sub(1) > 0) {
        errno = ENOBUFS;
        return -1;
    }
    return ::send(fd, data, size, flags);
}

TEST(NamedPipe, AWriteTheKernelHasNoRoomForYetWaitsAndGoesWhole)
{
    platform::ScopedMachineRoot const root;
    wchar_t const* const name = L"\\\\.\\pipe\\velix busy";
    HANDLE const server = MakePipe(name, 1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE const client = OpenPipe(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    // The client opened the pipe before this call, so FALSE with ERROR_PIPE_CONNECTED is the
    // connected state, not a failure.
    ASSERT_FALSE(ConnectNamedPipe(server, nullptr));
    ASSERT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    g_refusals = 5;
    platform::pipe::SetSendForTests(&SendRefusedAtFirst);
    bool const sent = Send(server, "whole");
    // Taken out before any check, so that a failing test does not leave the refusing function in
    // place for the next one.
    platform::pipe::SetSendForTests(nullptr);
    EXPECT_TRUE(sent) << GetLastError();
    // Zero or less shows that all five refusals were really met, and that the write did not pass
    // by some other way.
    EXPECT_LE(g_refusals.load(), 0);
    // Without a message in the pipe this read would block.
    if (sent) {
        EXPECT_EQ(Receive(client), "whole");
    }
    CloseHandle(client);
    CloseHandle(server);
}

TEST(NamedPipe, CallsAndTheirErrors)
{
    platform::ScopedMachineRoot const root;
    wchar_t const* const name = L"\\\\.\\pipe\\Velix Test";
    // Each call runs at the moment its row is pushed, so the rows are a script and cannot be
    // reordered. Comparing them only at the end lets one mismatch show beside the others.
    struct Case {
        char const* what;
        DWORD got;
        DWORD expected;
    };
    std::vector<Case> cases;
    cases.push_back({"no server", ErrorOf(OpenPipe(name)), ERROR_FILE_NOT_FOUND});
    cases.push_back({"not a pipe name", ErrorOf(MakePipe(L"\\\\.\\pip\\x")), ERROR_INVALID_NAME});
    cases.push_back({"empty pipe name", ErrorOf(MakePipe(L"\\\\.\\pipe\\")), ERROR_INVALID_NAME});
    cases.push_back({"byte mode", ErrorOf(CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0,
                                                           nullptr)),
                     ERROR_INVALID_PARAMETER});
    cases.push_back({"no instances", ErrorOf(MakePipe(name, 0)), ERROR_INVALID_PARAMETER});

    // The limit of one instance is what makes the later opens and creations report a busy pipe.
    HANDLE const server = MakePipe(name, 1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    cases.push_back({"beyond the instances", ErrorOf(MakePipe(name, 1)), ERROR_PIPE_BUSY});
    // Allows two instances, yet is refused, because the flag demands that no instance of the name
    // exists.
    cases.push_back({"first instance asked for", ErrorOf(CreateNamedPipeW(name,
                                                                          PIPE_ACCESS_DUPLEX |
                                                                              FILE_FLAG_FIRST_PIPE_INSTANCE,
                                                                          kMode, 2, 0, 0, 0, nullptr)),
                     ERROR_ACCESS_DENIED});
    cases.push_back({"read while listening", ErrorOf(ReadFile(server, nullptr, 0, nullptr, nullptr)),
                     ERROR_PIPE_LISTENING});

    // The name in another letter case is the same pipe.
    HANDLE const client = OpenPipe(L"\\\\.\\PIPE\\velix test");
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    cases.push_back({"client came first", ErrorOf(ConnectNamedPipe(server, nullptr)), ERROR_PIPE_CONNECTED});
    cases.push_back({"instance taken", ErrorOf(OpenPipe(name)), ERROR_PIPE_BUSY});
    ULONG pid = 0;
    cases.push_back({"client process", ErrorOf(GetNamedPipeClientProcessId(server, &pid)), ERROR_SUCCESS});
    // Both ends live in this process, so the client's id is our own.
    EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));
    EXPECT_EQ(GetFileType(server), FILE_TYPE_PIPE);
    EXPECT_EQ(GetFileType(client), FILE_TYPE_PIPE);
    cases.push_back({"flush", ErrorOf(FlushFileBuffers(server)), ERROR_SUCCESS});

    // Whole messages; a longer one than the buffer comes in pieces.
    ASSERT_TRUE(Send(client, "0123456789"));
    ASSERT_TRUE(Send(client, "next"));
    DWORD available = 0;
    DWORD left = 0;
    char peeked[4] = {};
    DWORD peekedCount = 0;
    // Peeking removes nothing: the read below starts at "0123" again. Of the ten bytes four are
    // copied and six are left; the available count is 10 although "next" is queued as well.
    EXPECT_TRUE(PeekNamedPipe(server, peeked, sizeof peeked, &peekedCount, &available, &left));
    EXPECT_EQ(available, 10u);
    EXPECT_EQ(left, 6u);
    EXPECT_EQ(std::string(peeked, peekedCount), "0123");
    char part[4];
    DWORD got = 0;
    // Ten bytes through a buffer of four: "0123" and "4567" come with ERROR_MORE_DATA, then "89"
    // ends the message with success. "next" is not joined to it.
    cases.push_back({"longer than the buffer", ErrorOf(ReadFile(server, part, sizeof part, &got, nullptr)),
                     ERROR_MORE_DATA});
    EXPECT_EQ(std::string(part, got), "0123");
    cases.push_back({"the next piece", ErrorOf(ReadFile(server, part, sizeof part, &got, nullptr)),
                     ERROR_MORE_DATA});
    EXPECT_EQ(std::string(part, got), "4567");
    EXPECT_EQ(Receive(server), "89");
    EXPECT_EQ(Receive(server), "next");
    // A message larger than the socket's usual buffer goes whole.
    std::string const large(300 * 1024, 'x');
    // Read on another thread, because a write this large may not finish until the other end takes
    // data. The 400 KiB buffer exceeds the 300 KiB message, so one read gets it all.
    std::thread reader([&] { EXPECT_EQ(Receive(client, 400 * 1024).size(), large.size()); });
    bool const sent = Send(server, large);
    EXPECT_TRUE(sent) << GetLastError();
    if (!sent)
        Send(server, "x"); // the reader ends rather than wait for ever
    reader.join();

    CloseHandle(client);
    cases.push_back({"read after the client left", ErrorOf(ReadFile(server, part, sizeof part, &got, nullptr)),
                     ERROR_BROKEN_PIPE});
    cases.push_back({"write after the client left", ErrorOf(WriteFile(server, "x", 1, &got, nullptr)),
                     ERROR_NO_DATA});
    cases.push_back({"disconnect", ErrorOf(DisconnectNamedPipe(server)), ERROR_SUCCESS});
    cases.push_back({"read when disconnected", ErrorOf(ReadFile(server, part, sizeof part, &got, nullptr)),
                     ERROR_PIPE_NOT_CONNECTED});
    // The disconnected instance still exists, hence busy and not ERROR_FILE_NOT_FOUND.
    cases.push_back({"disconnected instance takes no client", ErrorOf(OpenPipe(name)), ERROR_PIPE_BUSY});

    // Listening again: the client's writes and the server's leaving.
    std::thread connector([&] { EXPECT_TRUE(ConnectNamedPipe(server, nullptr)) << GetLastError(); });
    HANDLE again = INVALID_HANDLE_VALUE;
    for (auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         again == INVALID_HANDLE_VALUE && std::chrono::steady_clock::now() < until;) {
        // The connector thread may not be listening yet, so the open is retried for up to a
        // minute.
        again = OpenPipe(name);
        if (again == INVALID_HANDLE_VALUE)
            std::this_thread::yield();
    }
    // Joined ahead of the assertion, as leaving the test with a joinable thread would terminate
    // the program.
    connector.join();
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(server);
    cases.push_back({"client reads after the server left", ErrorOf(ReadFile(again, part, sizeof part, &got, nullptr)),
                     ERROR_BROKEN_PIPE});
    cases.push_back({"client writes after the server left", ErrorOf(WriteFile(again, "x", 1, &got, nullptr)),
                     ERROR_NO_DATA});
    CloseHandle(again);
    // Closing the last instance removes the name, which brings back the error of the first row.
    cases.push_back({"no instance any more", ErrorOf(OpenPipe(name)), ERROR_FILE_NOT_FOUND});

    for (Case const& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(NamedPipe, TheFirstInstancesDescriptorGuardsClientsAndFurtherInstances)
{
    platform::ScopedMachineRoot const root;
    wchar_t const* const name = L"\\\\.\\pipe\\Guarded";
    // The world reads and writes but makes no instance of its own.
    std::vector<BYTE> descriptor =
        platform::SecurityDescriptorFromSddl(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019B;;;WD)");
    // Holds a bare pointer into the vector, which therefore has to outlive the creating call.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.data(), FALSE};
    HANDLE const server = MakePipe(name, 4, &attributes);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    {
        OrdinaryCaller const caller;
        HANDLE const client = OpenPipe(name);
        EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        if (client != INVALID_HANDLE_VALUE)
            CloseHandle(client);
        // This call passes no descriptor of its own; the one given with the first instance
        // decides.
        EXPECT_EQ(ErrorOf(MakePipe(name)), ERROR_ACCESS_DENIED);
    }
    // The impersonation ended with the block above, so this runs under the test's own identity
    // again.
    HANDLE const second = MakePipe(name);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << "administrators may: " << GetLastError();
    CloseHandle(second);
    // With no instance left, the same name can be created afresh under another descriptor.
    CloseHandle(server);

    // The entry for everyone (WD) is gone, so the open that succeeded above is now refused.
    std::vector<BYTE> closed = platform::SecurityDescriptorFromSddl(L"D:(A;;GA;;;SY)(A;;GA;;;BA)");
    SECURITY_ATTRIBUTES closedAttributes{sizeof closedAttributes, closed.data(), FALSE};
    HANDLE const guarded = MakePipe(name, 4, &closedAttributes);
    ASSERT_NE(guarded, INVALID_HANDLE_VALUE);
    {
        OrdinaryCaller const caller;
        EXPECT_EQ(ErrorOf(OpenPipe(name)), ERROR_ACCESS_DENIED);
    }
    CloseHandle(guarded);
}

// Several instances, each served by a thread of its own, and many client
// threads at once: every request gets its own answer, none is lost.
TEST(NamedPipe, ManyThreadsAgainstSeveralInstances)
{
    platform::ScopedMachineRoot const root;
    wchar_t const* const name = L"\\\\.\\pipe\\Busy";
    constexpr int kInstances = 3;
    constexpr int kClients = 8;
    constexpr int kRequests = 20;
    std::atomic<int> served{0};
    std::vector<std::thread> servers;
    for (int k = 0; k < kInstances; ++k) {
        // All instances are created before the first client thread starts, so a client can find
        // the pipe busy but not absent.
        HANDLE const pipe = MakePipe(name, kInstances);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
        servers.emplace_back([pipe, &served] {
            for (;;) {
                BOOL const connected = ConnectNamedPipe(pipe, nullptr);
                // A client that arrived before the call is as good as connected.
                if (!connected && GetLastError() != ERROR_PIPE_CONNECTED)
                    break;
                std::string const request = Receive(pipe);
                if (request == "quit")
                    break;
                Send(pipe, "answer to " + request);
                ++served;
                // Disconnecting discards what the client has not read, so the answer is flushed
                // first.
                FlushFileBuffers(pipe);
                // The client reads its answer before it leaves.
                Receive(pipe);
                DisconnectNamedPipe(pipe);
            }
            CloseHandle(pipe);
        });
    }
    auto const connect = [name] {
        for (auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until;) {
            HANDLE const client = OpenPipe(name);
            if (client != INVALID_HANDLE_VALUE)
                return client;
            EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
            std::this_thread::yield();
        }
        return INVALID_HANDLE_VALUE;
    };
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The loop variable is copied because it changes while the thread runs; the referenced
        // objects outlive the join below. A failed assertion inside ends only this thread, and the
        // total then falls short.
        clients.emplace_back([c, &connect, &answered] {
            for (int r = 0; r < kRequests; ++r) {
                HANDLE const client = connect();
                ASSERT_NE(client, INVALID_HANDLE_VALUE);
                std::string const request = std::to_string(c) + "/" + std::to_string(r);
                EXPECT_TRUE(Send(client, request));
                if (Receive(client) == "answer to " + request)
                    ++answered;
                CloseHandle(client);
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    // Sent only after all clients are done. Each "quit" ends exactly one server thread, so three
    // of them end all three, and an instance remains for each later one to reach.
    for (int k = 0; k < kInstances; ++k) {
        HANDLE const client = connect();
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        Send(client, "quit");
        CloseHandle(client);
    }
    for (std::thread& t : servers)
        t.join();
    // 8 clients with 20 requests each make 160; "quit" is not counted, since the server loop
    // breaks before the increment.
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_EQ(served.load(), kClients * kRequests);
}

// The client half of the next test, run in a process of its own.
TEST(NamedPipeChild, AsksAndReads)
{
    // In an ordinary run no server waits at the other end, so the test steps aside unless the
    // parent set the variable.
    if (!std::getenv("VELIX_PIPE_CHILD"))
        GTEST_SKIP() << "runs as the other process of ClientInAnotherProcess";
    HANDLE const client = OpenPipe(L"\\\\.\\pipe\\Across");
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(Send(client, "from " + std::to_string(::getpid())));
    EXPECT_EQ(Receive(client), "seen");
    CloseHandle(client);
}

TEST(NamedPipe, ClientInAnotherProcess)
{
    platform::ScopedMachineRoot const root;
    // Created before the child starts, because the child opens the pipe once and does not retry.
    HANDLE const server = MakePipe(L"\\\\.\\pipe\\Across", 1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::string const filter = "--gtest_filter=NamedPipeChild.AsksAndReads";
    char* const argv[] = {const_cast<char*>("named_pipe_child"), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<std::string> variables{"VELIX_PIPE_CHILD=1"};
    for (char** e = environ; *e; ++e) {
        // The 17 characters cover the name with its equals sign, so an inherited setting is
        // dropped and only the one placed first remains.
        if (std::strncmp(*e, "VELIX_PIPE_CHILD=", 17) != 0)
            variables.emplace_back(*e);
    }
    // The pointers are taken once the list is complete, as growing it could move the strings. The
    // null at the end is the terminator posix_spawn expects.
    std::vector<char*> env;
    for (std::string& v : variables)
        env.push_back(v.data());
    env.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    BOOL const connected = ConnectNamedPipe(server, nullptr);
    EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
    ULONG pid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(server, &pid));
    // The id reported by the pipe is compared with the one from posix_spawn, and the message below
    // adds the child's own view.
    EXPECT_EQ(pid, static_cast<ULONG>(child));
    EXPECT_EQ(Receive(server), "from " + std::to_string(child));
    EXPECT_TRUE(Send(server, "seen"));
    int status = 0;
    // Waits only after "seen" was sent, since the child does not exit before it has read that
    // answer.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A failed check in the child gives a nonzero exit status, which is how it reaches this test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    CloseHandle(server);
}

} // namespace
