#pragma once
// Everything a session is created from: its GUID, the remote and the local
// endpoint address, the server data for the transport, the time-outs and the
// values the session announces in its OpenSession request. A plain value:
// each session and request channel keeps its own copy.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qe/guid.h"
#include "quornel/communication_timeout.h"
#include "quornel/endpoint_address.h"

namespace velix::network {

class CSessionParameters {
public:
    CSessionParameters(qe::CGuid const& sessionGuid, CEndpointAddress const& remoteAddress,
                       CEndpointAddress const& localAddress);
    CSessionParameters(CSessionParameters const& other);
    CSessionParameters& operator=(CSessionParameters const& other);
    ~CSessionParameters();

    qe::CGuid const& GetSessionGuid() const;
    CEndpointAddress& GetRemoteAddress();
    CEndpointAddress const& GetRemoteAddress() const;
    CEndpointAddress& GetLocalAddress();
    CEndpointAddress const& GetLocalAddress() const;
    std::vector<std::uint8_t>& GetServerData();
    std::vector<std::uint8_t> const& GetServerData() const;

    CCommunicationTimeout& GetCommunicationTimeout();
    CCommunicationTimeout const& GetCommunicationTimeout() const;
    // Copies the values and marks the time-outs as given: a manager then
    // leaves them alone when it creates a session from these parameters.
    void SetCommunicationTimeout(CCommunicationTimeout const& timeout);
    bool HasCommunicationTimeout() const;

    // 0x00080008: version 8.8.
    std::uint32_t GetDistributiveVersion() const;
    // 0x3E130000: build 15891.0.
    std::uint32_t GetDistributiveBuild() const;
    // -1: none, and then not announced.
    std::int32_t GetProductType() const;
    bool GetCreateSessionKey() const;

    // Present with that text from now on, also when the text is empty: an
    // empty key is announced as an empty element, an absent one not at all.
    void SetKnownCryptoKey(std::wstring key);
    bool HasKnownCryptoKey() const;
    // The text, or the empty text when absent.
    std::wstring GetKnownCryptoKey() const;

private:
    qe::CGuid m_sessionGuid;
    CEndpointAddress m_remoteAddress;
    CEndpointAddress m_localAddress;
    std::vector<std::uint8_t> m_serverData;
    CCommunicationTimeout m_timeout;
    bool m_timeoutSet;
    std::uint32_t m_distributiveVersion;
    std::uint32_t m_distributiveBuild;
    std::int32_t m_productType;
    bool m_createSessionKey;
    // Shared between copies; never changed in place, only replaced.
    std::shared_ptr<std::wstring const> m_knownCryptoKey;
};

} // namespace velix::network
