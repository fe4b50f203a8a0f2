// Messages from the other end of a named pipe through the reader of whole
// messages, by ReadFile and PeekNamedPipe with buffers of every size. The
// other end is either a bare sequenced-packet socket connected to the
// pipe's slot (a peer that may send what no writer of ours would: empty
// packets), read by the server end, or the server end's own WriteFile, read
// by a client end. Every read and look is checked against the messages
// sent: a read takes the next bytes of the current message and says
// ERROR_MORE_DATA while some are left, a look shows the rest of the current
// message without taking it, an empty packet reads as the end (and is gone),
// and once the sender has gone and everything is read, both say
// ERROR_BROKEN_PIPE. With the sender still there, nothing waits: a look at
// no message finds none, and no read is made then.
//
// Input: a byte of flags (bit 0: the server writes; bit 1: the sender stays
// until the end), a byte whose low four bits count the messages, then each
// message as two bytes of length (12 bits, little-endian) and its bytes;
// the rest are steps of two bytes, the first's bit 0 a look instead of a
// read and bits 1-3 a shift of the second, the buffer's size.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/named_pipe.h"
#include "platform/scoped_machine_root.h"
#include "platform/unix_address.h"

namespace {

wchar_t const kMessageReaderPipe[] = L"\\\\.\\pipe\\velix-fuzz-reader";

[[noreturn]] void MessageReaderFinding(char const* what)
{
    std::fprintf(stderr, "message_reader_fuzz: %s\n", what);
    std::abort();
}

// What the reading end must see: the messages still to come, how far the
// current one is read, and whether the sender has gone.
struct MessageReaderModel {
    std::deque<std::string> messages;
    std::size_t offset = 0;
    bool senderGone = false;
};

struct MessageReaderRun {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    int peer = -1;

