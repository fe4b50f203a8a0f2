#pragma once
// The yardstick the client transport is measured against: libcurl's multi
// interface posting the same frames straight from prepared wire images, over
// the same TLS version (1.2 only), keep-alive connections and concurrency,
// with the server's certificate checked against the one it made.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace zemp_bench {

// The frames of one task, each posted once the answer to the one before
// came; the task ends with the answer to its last frame.
struct FrameSequence {
    std::vector<std::vector<std::uint8_t>> const* frames = nullptr;
    std::chrono::steady_clock::time_point ended;
};

class CurlMultiClient {
public:
    // Connects "server:443" to 127.0.0.1:port.
    CurlMultiClient(int port, std::string const& certificatePem);
    ~CurlMultiClient();
    CurlMultiClient(CurlMultiClient const&) = delete;
    CurlMultiClient& operator=(CurlMultiClient const&) = delete;

    // All sequences at once; returns once each has ended. Throws when a
    // transfer fails or an answer is not the one its frame asks for.
    void Run(std::vector<FrameSequence>& sequences);

private:
    struct Slot;
    Slot& SlotAt(std::size_t index);
    void Start(Slot& slot);

    CURLM* m_multi = nullptr;
    std::string m_connectTo;
    std::string m_pem;
    curl_slist* m_headers = nullptr;
    std::vector<Slot*> m_slots;
};

} // namespace zemp_bench
