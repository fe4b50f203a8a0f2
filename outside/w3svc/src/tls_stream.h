#pragma once

// A server's TLS connection whose OpenSSL reads and writes the socket itself.
// Asio's stream puts a BIO pair and two record buffers of its own between
// the two, 68 KB that every connection holds for as long as it is open; here
// an idle connection holds its SSL object alone, whose record buffers
// OpenSSL takes only while a record is read or written
// (SSL_MODE_RELEASE_BUFFERS). The stream's operations follow Asio's stream
// concepts, so Beast reads and writes through it; its lowest layer keeps the
// deadline of what is waited for, as Beast's tcp_stream does.

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include <sys/socket.h>

namespace w3svc {

// The socket and the deadline of what is waited for on it. A deadline that
// passes closes the socket: what waits ends with beast::error::timeout.
class TimedSocket
{
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    explicit TimedSocket(boost::asio::ip::tcp::socket socket)
        : m_core(std::make_shared<Core>(std::move(socket)))
    {
    }
    ~TimedSocket() = default;
    TimedSocket(TimedSocket const&) = delete;
    TimedSocket& operator=(TimedSocket const&) = delete;

    executor_type get_executor() { return m_core->socket.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return m_core->socket; }

    void expires_after(std::chrono::steady_clock::duration limit)
    {
        Core& core = *m_core;
        std::uint64_t const tick = ++core.tick;
        core.timer.expires_after(limit);
        core.timer.async_wait([weak = std::weak_ptr<Core>(m_core), tick](boost::system::error_code ec) {
            auto core = weak.lock();
            // A deadline set again or cleared since, or a stream gone.
            if (ec || !core || core->tick != tick)
                return;
            core->timedOut = true;
            boost::system::error_code ignored;
            core->socket.close(ignored);
        });
    }

    void expires_never()
    {
        ++m_core->tick;
        m_core->timer.cancel();
    }

    void close()
    {
        expires_never();
        boost::system::error_code ignored;
        m_core->socket.close(ignored);
    }

    // What a wait that failed says: a deadline that passed, or the failure.
    boost::system::error_code Failure(boost::system::error_code ec) const
    {
        return m_core->timedOut ? boost::system::error_code(boost::beast::error::timeout) : ec;
    }

private:
    // Shared with the deadline's handler, which may run after the stream has
    // gone and then finds nothing to close.
    struct Core
    {
        explicit Core(boost::asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
        boost::asio::ip::tcp::socket socket;
        boost::asio::steady_timer timer;
        // A deadline is set again by whichever thread starts the next read
        // (the one that ended a request), while the handler of one that has
        // passed may be reading these on the strand.
        std::atomic<std::uint64_t> tick{0};
        std::atomic<bool> timedOut{false};
    };

    std::shared_ptr<Core> m_core;
};

// OpenSSL's view of the socket: sends that raise no SIGPIPE on a client that
// is gone (the socket BIO's write() would), and an empty read for the end.
class SocketBio
{
public:
    static BIO* Make(int fd)
    {
        BIO* bio = BIO_new(Method());
        if (bio)
        {
            BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
            BIO_set_init(bio, 1);
        }
        return bio;
    }

private:
    static int Fd(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

    static bool Again() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

    static int Write(BIO* bio, char const* data, int size)
    {
        BIO_clear_retry_flags(bio);
        ssize_t const n = ::send(Fd(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n < 0 && Again())
            BIO_set_retry_write(bio);
        return static_cast<int>(n);
    }

    static int Read(BIO* bio, char* data, int size)
    {
        BIO_clear_retry_flags(bio);
        ssize_t const n = ::recv(Fd(bio), data, static_cast<std::size_t>(size), 0);
        if (n < 0 && Again())
            BIO_set_retry_read(bio);
        return static_cast<int>(n);
    }

    static long Control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

    static BIO_METHOD* Method()
    {
        struct Holder
        {
            Holder() : method(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "front socket"))
            {
                if (!method)
                    return;
                BIO_meth_set_write(method, &Write);
                BIO_meth_set_read(method, &Read);
                BIO_meth_set_ctrl(method, &Control);
            }
            ~Holder() { BIO_meth_free(method); }
            BIO_METHOD* method;
        };
        static Holder const holder;
        return holder.method;
    }
};

class TlsStream
{
public:
    using executor_type = TimedSocket::executor_type;
    using next_layer_type = TimedSocket;

    // Throws std::runtime_error when OpenSSL has no memory for the connection.
    TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context) : m_socket(std::move(socket))
    {
        m_ssl = SSL_new(context.native_handle());
        if (!m_ssl)
            throw std::runtime_error("no TLS state for a new connection");
        boost::system::error_code ec;
        m_socket.socket().non_blocking(true, ec);
        BIO* bio = ec ? nullptr : SocketBio::Make(static_cast<int>(m_socket.socket().native_handle()));
        if (!bio)
        {
            SSL_free(m_ssl);
            throw std::runtime_error("cannot set up TLS on a new connection");
        }
        SSL_set_bio(m_ssl, bio, bio);
        SSL_set_mode(m_ssl, SSL_MODE_RELEASE_BUFFERS);
        SSL_set_accept_state(m_ssl);
    }
    ~TlsStream() { SSL_free(m_ssl); }
    TlsStream(TlsStream const&) = delete;
    TlsStream& operator=(TlsStream const&) = delete;

    executor_type get_executor() { return m_socket.get_executor(); }
    TimedSocket& next_layer() { return m_socket; }
    SSL* native_handle() { return m_ssl; }

    template <class Handler>
    auto async_handshake(Handler&& handler)
    {
        return Start<void(boost::system::error_code)>(Kind::Handshake, boost::asio::mutable_buffer(),
                                                       std::forward<Handler>(handler));
    }