    ~MessageReaderRun()
    {
        if (peer >= 0)
            ::close(peer);
        if (client != INVALID_HANDLE_VALUE)
            CloseHandle(client);
        if (server != INVALID_HANDLE_VALUE)
            CloseHandle(server);
    }
};

void MessageReaderRead(HANDLE reader, MessageReaderModel& model, DWORD size)
{
    std::vector<char> buffer(size + 1u, '\x5a');
    DWORD got = 0;
    DWORD const code = ReadFile(reader, buffer.data(), size, &got, nullptr) ? ERROR_SUCCESS : GetLastError();
    if (model.messages.empty()) {
        if (code != ERROR_BROKEN_PIPE || got != 0)
            MessageReaderFinding("a read past the last message that is not the end");
        return;
    }
    std::string const& message = model.messages.front();
    if (message.empty()) {
        if (code != ERROR_BROKEN_PIPE || got != 0)
            MessageReaderFinding("an empty packet not read as the end");
        model.messages.pop_front();
        return;
    }
    std::size_t const expected = std::min<std::size_t>(size, message.size() - model.offset);
    if (got != expected || std::memcmp(buffer.data(), message.data() + model.offset, expected) != 0)
        MessageReaderFinding("a read that is not the next bytes of the message");
    if (buffer[size] != '\x5a')
        MessageReaderFinding("a read wrote past its buffer");
    model.offset += expected;
    bool const rest = model.offset < message.size();
    if (code != (rest ? ERROR_MORE_DATA : ERROR_SUCCESS))
        MessageReaderFinding(rest ? "a part of a message without ERROR_MORE_DATA" : "a whole message read as a part");
    if (!rest) {
        model.messages.pop_front();
        model.offset = 0;
    }
}

void MessageReaderPeek(HANDLE reader, MessageReaderModel const& model, DWORD size)
{
    std::vector<char> buffer(size + 1u, '\x5a');
    DWORD copied = 7, available = 7, left = 7;
    DWORD const code =
        PeekNamedPipe(reader, buffer.data(), size, &copied, &available, &left) ? ERROR_SUCCESS : GetLastError();
    if (model.messages.empty() || (model.messages.front().empty() && model.offset == 0)) {
        bool const end = model.senderGone || !model.messages.empty();
        if (end ? code != ERROR_BROKEN_PIPE : (code != ERROR_SUCCESS || copied != 0 || available != 0 || left != 0))
            MessageReaderFinding(end ? "a look at the end that is not the end" : "a look found a message none sent");
        return;
    }
    std::string const& message = model.messages.front();
    std::size_t const rest = message.size() - model.offset;
    std::size_t const expected = std::min<std::size_t>(size, rest);
    if (code != ERROR_SUCCESS || available != rest || copied != expected || left != rest - expected ||
        std::memcmp(buffer.data(), message.data() + model.offset, expected) != 0 || buffer[size] != '\x5a')
        MessageReaderFinding("a look that is not the rest of the current message");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    if (size < 2)
        return 0;
    bool const serverWrites = (data[0] & 1) != 0;
    bool const senderStays = (data[0] & 2) != 0;
    std::size_t at = 2;
    std::vector<std::string> wanted;
    for (unsigned n = data[1] & 15; n > 0 && at + 2 <= size; --n) {
        std::size_t const length = std::min<std::size_t>((data[at] | (data[at + 1] << 8)) & 0xFFF, size - at - 2);
        wanted.emplace_back(reinterpret_cast<char const*>(data) + at + 2, length);
        at += 2 + length;
    }

    MessageReaderRun run;
    run.server = CreateNamedPipeW(kMessageReaderPipe, PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (run.server == INVALID_HANDLE_VALUE)
        MessageReaderFinding("no pipe");
    MessageReaderModel model;
    HANDLE reader = INVALID_HANDLE_VALUE;
    if (serverWrites) {
        run.client =
            CreateFileW(kMessageReaderPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (run.client == INVALID_HANDLE_VALUE)
            MessageReaderFinding("no client end");
        reader = run.client;
    } else {
        // The slot of the pipe's only instance, as the pipe lays it out.
        run.peer = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (run.peer < 0 ||
            platform::WithUnixAddress(platform::MachineRoot() + "/pipes/velix-fuzz-reader", "0.sock",
                                      [&](sockaddr const* a, socklen_t n) { return ::connect(run.peer, a, n); }) != 0)
            MessageReaderFinding("no peer");
        reader = run.server;
    }
    if (!ConnectNamedPipe(run.server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
        MessageReaderFinding("the pipe took no client");

    for (std::string const& message : wanted) {
        if (serverWrites) {
            DWORD written = 0;
            if (!WriteFile(run.server, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) ||
                written != message.size())
                MessageReaderFinding("a write failed");
            // An empty write sends nothing.
            if (!message.empty())
                model.messages.push_back(message);
            continue;
        }
        // A packet the socket cannot take now is not sent, nor any after it.
        if (::send(run.peer, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(message.size()))
            break;
        model.messages.push_back(message);
    }
    auto const leave = [&] {
        if (serverWrites) {
            CloseHandle(run.server);
            run.server = INVALID_HANDLE_VALUE;
        } else {
            ::close(run.peer);
            run.peer = -1;
        }
        model.senderGone = true;
    };
    if (!senderStays)
        leave();

    for (; at + 2 <= size; at += 2) {
        DWORD const buffer = static_cast<DWORD>(data[at + 1]) << ((data[at] >> 1) & 7);
        if (data[at] & 1) {
            MessageReaderPeek(reader, model, buffer);
        } else if (!model.messages.empty() || model.senderGone) {
            MessageReaderRead(reader, model, buffer);
        }
    }
    if (!model.senderGone)
        leave();
    while (!model.messages.empty())
        MessageReaderRead(reader, model, 4096);
    MessageReaderRead(reader, model, 16);
    MessageReaderPeek(reader, model, 16);
    return 0;
}
