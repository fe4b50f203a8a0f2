#include "quornel/session_parameters.h"

#include <utility>

namespace velix::network {

namespace {

constexpr std::uint32_t kDistributiveVersion = 0x00080008;
constexpr std::uint32_t kDistributiveBuild = 0x3E130000;
constexpr std::int32_t kNoProductType = -1;

} // namespace

CSessionParameters::CSessionParameters(qe::CGuid const& sessionGuid, CEndpointAddress const& remoteAddress,
                                       CEndpointAddress const& localAddress)
    : m_sessionGuid(sessionGuid), m_remoteAddress(remoteAddress), m_localAddress(localAddress), m_timeoutSet(false),
      m_distributiveVersion(kDistributiveVersion), m_distributiveBuild(kDistributiveBuild),
      m_productType(kNoProductType), m_createSessionKey(false)
{
}

CSessionParameters::CSessionParameters(CSessionParameters const& other) = default;

CSessionParameters& CSessionParameters::operator=(CSessionParameters const& other) = default;

CSessionParameters::~CSessionParameters() = default;

qe::CGuid const& CSessionParameters::GetSessionGuid() const { return m_sessionGuid; }

CEndpointAddress& CSessionParameters::GetRemoteAddress() { return m_remoteAddress; }

CEndpointAddress const& CSessionParameters::GetRemoteAddress() const { return m_remoteAddress; }

CEndpointAddress& CSessionParameters::GetLocalAddress() { return m_localAddress; }

CEndpointAddress const& CSessionParameters::GetLocalAddress() const { return m_localAddress; }

std::vector<std::uint8_t>& CSessionParameters::GetServerData() { return m_serverData; }

std::vector<std::uint8_t> const& CSessionParameters::GetServerData() const { return m_serverData; }

CCommunicationTimeout& CSessionParameters::GetCommunicationTimeout() { return m_timeout; }

CCommunicationTimeout const& CSessionParameters::GetCommunicationTimeout() const { return m_timeout; }

void CSessionParameters::SetCommunicationTimeout(CCommunicationTimeout const& timeout)
{
    m_timeout = timeout;
    m_timeoutSet = true;
}

bool CSessionParameters::HasCommunicationTimeout() const { return m_timeoutSet; }

std::uint32_t CSessionParameters::GetDistributiveVersion() const { return m_distributiveVersion; }

std::uint32_t CSessionParameters::GetDistributiveBuild() const { return m_distributiveBuild; }

std::int32_t CSessionParameters::GetProductType() const { return m_productType; }

bool CSessionParameters::GetCreateSessionKey() const { return m_createSessionKey; }

void CSessionParameters::SetKnownCryptoKey(std::wstring key)
{
    m_knownCryptoKey = std::make_shared<std::wstring const>(std::move(key));
}

bool CSessionParameters::HasKnownCryptoKey() const { return m_knownCryptoKey != nullptr; }

std::wstring CSessionParameters::GetKnownCryptoKey() const
{
    return m_knownCryptoKey ? *m_knownCryptoKey : std::wstring();
}

} // namespace velix::network
