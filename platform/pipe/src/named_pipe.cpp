// Named pipes over Unix sequenced-packet sockets: one slot folder per name,
// one lock file and one listening socket per instance.

#include "platform/named_pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/io_object.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/object_security.h"
#include "platform/unix_address.h"
#include "platform/utf8_encode.h"
#include "platform/well_known_sid.h"

namespace platform::pipe {

namespace {

// Must stay in lower case: HasPrefix folds only the name it is given and compares with these nine
// characters as they are.
constexpr std::wstring_view kPrefix = L"\\\\.\\pipe\\";
// Windows' limit on the part after the prefix.
constexpr std::size_t kMaxNameUnits = 256;
constexpr std::size_t kMaxDescriptor = 64 * 1024;

kernel::GenericMapping const kPipeMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                          FILE_ALL_ACCESS};

bool HasPrefix(std::wstring_view name)
{
    if (name.size() < kPrefix.size())
        return false;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(name[i])) != static_cast<wint_t>(kPrefix[i]))
            return false;
    }
    return true;
}

// The host folder of a pipe name: the name folded to lower case, bytes other
// than letters, digits, '.', '_' and '-' written as %XX; a long one by its
// hash, so that it stays one path component. "" for a name that names no pipe.
std::string SlotFolder(std::wstring_view name)
{
    if (!HasPrefix(name))
        return {};
    std::wstring_view const rest = name.substr(kPrefix.size());
    if (rest.empty() || rest.size() > kMaxNameUnits)
        return {};
    std::string utf8;
    // Folding comes before encoding, so names that differ only in case reach the same folder: "My
    // Pipe" and "my pipe" both become my%20pipe.
    for (wchar_t c : rest)
        AppendUtf8(utf8, static_cast<char32_t>(std::towlower(static_cast<wint_t>(c))));
    std::string encoded;
    for (unsigned char c : utf8) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
            encoded.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    // '.' is kept as it is above, so the names "." and ".." would point at the pipes folder itself
    // or its parent. The hash runs over the lower-cased text. Its '#' cannot come from the
    // encoding, which writes that character as %23, so a hashed folder never meets an encoded one.
    if (encoded == "." || encoded == ".." || encoded.size() > 120) {
        std::uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : utf8) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        char text[32];
        std::snprintf(text, sizeof text, "#%016llx", static_cast<unsigned long long>(hash));
        encoded = text;
    }
    return MachineRoot() + "/pipes/" + encoded;
}

std::string SlotName(unsigned slot, char const* suffix) { return std::to_string(slot) + suffix; }

