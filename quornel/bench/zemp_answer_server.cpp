#include "zemp_answer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "quornel/zemp_header.h"

namespace zemp_bench {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

std::runtime_error Failure(char const* what)
{
    unsigned long const code = ERR_get_error();
    char text[256] = {};
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    return std::runtime_error(std::string(what) + (code ? std::string(": ") + text : std::string()));
}

// A key and a self-signed certificate for "server", valid from yesterday for
// a month.
void MakeCertificate(EVP_PKEY*& key, X509*& cert)
{
    key = EVP_EC_gen("P-256");
    if (!key)
        throw Failure("EVP_EC_gen");
    cert = X509_new();
    if (!cert)
        throw Failure("X509_new");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* const name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("server"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* const san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:server");
    if (!san)
        throw Failure("subjectAltName");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    if (X509_sign(cert, key, EVP_sha256()) <= 0)
        throw Failure("X509_sign");
}

std::string Pem(X509* cert)
{
    BIO* const bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long const size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    bool inBody = false;
    bool held = false;
    bool writing = false; // EPOLLOUT wanted
    std::string head;
    std::uint64_t remaining = 0;
    unsigned char header[ZEMP_HEADER_SIZE] = {};
    std::size_t headerHave = 0;
    std::string out;
    std::size_t outAt = 0;
};

} // namespace

struct ZempAnswerServer::Impl {
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    int epoll = -1;
    int stop = -1;
    std::unordered_set<Connection*> connections;
    std::vector<char> readBuffer = std::vector<char>(256 * 1024);
};

ZempAnswerServer::ZempAnswerServer() : m_impl(new Impl)
{
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    MakeCertificate(key, cert);
    m_certificatePem = Pem(cert);

    SSL_CTX* const ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        throw Failure("SSL_CTX_new");
    m_impl->ctx = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // Every new connection is a full handshake, so the count says how many
    // connections each client opened.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        throw Failure("SSL_CTX_use_certificate");
    X509_free(cert);
    EVP_PKEY_free(key);

    m_impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (m_impl->listener < 0 || ::bind(m_impl->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_impl->listener, 512) != 0)
        throw std::runtime_error("the server's socket");
    socklen_t length = sizeof address;
    ::getsockname(m_impl->listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);

    m_impl->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_impl->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &m_impl->listener;
    ::epoll_ctl(m_impl->epoll, EPOLL_CTL_ADD, m_impl->listener, &event);
    event.data.ptr = &m_impl->stop;
    ::epoll_ctl(m_impl->epoll, EPOLL_CTL_ADD, m_impl->stop, &event);
    m_thread = std::thread([this] { Run(); });
}

ZempAnswerServer::~ZempAnswerServer()
{
    std::uint64_t const one = 1;
    if (::write(m_impl->stop, &one, sizeof one) < 0) {
        // The counter cannot be full; nothing else to do.
    }
    m_thread.join();
    for (Connection* c : m_impl->connections) {
        SSL_free(c->ssl);
        ::close(c->fd);
        delete c;
    }
    ::close(m_impl->listener);
    ::close(m_impl->epoll);
    ::close(m_impl->stop);
    SSL_CTX_free(m_impl->ctx);
    delete m_impl;
}

std::uint64_t ZempAnswerServer::TakePeakRequests()
{
    return m_peakRequests.exchange(m_inProgress.load());
}

void ZempAnswerServer::Run()
{
    ::pthread_setname_np(::pthread_self(), "zemp-answer");
    Impl& s = *m_impl;

    auto const drop = [&](Connection* c) {
        if (c->inBody || c->held)
            --m_inProgress;
        ::epoll_ctl(s.epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        SSL_free(c->ssl);
        ::close(c->fd);
        s.connections.erase(c);
        delete c;
        ++m_closed;
    };

    auto const want = [&](Connection* c, bool write) {
        if (c->writing == write)
            return;
        c->writing = write;
        epoll_event event{};
        event.events = EPOLLIN | (write ? EPOLLOUT : 0u);
        event.data.ptr = c;
        ::epoll_ctl(s.epoll, EPOLL_CTL_MOD, c->fd, &event);
    };

    // The answer to the request whose body just ended.
    auto const answer = [&](Connection* c) {
        ++m_requests;
        if (c->headerHave < ZEMP_HEADER_SIZE || std::memcmp(c->header, "ZEMP", 4) != 0) {
            --m_inProgress;
            c->out += "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            return;
        }
        ZempHeader h;
        std::memcpy(&h, c->header, sizeof h);
        if (h.m_wType == ZEMP_PACKET_REQUEST && h.m_wCommandId == ZEMP_COMMAND_NONE && h.m_dwBodyFrameSize == 0) {
            c->held = true;
            ++m_heldPolls;
            return;
        }
        --m_inProgress;
        bool const last = h.m_qwBodyFullSize == 0 || h.m_qwFrameOffset + h.m_dwBodyFrameSize >= h.m_qwBodyFullSize;
        std::uint32_t const body = last ? m_answerBody.load() : 0;
        h.m_wType = last ? ZEMP_PACKET_RESPONSE : ZEMP_PACKET_FRAMERESPONSE;
        h.m_qwBodyFullSize = body;
        h.m_dwBodyFrameSize = body;
        h.m_qwFrameOffset = 0;
        c->out += "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: ";
        c->out += std::to_string(sizeof h + body);
        c->out += "\r\n\r\n";
        c->out.append(reinterpret_cast<char const*>(&h), sizeof h);
        c->out.append(body, 'a');
    };

    // False when the request cannot be read.
    auto const feed = [&](Connection* c, char const* data, std::size_t size) {
        while (size > 0) {
            if (!c->inBody) {
                std::size_t const from = c->head.size() >= 3 ? c->head.size() - 3 : 0;
                c->head.append(data, size);
                std::size_t const end = c->head.find("\r\n\r\n", from);
                if (end == std::string::npos) {
                    size = 0;
                    if (c->head.size() > kMaxHead)
                        return false;
                    break;
                }
                std::size_t const used = end + 4 - (c->head.size() - size);
                data += used;
                size -= used;
                std::string lower = c->head.substr(0, end);
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
                c->head.clear();
                std::size_t const at = lower.find("\r\ncontent-length:");
                if (lower.compare(0, 5, "post ") != 0 || at == std::string::npos)
                    return false;
                c->remaining = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
                c->headerHave = 0;
                c->inBody = true;
                std::uint64_t const now = ++m_inProgress;
                std::uint64_t peak = m_peakRequests.load();
                while (now > peak && !m_peakRequests.compare_exchange_weak(peak, now)) {
                }
                if (c->remaining == 0) {
                    c->inBody = false;
                    answer(c);
                }
                continue;
            }
            std::size_t const take = static_cast<std::size_t>(std::min<std::uint64_t>(size, c->remaining));
            if (c->headerHave < ZEMP_HEADER_SIZE) {
                std::size_t const n = std::min(take, ZEMP_HEADER_SIZE - c->headerHave);
                std::memcpy(c->header + c->headerHave, data, n);
                c->headerHave += n;
            }
            m_bodyBytes += take;
            c->remaining -= take;
            data += take;
            size -= take;
            if (c->remaining == 0) {
                c->inBody = false;
                answer(c);
            }
        }
        return true;
    };

    // Handshake, read what is there, write what is due; false once the
    // connection is gone.
    auto const drive = [&](Connection* c) {
        if (!c->handshaken) {
            int const r = SSL_do_handshake(c->ssl);
            if (r != 1) {
                int const e = SSL_get_error(c->ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    want(c, e == SSL_ERROR_WANT_WRITE);
                    return true;
                }
                ERR_clear_error();
                return false;
            }
            c->handshaken = true;
            ++m_handshakes;
        }
        for (;;) {
            int const n = SSL_read(c->ssl, s.readBuffer.data(), static_cast<int>(s.readBuffer.size()));
            if (n > 0) {
                if (!feed(c, s.readBuffer.data(), static_cast<std::size_t>(n)))
                    return false;
                continue;
            }
            int const e = SSL_get_error(c->ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                break;
            ERR_clear_error();
            return false;
        }
        while (c->outAt < c->out.size()) {
            std::size_t const left = c->out.size() - c->outAt;
            int const n = SSL_write(c->ssl, c->out.data() + c->outAt, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
            if (n > 0) {
                c->outAt += static_cast<std::size_t>(n);
                continue;
            }
            int const e = SSL_get_error(c->ssl, n);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                want(c, true);
                return true;
            }
            ERR_clear_error();
            return false;
        }
        c->out.clear();
        c->outAt = 0;
        want(c, false);
        return true;
    };

    std::vector<epoll_event> events(256);
    for (;;) {
        int const n = ::epoll_wait(s.epoll, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            void* const key = events[static_cast<std::size_t>(i)].data.ptr;
            if (key == &s.stop)
                return;
            if (key == &s.listener) {
                for (;;) {
                    int const fd = ::accept4(s.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    int const on = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    auto* const c = new Connection;
                    c->fd = fd;
                    c->ssl = SSL_new(s.ctx);
                    SSL_set_fd(c->ssl, fd);
                    SSL_set_accept_state(c->ssl);
                    s.connections.insert(c);
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.ptr = c;
                    ::epoll_ctl(s.epoll, EPOLL_CTL_ADD, fd, &event);
                    if (!drive(c))
                        drop(c);
                }
                continue;
            }
            auto* const c = static_cast<Connection*>(key);
            if (!drive(c))
                drop(c);
        }
    }
}

} // namespace zemp_bench
