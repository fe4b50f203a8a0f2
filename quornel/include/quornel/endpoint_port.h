#pragma once
// The logical port of an endpoint: a port name (for example the serving
// module's), an instance of it and a port number. Ports order by name and
// then instance without regard to letter case, and the number takes no part,
// so the dispatcher's set of open ports holds one entry per name and instance.

#include <cstdint>
#include <string>

namespace velix::network {

class CEndpointPort {
public:
    // The number comes between the two texts.
    CEndpointPort(std::wstring const& name, std::uint16_t port, std::wstring const& instanceId);
    CEndpointPort(CEndpointPort const& other);
    CEndpointPort& operator=(CEndpointPort const& other);
    ~CEndpointPort();

    std::wstring GetName() const;
    std::wstring GetInstanceID() const;
    std::uint16_t GetPort() const;

    // Both texts empty, whatever the number.
    bool IsEmpty() const;

    // Names first, then instance ids, each compared as Windows compares texts
    // without regard to case; the number is never looked at.
    bool operator<(CEndpointPort const& other) const;

private:
    std::wstring m_name;
    std::wstring m_instanceId;
    std::uint16_t m_port;
};

} // namespace velix::network