    // Says close_notify, and waits for the client's (or its hanging up), so
    // that nothing it still sends meets a reset.
    template <class Handler>
    auto async_shutdown(Handler&& handler)
    {
        return Start<void(boost::system::error_code)>(Kind::Shutdown, boost::asio::mutable_buffer(),
                                                       std::forward<Handler>(handler));
    }

    template <class MutableBuffers, class Handler>
    auto async_read_some(MutableBuffers const& buffers, Handler&& handler)
    {
        return Start<void(boost::system::error_code, std::size_t)>(Kind::Read, First<boost::asio::mutable_buffer>(buffers),
                                                                    std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(ConstBuffers const& buffers, Handler&& handler)
    {
        return Start<void(boost::system::error_code, std::size_t)>(Kind::Write, First<boost::asio::const_buffer>(buffers),
                                                                    std::forward<Handler>(handler));
    }

private:
    enum class Kind
    {
        Handshake,
        Read,
        Write,
        Shutdown
    };

    // One call of OpenSSL: done (with what it moved or why it failed), or to
    // be called again once the socket is ready for what it wants.
    struct Step
    {
        enum class Wants
        {
            Nothing,
            Read,
            Write
        } wants = Wants::Nothing;
        boost::system::error_code ec;
        std::size_t bytes = 0;
    };

    // The stream reads into and writes from one buffer per call, as a
    // socket's read_some may: the callers' loops carry on with the rest.
    template <class Buffer, class Sequence>
    static Buffer First(Sequence const& buffers)
    {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
        {
            Buffer b(*it);
            if (b.size())
                return b;
        }
        return Buffer();
    }

    Step Call(Kind kind, boost::asio::mutable_buffer buffer)
    {
        ERR_clear_error();
        errno = 0;
        std::size_t moved = 0;
        int result = 0;
        switch (kind)
        {
        case Kind::Handshake:
            result = SSL_do_handshake(m_ssl);
            break;
        case Kind::Read:
            result = SSL_read_ex(m_ssl, buffer.data(), buffer.size(), &moved);
            break;
        case Kind::Write:
            result = SSL_write_ex(m_ssl, buffer.data(), buffer.size(), &moved);
            break;
        case Kind::Shutdown:
            result = SSL_shutdown(m_ssl);
            // 0: our close_notify is out; the client's is still to come.
            if (result == 0)
                result = SSL_shutdown(m_ssl);
            break;
        }
        Step step;
        if (result == 1)
        {
            step.bytes = moved;
            return step;
        }
        int const error = SSL_get_error(m_ssl, result);
        switch (error)
        {
        case SSL_ERROR_WANT_READ:
            step.wants = Step::Wants::Read;
            return step;
        case SSL_ERROR_WANT_WRITE:
            step.wants = Step::Wants::Write;
            return step;
        case SSL_ERROR_ZERO_RETURN:
            // The client's close_notify: the end of what it sends.
            step.ec = kind == Kind::Shutdown ? boost::system::error_code() : boost::asio::error::eof;
            return step;
        case SSL_ERROR_SYSCALL:
            if (unsigned long const e = ERR_get_error())
                step.ec = boost::system::error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
            else if (errno != 0 && errno != EAGAIN)
                step.ec = boost::system::error_code(errno, boost::system::system_category());
            else
                // Hung up without close_notify, as Asio's stream says it.
                step.ec = boost::asio::ssl::error::stream_truncated;
            return step;
        default:
            step.ec = boost::system::error_code(static_cast<int>(ERR_get_error()),
                                                boost::asio::error::get_ssl_category());
            if (!step.ec)
                step.ec = boost::asio::error::fault;
            return step;
        }
    }

    template <bool Moves>
    struct Op
    {
        TlsStream& stream;
        Kind kind;
        boost::asio::mutable_buffer buffer;
        bool started = false;
        bool done = false;
        Step result;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {})
        {
            if (done)
                return Complete(self);
            bool const waited = started;
            started = true;
            if (ec)
            {
                result.ec = stream.m_socket.Failure(ec);
                return Complete(self);
            }
            // Nothing to move is done at once, as for a socket.
            if ((kind == Kind::Read || kind == Kind::Write) && buffer.size() == 0)
                result = Step();
            else
                result = stream.Call(kind, buffer);
            auto& socket = stream.m_socket.socket();
            switch (result.wants)
            {
            case Step::Wants::Read:
                return socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
            case Step::Wants::Write:
                return socket.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
            case Step::Wants::Nothing:
                break;
            }
            if (waited)
                return Complete(self);
            // Done within the call that started it: the handler runs later,
            // never inside that call.
            done = true;
            boost::asio::post(stream.get_executor(), std::move(self));
        }

        template <class Self>
        void Complete(Self& self)
        {
            if constexpr (Moves)
                self.complete(result.ec, result.bytes);
            else
                self.complete(result.ec);
        }
    };

    template <class Signature, class Handler>
    auto Start(Kind kind, boost::asio::mutable_buffer buffer, Handler&& handler)
    {
        constexpr bool moves = !std::is_same_v<Signature, void(boost::system::error_code)>;
        return boost::asio::async_compose<Handler, Signature>(Op<moves>{*this, kind, buffer}, handler,
                                                              m_socket.socket());
    }

    template <class Signature, class Handler>
    auto Start(Kind kind, boost::asio::const_buffer buffer, Handler&& handler)
    {
        return Start<Signature>(kind,
                                boost::asio::mutable_buffer(const_cast<void*>(buffer.data()), buffer.size()),
                                std::forward<Handler>(handler));
    }

    TimedSocket m_socket;
    SSL* m_ssl = nullptr;
};

} // namespace w3svc