bool MakeFolders(std::string const& folder)
{
    // Makes at most two levels; the machine root itself must be there. A parent that cannot be
    // made shows up as a failure of the second mkdir, whose errno the caller reports.
    std::string const parent = folder.substr(0, folder.rfind('/'));
    ::mkdir(parent.c_str(), 0755);
    return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// Whether the slot's lock is held: its instance lives.
bool SlotLive(std::string const& folder, unsigned slot)
{
    int const fd = ::open((folder + "/" + SlotName(slot, ".lock")).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A live server holds the exclusive lock, so the shared try fails with EWOULDBLOCK. If it
    // succeeds the slot is dead, and closing the descriptor gives the lock back. A server that was
    // killed also reads as dead, because the kernel drops its lock.
    bool const held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The slots that have lock files, in no order.
std::vector<unsigned> KnownSlots(std::string const& folder)
{
    // Lock files stay behind when an instance ends, so the result includes dead slots; callers ask
    // SlotLive about each.
    std::vector<unsigned> slots;
    DIR* const dir = ::opendir(folder.c_str());
    if (!dir)
        return slots;
    while (dirent const* entry = ::readdir(dir)) {
        std::string_view const name = entry->d_name;
        constexpr std::string_view kLock = ".lock";
        // The size test also skips the file named just .lock, which belongs to FolderLock and to
        // no slot.
        if (name.size() <= kLock.size() || name.substr(name.size() - kLock.size()) != kLock)
            continue;
        unsigned slot = 0;
        bool digits = true;
        for (char c : name.substr(0, name.size() - kLock.size())) {
            // The bound is tested before the multiplication, so the number never exceeds 1000 * 10
            // + 9 = 10009 and cannot overflow on a long file name.
            if (c < '0' || c > '9' || slot > 1000) {
                digits = false;
                break;
            }
            slot = slot * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits)
            slots.push_back(slot);
    }
    ::closedir(dir);
    return slots;
}

bool AnyLive(std::string const& folder)
{
    for (unsigned slot : KnownSlots(folder)) {
        if (SlotLive(folder, slot))
            return true;
    }
    return false;
}

std::vector<unsigned char> ReadDescriptor(std::string const& folder)
{
    std::vector<unsigned char> bytes;
    int const fd = ::open((folder + "/security").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    unsigned char chunk[4096];
    for (;;) {
        ssize_t const n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxDescriptor)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

// The descriptor of a name's first instance, replaced by each first instance.
bool WriteDescriptor(std::string const& folder, void const* descriptor)
{
    std::string const path = folder + "/security";
    kernel::ObjectSecurity const* const security = kernel::GetObjectSecurity();
    // A length of 0 covers both a first instance without a descriptor and a process without an
    // ObjectSecurity. The stored file is then removed, so that the new pipe does not inherit the
    // rules of an earlier one; a file already absent is no failure.
    std::size_t const length = descriptor && security ? security->length(descriptor) : 0;
    if (length == 0 || length > kMaxDescriptor)
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    // Clients read the descriptor without taking the folder lock. Writing aside and renaming lets
    // them see either the old file or the whole new one.
    std::string const temporary = path + ".new";
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool const written = ::write(fd, descriptor, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return written && ::rename(temporary.c_str(), path.c_str()) == 0;
}

DWORD CheckDescriptor(std::vector<unsigned char> const& descriptor, DWORD access)
{
    kernel::ObjectSecurity const* const security = kernel::GetObjectSecurity();
    if (!security || descriptor.empty() || access == 0)
        return ERROR_SUCCESS;
    return security->check(descriptor.data(), descriptor.size(), access, kPipeMapping);
}

// One whole message at a time from a sequenced-packet socket, with what a
// short read left of the last one.
class MessageReader {
public:
    // Takes a packet whole into m_rest and hands it out from there, since a sequenced-packet
    // socket throws away what does not fit a receive buffer. A 10-byte message read with a 4-byte
    // buffer gives 4 bytes and ERROR_MORE_DATA, 4 more with the same code, then 2 with success.
    // While bytes are left the socket is not touched.
    DWORD Read(int fd, void* buffer, DWORD size, DWORD& done)
    {
        done = 0;
        if (!m_rest.empty()) {
            return Deliver(buffer, size, done);
        }
        for (;;) {
            // With MSG_PEEK and MSG_TRUNC an empty buffer is enough to learn the packet's full
            // length; the packet stays queued. This is where a read waits for a message.
            ssize_t const length = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
            if (length < 0 && errno == EINTR)
                continue;
            if (length < 0)
                return errno == ECONNRESET || errno == EPIPE ? ERROR_BROKEN_PIPE : Win32FromErrno(errno);
            // A zero-length message cannot be told from the end, so none is
            // ever sent: the end it is.
            if (length == 0) {
                // A receive of no bytes still takes an empty packet off the queue, so the next
                // read gets past it. At a real end it returns 0 as well.
                char probe;
                ssize_t const n = ::recv(fd, &probe, 0, MSG_DONTWAIT);
                if (n == 0)
                    return ERROR_BROKEN_PIPE;
                continue;
            }
            m_rest.resize(static_cast<std::size_t>(length));
            ssize_t const n = ::recv(fd, m_rest.data(), m_rest.size(), 0);
            if (n < 0 && errno == EINTR) {
                // The vector was already sized for the packet. Left filled, the next call would
                // deliver its zero bytes as a message.
                m_rest.clear();
                continue;
            }
            if (n <= 0) {
                m_rest.clear();
                return n == 0 ? ERROR_BROKEN_PIPE : Win32FromErrno(errno);
            }
            m_rest.resize(static_cast<std::size_t>(n));
            m_offset = 0;
            return Deliver(buffer, size, done);
        }
    }

    // The next message's length and its first bytes, without taking it;
    // false with the code when the socket fails.
    DWORD Peek(int fd, void* buffer, DWORD size, DWORD& copied, DWORD& available)
    {
        // Leaves the reader's state as it is. Bytes held from a partly read message come first and
        // are counted without the part already delivered; the socket is looked at only when none
        // are held.
        copied = 0;
        available = 0;
        if (!m_rest.empty()) {
            available = static_cast<DWORD>(m_rest.size() - m_offset);
            copied = std::min(size, available);
            if (copied)
                std::memcpy(buffer, m_rest.data() + m_offset, copied);
            return ERROR_SUCCESS;
        }
        for (;;) {
            // The result is the packet's full length even when only size bytes fit: a 10-byte
            // packet and a 4-byte buffer give available 10 and copied 4. MSG_DONTWAIT makes an
            // empty queue a success with both at 0.
            ssize_t const length = ::recv(fd, buffer, size, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (length < 0 && errno == EINTR)
                continue;
            if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return ERROR_SUCCESS;
            if (length < 0)
                return errno == ECONNRESET || errno == EPIPE ? ERROR_BROKEN_PIPE : Win32FromErrno(errno);
            if (length == 0)
                return ERROR_BROKEN_PIPE;
            available = static_cast<DWORD>(length);
            copied = std::min(size, available);
            return ERROR_SUCCESS;
        }
    }

    void Clear()
    {
        m_rest.clear();
        m_offset = 0;
    }

private:
    DWORD Deliver(void* buffer, DWORD size, DWORD& done)
    {
        std::size_t const left = m_rest.size() - m_offset;
        std::size_t const n = std::min<std::size_t>(size, left);
        if (n)
            std::memcpy(buffer, m_rest.data() + m_offset, n);
        done = static_cast<DWORD>(n);
        m_offset += n;
        if (m_offset < m_rest.size())
            return ERROR_MORE_DATA;
        Clear();
        return ERROR_SUCCESS;
    }

    // Empty means nothing is held. Otherwise m_offset is below its size between calls, because
    // Deliver clears both with the last byte.
    std::vector<unsigned char> m_rest;
    std::size_t m_offset = 0;
};

std::atomic<SendFunction> g_send{&::send};

DWORD SendMessage(int fd, void const* data, DWORD size, DWORD& done)
{
    done = 0;
    // A message is one packet: the send buffer must hold it whole.
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) == 0 &&
        static_cast<std::uint64_t>(buffer) < static_cast<std::uint64_t>(size) + 1024) {
        // The cap keeps the value inside an int even after Linux doubles it. A failure to grow the
        // buffer is not reported here; a packet that is still too large comes back from the send
        // as EMSGSIZE.
        int const wanted = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{size} + 1024, 0x3FFFFFFF));
        // The host caps what an ordinary account may ask for; an
        // administrator may ask beyond it.
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    }
    // A large packet needs the kernel to find its buffer in one piece; on a
    // busy machine that fails now and then for a while (ENOBUFS), where a
    // Windows write would only wait: so does this one, to a generous bound.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::chrono::milliseconds pause{1};
    for (;;) {
        // Without MSG_NOSIGNAL a write to a peer that has gone would raise SIGPIPE and by default
        // end the process, instead of giving ERROR_NO_DATA.
        ssize_t const n = g_send.load(std::memory_order_relaxed)(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == ENOBUFS || errno == ENOMEM) && std::chrono::steady_clock::now() < until) {
            // Pauses run 1, 2, 4 ms and so on up to 64 ms. Once the bound has passed, the last
            // error falls through and is reported.
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(64));
            continue;
        }
        if (n < 0) {
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
                return ERROR_NO_DATA;
            return errno == EMSGSIZE ? ERROR_NOT_ENOUGH_MEMORY : Win32FromErrno(errno);
        }
        done = static_cast<DWORD>(n);
        return ERROR_SUCCESS;
    }
}

class PipeEnd : public IoObject {
public:
    kernel::GenericMapping const& Mapping() const override { return kPipeMapping; }
    DWORD FileType() const override { return FILE_TYPE_PIPE; }
    DWORD Flush() override { return ERROR_SUCCESS; }
    virtual DWORD Peek(void* buffer, DWORD size, DWORD& copied, DWORD& available) = 0;
};

// Owns the connected socket for as long as it lives. Read and Peek share the lock because both use
// the reader's held bytes, so a look waits while another thread's read is waiting for a message.
// Write needs no lock, each message being a single packet.
class ClientEnd final : public PipeEnd {
public:
    explicit ClientEnd(int fd) : m_fd(fd) {}
    ~ClientEnd() override { ::close(m_fd); }

    DWORD Read(void* buffer, DWORD size, DWORD& done, OVERLAPPED const*) override
    {
        std::lock_guard const guard(m_readLock);
        return m_reader.Read(m_fd, buffer, size, done);
    }
    DWORD Write(void const* data, DWORD size, DWORD& done, OVERLAPPED const*) override
    {
        return SendMessage(m_fd, data, size, done);
    }
    DWORD Peek(void* buffer, DWORD size, DWORD& copied, DWORD& available) override
    {
        std::lock_guard const guard(m_readLock);
        return m_reader.Peek(m_fd, buffer, size, copied, available);
    }

private:
    int const m_fd;
    std::mutex m_readLock;
    MessageReader m_reader;
};

// One instance, which is listening, connected, or neither, as after Disconnect. m_stateLock guards
// the sockets and m_readLock the reader. Only Disconnect holds both, taking m_stateLock first, so
// no code may ask for m_stateLock while it holds m_readLock.
class ServerEnd final : public PipeEnd {
public:
    ServerEnd(std::string folder, unsigned slot, int lockFd) : m_folder(std::move(folder)), m_slot(slot), m_lock(lockFd)
    {
    }
    ~ServerEnd() override
    {
        // The socket file goes before the slot lock. The other way round, a new instance could
        // take the slot and bind its socket, only to have that file unlinked here.
        CloseListener();
        if (m_connection >= 0)
            ::close(m_connection);
        ::unlink((m_folder + "/" + SlotName(m_slot, ".sock")).c_str());
        ::close(m_lock);
    }

    // A new socket at the slot's address, waiting for one client.
    DWORD Listen()
    {
        std::lock_guard const guard(m_stateLock);
        return ListenLocked();
    }

    DWORD Connect()
    {
        int listener = -1;
        {
            // The lock is given up before the wait without limit below, so that other calls on the
            // instance can go on meanwhile; m_connecting marks the wait.
            std::lock_guard const guard(m_stateLock);
            if (m_connection >= 0)
                return ERROR_PIPE_CONNECTED;
            // A socket made by this call can hold no client that came before
            // it: one that connects now connects during the call.
            bool const listeningBefore = m_listener >= 0;
            if (!listeningBefore) {
                if (DWORD const code = ListenLocked())
                    return code;
            }
            // Another thread is already waiting in this function; two waits on one listener would
            // compete for one client.
            if (m_connecting)
                return ERROR_INVALID_PARAMETER;
            listener = m_listener;
            // A client that came before the call makes it fail, as on Windows.
            pollfd ready{listener, POLLIN, 0};
            if (listeningBefore && ::poll(&ready, 1, 0) == 1) {
                DWORD const code = AcceptLocked();
                return code == ERROR_SUCCESS ? ERROR_PIPE_CONNECTED : code;
            }
            m_connecting = true;
        }
        pollfd ready{listener, POLLIN, 0};
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
        }
        std::lock_guard const guard(m_stateLock);
        m_connecting = false;
        return AcceptLocked();
    }

    // Leaves the instance refusing clients until Connect makes a listener again. A listener that
    // Connect is polling is kept, since closing it would free a descriptor number still in use by
    // that wait.
    DWORD Disconnect()
    {
        std::lock_guard const guard(m_stateLock);
        if (m_connection < 0 && m_listener < 0)
            return ERROR_PIPE_NOT_CONNECTED;
        // A client waiting in the backlog is turned away with the rest.
        if (m_listener >= 0 && !m_connecting)
            CloseListener();
        if (m_connection >= 0) {
            ::close(m_connection);
            m_connection = -1;
        }
        {
            // Bytes left from a message of the old client must not open the next client's first
            // read.
            std::lock_guard const readGuard(m_readLock);
            m_reader.Clear();
        }
        return ERROR_SUCCESS;
    }

    DWORD Read(void* buffer, DWORD size, DWORD& done, OVERLAPPED const*) override
    {
        done = 0;
        int const fd = Connection();
        if (fd < 0)
            return NotConnectedCode();
        std::lock_guard const guard(m_readLock);
        return m_reader.Read(fd, buffer, size, done);
    }

    DWORD Write(void const* data, DWORD size, DWORD& done, OVERLAPPED const*) override
    {
        done = 0;
        int const fd = Connection();
        if (fd < 0)
            return NotConnectedCode();
        return SendMessage(fd, data, size, done);
    }

    DWORD Peek(void* buffer, DWORD size, DWORD& copied, DWORD& available) override
    {
        copied = 0;
        available = 0;
        int const fd = Connection();
        if (fd < 0)
            return NotConnectedCode();
        std::lock_guard const guard(m_readLock);
        return m_reader.Peek(fd, buffer, size, copied, available);
    }

    // The kernel recorded these credentials when the client connected, so they name the process
    // that made the connection and need nothing from the client.
    DWORD ClientCredentials(ucred& credentials)
    {
        int const fd = Connection();
        if (fd < 0)
            return NotConnectedCode();
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
            return Win32FromErrno(errno);
        return ERROR_SUCCESS;
    }

private:
    // The connection stays open while a call uses it: only Disconnect and
    // the end of the object close it, and neither runs beside a call on the
    // same handle in the programs that use pipes here.
    int Connection()
    {
        std::lock_guard const guard(m_stateLock);
        return m_connection;
    }

    // Takes m_stateLock itself, and the mutex is not recursive, so call it without that lock. A
    // listening instance and one after Disconnect get different codes.
    DWORD NotConnectedCode()
    {
        std::lock_guard const guard(m_stateLock);
        return m_listener >= 0 ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
    }

    // The caller holds m_stateLock. A socket file left at the address by an earlier listener is
    // unlinked first, as bind fails on an existing path. m_listener is set only once the socket
    // listens.
    DWORD ListenLocked()
    {
        std::string const name = SlotName(m_slot, ".sock");
        int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return Win32FromErrno(errno);
        ::unlink((m_folder + "/" + name).c_str());
        // A backlog of none lets exactly one client wait: the next finds the
        // instance busy.
        if (WithUnixAddress(m_folder, name, [fd](sockaddr const* a, socklen_t n) { return ::bind(fd, a, n); }) != 0 ||
            ::listen(fd, 0) != 0) {
            int const error = errno;
            ::close(fd);
            return Win32FromErrno(error);
        }
        // Who may connect is the descriptor's to say, not the host's: every
        // account may reach the socket.
        ::chmod((m_folder + "/" + name).c_str(), 0666);
        m_listener = fd;
        return ERROR_SUCCESS;
    }

    // Takes the one waiting client. The listener refuses every further one
    // first, so that no client lands in a backlog nobody will accept.
    DWORD AcceptLocked()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        int const fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        int const error = errno;
        // Closed whether or not the accept worked: each listener serves one client at most, and
        // after a failure the next Connect starts with a new one. The close may change errno,
        // hence the copy above.
        CloseListener();
        if (fd < 0)
            return error == EAGAIN ? ERROR_NO_DATA : Win32FromErrno(error);
        // Reads and writes wait; only the accept must not.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        m_connection = fd;
        return ERROR_SUCCESS;
    }

    // Does nothing without a listener. The socket file stays on disk; a connect to it is refused,
    // and OpenClient then tries the next slot.
    void CloseListener()
    {
        if (m_listener >= 0) {
            ::close(m_listener);
            m_listener = -1;
        }
    }

    std::string const m_folder;
    unsigned const m_slot;
    // Holds the exclusive lock on the slot's .lock file; to SlotLive the instance is alive until
    // this is closed.
    int const m_lock;
    std::mutex m_stateLock;
    int m_listener = -1;
    int m_connection = -1;
    bool m_connecting = false;
    std::mutex m_readLock;
    MessageReader m_reader;
};

