#pragma once
// The six connection values of one session: resolve, connect, send and
// receive time-outs in seconds, and the transmission and receive block sizes
// in KiB. The packet transport fills them per session and hands them with
// every send to the HTTP layer.

#include <cstdint>

namespace zemclienttransport {

struct ClientTimeouts {
    std::uint32_t resolveTimeout = 60;
    std::uint32_t connectTimeout = 60;
    std::uint32_t sendTimeout = 60;
    std::uint32_t receiveTimeout = 180;
    std::uint32_t transmissionBlockSize = 1024;
    std::uint32_t receiveBlockSize = 1024;

    bool operator==(ClientTimeouts const& other) const = default;
};

} // namespace zemclienttransport
