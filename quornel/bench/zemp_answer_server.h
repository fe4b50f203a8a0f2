#pragma once
// The management server's side of the wire, cut down to what a speed
// comparison needs: an HTTPS/1.1 keep-alive server on 127.0.0.1 (TLS 1.2
// only, a certificate for "server" made at start) that answers every POSTed
// frame from its header alone. A non-last frame gets a header-only
// FRAMERESPONSE, a last one a RESPONSE with a body of the configured size; a
// header-only long poll (REQUEST, command 0) is held without an answer until
// the server stops. The body bytes are counted, never kept, so the server
// costs the same whichever client posts them.
//
// One thread, epoll, non-blocking OpenSSL; started by the constructor and
// joined by the destructor.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zemp_bench {

class ZempAnswerServer {
public:
    ZempAnswerServer();
    ~ZempAnswerServer();
    ZempAnswerServer(ZempAnswerServer const&) = delete;
    ZempAnswerServer& operator=(ZempAnswerServer const&) = delete;

    int Port() const { return m_port; }
    // The server's certificate (PEM), for a client that checks it.
    std::string const& CertificatePem() const { return m_certificatePem; }

    // The body size of each RESPONSE from now on.
    void SetAnswerBodySize(std::uint32_t size) { m_answerBody.store(size); }

    // Completed TLS handshakes, requests answered and body bytes received
    // since the server started.
    std::uint64_t Handshakes() const { return m_handshakes.load(); }
    std::uint64_t Requests() const { return m_requests.load(); }
    std::uint64_t BodyBytes() const { return m_bodyBytes.load(); }
    std::uint64_t HeldPolls() const { return m_heldPolls.load(); }
    // Connections that ended since the server started (closed by the client
    // or broken).
    std::uint64_t Closed() const { return m_closed.load(); }
    // The most requests in progress at once (header read, answer not yet
    // given; held polls count) since the last call.
    std::uint64_t TakePeakRequests();

private:
    struct Impl;
    void Run();

    Impl* m_impl = nullptr;
    int m_port = 0;
    std::string m_certificatePem;
    std::atomic<std::uint32_t> m_answerBody{200};
    std::atomic<std::uint64_t> m_handshakes{0};
    std::atomic<std::uint64_t> m_requests{0};
    std::atomic<std::uint64_t> m_bodyBytes{0};
    std::atomic<std::uint64_t> m_heldPolls{0};
    std::atomic<std::uint64_t> m_closed{0};
    std::atomic<std::uint64_t> m_inProgress{0};
    std::atomic<std::uint64_t> m_peakRequests{0};
    std::thread m_thread;
};

} // namespace zemp_bench