// Serialises the creation of instances of one name across processes.
class FolderLock {
public:
    // flock belongs to the open file, and each FolderLock opens its own, so threads of one process
    // exclude each other as well. EINTR during the wait is retried.
    explicit FolderLock(std::string const& folder)
        : m_fd(::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderLock(FolderLock const&) = delete;
    FolderLock& operator=(FolderLock const&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int const m_fd;
};

HANDLE Refuse(DWORD code)
{
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

HANDLE OpenClient(wchar_t const* fileName, DWORD desiredAccess, DWORD, SECURITY_ATTRIBUTES* attributes,
                  DWORD disposition, DWORD flags)
{
    std::string const folder = SlotFolder(fileName);
    if (folder.empty())
        return Refuse(ERROR_BAD_PATHNAME);
    if (disposition != OPEN_EXISTING)
        return Refuse(ERROR_INVALID_PARAMETER);
    if (flags & FILE_FLAG_OVERLAPPED)
        return Refuse(ERROR_INVALID_PARAMETER);
    DWORD const access = kernel::MapAccess(kPipeMapping, desiredAccess);
    bool live = false;
    for (unsigned slot : KnownSlots(folder)) {
        if (!SlotLive(folder, slot))
            continue;
        live = true;
        // Non-blocking, so that an instance whose one place is taken fails the connect at once and
        // the loop goes on; a blocking connect would wait for room. The flag is taken off again
        // once connected.
        int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return Refuse(Win32FromErrno(errno));
        std::string const name = SlotName(slot, ".sock");
        if (WithUnixAddress(folder, name,
                        [fd](sockaddr const* a, socklen_t n) { return ::connect(fd, a, n); }) != 0) {
            ::close(fd);
            continue;
        }
        // The descriptor is read once a client holds its place: a client end
        // never creates an instance, so that right, FILE_APPEND_DATA's bit,
        // is not asked of it.
        if (DWORD const code = CheckDescriptor(ReadDescriptor(folder), access & ~FILE_CREATE_PIPE_INSTANCE)) {
            ::close(fd);
            return Refuse(code);
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // ClientEnd owns the socket from here on, so it is closed with the handle or, when no
        // handle can be made, by the shared pointer.
        HANDLE const handle = kernel::InsertHandle(std::make_shared<ClientEnd>(fd), access,
                                                   attributes != nullptr && attributes->bInheritHandle);
        if (!handle)
            return INVALID_HANDLE_VALUE;
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    return Refuse(live ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
}

// CreateFileW hands pipe names here once the library is loaded.
struct PipeNamespace {
    PipeNamespace() { RegisterDeviceNamespace(kPrefix, &OpenClient); }
} const g_pipeNamespace;

// The shared pointer keeps the object alive during the call even if another thread closes the
// handle. On null, callers return FALSE without setting an error of their own.
std::shared_ptr<ServerEnd> ServerOf(HANDLE handle)
{
    return kernel::ReferenceHandleAs<ServerEnd>(handle);
}

} // namespace

void SetSendForTests(SendFunction send) { g_send.store(send ? send : &::send); }

} // namespace platform::pipe

using namespace platform::pipe;

HANDLE CreateNamedPipeW(wchar_t const* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD, DWORD,
                        DWORD, SECURITY_ATTRIBUTES* securityAttributes)
{
    if (!name)
        return Refuse(ERROR_INVALID_PARAMETER);
    std::string const folder = SlotFolder(name);
    if (folder.empty())
        return Refuse(ERROR_INVALID_NAME);
    constexpr DWORD kKnownOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_WRITE_THROUGH |
                                 FILE_FLAG_OVERLAPPED | WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY;
    DWORD const direction = openMode & PIPE_ACCESS_DUPLEX;
    if (direction == 0 || (openMode & ~kKnownOpen) != 0 || maxInstances == 0 ||
        maxInstances > PIPE_UNLIMITED_INSTANCES)
        return Refuse(ERROR_INVALID_PARAMETER);
    // Only waiting, message-mode pipes are made here.
    if ((openMode & FILE_FLAG_OVERLAPPED) ||
        pipeMode != (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | (pipeMode & PIPE_REJECT_REMOTE_CLIENTS)))
        return Refuse(ERROR_INVALID_PARAMETER);
    if (!MakeFolders(folder))
        return Refuse(platform::Win32FromErrno(errno));
    // Held until the function returns: whether this is the first instance, which descriptor counts
    // and which slot is free are settled as one step against other creators.
    FolderLock const lock(folder);
    if (!lock.Held())
        return Refuse(platform::Win32FromErrno(errno));
    bool const first = !AnyLive(folder);
    if (!first) {
        if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE)
            return Refuse(ERROR_ACCESS_DENIED);
        if (DWORD const code = CheckDescriptor(ReadDescriptor(folder), FILE_CREATE_PIPE_INSTANCE))
            return Refuse(code);
    }
    // Slot numbers below this are the only ones tried, which is how the instance limit is kept:
    // with maxInstances 2, slots 0 and 1 both held means ERROR_PIPE_BUSY. Unlimited is bounded at
    // 1000.
    DWORD const slots = maxInstances == PIPE_UNLIMITED_INSTANCES ? 1000 : maxInstances;
    for (unsigned slot = 0; slot < slots; ++slot) {
        int const fd = ::open((folder + "/" + SlotName(slot, ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return Refuse(platform::Win32FromErrno(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // Stored before Listen, so that no client can connect and be checked against an earlier
        // pipe's descriptor. The slot lock is already held here.
        if (first && !WriteDescriptor(folder, securityAttributes ? securityAttributes->lpSecurityDescriptor : nullptr)) {
            int const error = errno;
            ::close(fd);
            return Refuse(platform::Win32FromErrno(error));
        }
        // The object now owns the lock descriptor; if Listen or InsertHandle fails, its destructor
        // frees the slot.
        auto end = std::make_shared<ServerEnd>(folder, slot, fd);
        if (DWORD const code = end->Listen())
            return Refuse(code);
        // The direction becomes access rights on the handle: an inbound end can read data but not
        // write it, an outbound one the reverse.
        DWORD access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        if (direction == PIPE_ACCESS_INBOUND)
            access = FILE_GENERIC_READ | FILE_WRITE_ATTRIBUTES;
        else if (direction == PIPE_ACCESS_OUTBOUND)
            access = FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES;
        HANDLE const handle = platform::kernel::InsertHandle(
            std::move(end), access, securityAttributes != nullptr && securityAttributes->bInheritHandle);
        if (!handle)
            return INVALID_HANDLE_VALUE;
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    return Refuse(ERROR_PIPE_BUSY);
}

BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped)
{
    if (overlapped)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    std::shared_ptr<ServerEnd> const end = ServerOf(pipe);
    if (!end)
        return FALSE;
    DWORD const code = end->Connect();
    return code == ERROR_SUCCESS ? TRUE : platform::FailWith(code);
}

BOOL DisconnectNamedPipe(HANDLE pipe)
{
    std::shared_ptr<ServerEnd> const end = ServerOf(pipe);
    if (!end)
        return FALSE;
    DWORD const code = end->Disconnect();
    return code == ERROR_SUCCESS ? TRUE : platform::FailWith(code);
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId)
{
    if (!clientProcessId)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    std::shared_ptr<ServerEnd> const end = ServerOf(pipe);
    if (!end)
        return FALSE;
    ucred credentials{};
    if (DWORD const code = end->ClientCredentials(credentials))
        return platform::FailWith(code);
    *clientProcessId = static_cast<ULONG>(credentials.pid);
    return TRUE;
}

BOOL ImpersonateNamedPipeClient(HANDLE pipe)
{
    std::shared_ptr<ServerEnd> const end = ServerOf(pipe);
    if (!end)
        return FALSE;
    ucred credentials{};
    if (DWORD const code = end->ClientCredentials(credentials))
        return platform::FailWith(code == ERROR_PIPE_LISTENING || code == ERROR_PIPE_NOT_CONNECTED
                                      ? ERROR_CANNOT_IMPERSONATE
                                      : code);
    std::vector<BYTE> user = platform::UserSid(credentials.uid);
    std::vector<BYTE> group = platform::GroupSid(credentials.gid);
    if (user.empty())
        return platform::FailWith(ERROR_CANNOT_IMPERSONATE);
    // groups stores bare pointers into these vectors, so group and administrators must live until
    // the token has been made.
    std::vector<BYTE> administrators(SECURITY_MAX_SID_SIZE);
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<PSID> groups;
    if (!group.empty())
        groups.push_back(group.data());
    // The host's administrator is the machine's, as for the process token.
    if (credentials.uid == 0 && CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators.data(), &size))
        groups.push_back(administrators.data());
    HANDLE const token =
        platform::CreateAccountToken(user.data(), groups.data(), static_cast<DWORD>(groups.size()));
    if (!token)
        return FALSE;
    BOOL const done = ImpersonateLoggedOnUser(token);
    // Saved because CloseHandle may change the last error, and restored so that the caller sees
    // the result of the impersonation. The token handle is needed for that call alone.
    DWORD const error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return done;
}

BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD bufferSize, DWORD* bytesRead, DWORD* totalBytesAvail,
                   DWORD* bytesLeftThisMessage)
{
    // Accepts either end, but only with read access: a server end made with PIPE_ACCESS_OUTBOUND
    // is refused.
    auto const end = platform::kernel::ReferenceHandleAs<platform::pipe::PipeEnd>(pipe, FILE_READ_DATA);
    if (!end)
        return FALSE;
    // With no buffer the call still reports the lengths; a size of 0 keeps Peek from copying to
    // null.
    if (!buffer)
        bufferSize = 0;
    DWORD copied = 0;
    DWORD available = 0;
    if (DWORD const code = end->Peek(buffer, bufferSize, copied, available))
        return platform::FailWith(code);
    if (bytesRead)
        *bytesRead = copied;
    if (totalBytesAvail)
        *totalBytesAvail = available;
    // Counts what this look did not copy: 10 bytes waiting and 4 copied leave 6.
    if (bytesLeftThisMessage)
        *bytesLeftThisMessage = available - copied;
    return TRUE;
}
