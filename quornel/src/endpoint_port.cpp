#include "quornel/endpoint_port.h"

#include "ko/strings.h"

namespace velix::network {

namespace {

// Texts that differ only in letter case are equal, so they are compared in
// one case. Windows' linguistic order of punctuation is not kept: only which
// texts are equal matters to the set of ports, and the order is a strict one.
int CompareNoCase(std::wstring const& a, std::wstring const& b) { return strlower(a).compare(strlower(b)); }

} // namespace

CEndpointPort::CEndpointPort(std::wstring const& name, std::uint16_t port, std::wstring const& instanceId)
    : m_name(name), m_instanceId(instanceId), m_port(port)
{
}

CEndpointPort::CEndpointPort(CEndpointPort const& other) = default;

CEndpointPort& CEndpointPort::operator=(CEndpointPort const& other) = default;

CEndpointPort::~CEndpointPort() = default;

std::wstring CEndpointPort::GetName() const { return m_name; }

std::wstring CEndpointPort::GetInstanceID() const { return m_instanceId; }

std::uint16_t CEndpointPort::GetPort() const { return m_port; }

bool CEndpointPort::IsEmpty() const { return m_name.empty() && m_instanceId.empty(); }

bool CEndpointPort::operator<(CEndpointPort const& other) const
{
    int const names = CompareNoCase(m_name, other.m_name);
    if (names != 0)
        return names < 0;
    return CompareNoCase(m_instanceId, other.m_instanceId) < 0;
}

} // namespace velix::network
