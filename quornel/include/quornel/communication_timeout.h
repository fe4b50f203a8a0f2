#pragma once
// The eight transport limits of a session: six time-outs in seconds (30 to
// 1000) and two block sizes (48 to 10240, in the server's units). Every value
// is forced into its range whenever it is set, the constructor's included, so
// an object never holds a value outside it.
//
// The XML form is one element "CommunicationTimeout" with all eight values
// as decimal attributes: resolveTimeout, connectTimeout, sendTimeout,
// transmissionBlockTimeout, transmissionBlockSize, receiveBlockSize,
// clientPollingTimeout, clientResponseTimeout.

#include <cstdint>

#include "ko/xml.h"

namespace velix::network {

class CCommunicationTimeout {
public:
    // The defaults: 60, 60, 60, 60, 1024, 1024, 180, 60.
    CCommunicationTimeout();
    CCommunicationTimeout(std::uint32_t resolveTimeout, std::uint32_t connectTimeout, std::uint32_t sendTimeout,
                          std::uint32_t transmissionBlockTimeout, std::uint32_t transmissionBlockSize,
                          std::uint32_t receiveBlockSize, std::uint32_t clientPollingTimeout,
                          std::uint32_t clientResponseTimeout);
    // Reads the node's child element "CommunicationTimeout" (a missing one
    // raises the XML layer's error). A missing attribute keeps its default;
    // each value read is clamped as its setter clamps it; a text that is not
    // an unsigned 32-bit decimal number raises the argument error naming the
    // attribute.
    explicit CCommunicationTimeout(xml::pnode node);
    CCommunicationTimeout(CCommunicationTimeout const& other) = default;
    CCommunicationTimeout& operator=(CCommunicationTimeout const& other) = default;

    // Each setter stores the value clamped to its range and returns what it stored.
    std::uint32_t SetResolveTimeout(std::uint32_t value);
    std::uint32_t SetConnectTimeout(std::uint32_t value);
    std::uint32_t SetSendTimeout(std::uint32_t value);
    std::uint32_t SetTransmissionBlockTimeout(std::uint32_t value);
    std::uint32_t SetTransmissionBlockSize(std::uint32_t value);
    std::uint32_t SetReceiveBlockSize(std::uint32_t value);
    std::uint32_t SetClientPollingTimeout(std::uint32_t value);
    std::uint32_t SetClientResponseTimeout(std::uint32_t value);

    std::uint32_t GetResolveTimeout() const { return m_resolveTimeout; }
    std::uint32_t GetConnectTimeout() const { return m_connectTimeout; }
    std::uint32_t GetSendTimeout() const { return m_sendTimeout; }
    std::uint32_t GetTransmissionBlockTimeout() const { return m_transmissionBlockTimeout; }
    std::uint32_t GetTransmissionBlockSize() const { return m_transmissionBlockSize; }
    std::uint32_t GetReceiveBlockSize() const { return m_receiveBlockSize; }
    std::uint32_t GetClientPollingTimeout() const { return m_clientPollingTimeout; }
    std::uint32_t GetClientResponseTimeout() const { return m_clientResponseTimeout; }

    // Appends the element to the node's children.
    void Serialize(xml::pnode node) const;

    bool operator==(CCommunicationTimeout const& other) const = default;

private:
    std::uint32_t m_resolveTimeout;
    std::uint32_t m_connectTimeout;
    std::uint32_t m_sendTimeout;
    std::uint32_t m_transmissionBlockTimeout;
    std::uint32_t m_transmissionBlockSize;
    std::uint32_t m_receiveBlockSize;
    std::uint32_t m_clientPollingTimeout;
    std::uint32_t m_clientResponseTimeout;
};

} // namespace velix::network
