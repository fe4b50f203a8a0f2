#pragma once
// The party behind an endpoint: its class (the role, such as server or
// console), its type (the product or console kind), its name (usually a
// computer name) and its id.

#include <string>

namespace velix::network {

class CEndpointComponent {
public:
    // All four texts empty.
    CEndpointComponent();
    CEndpointComponent(std::wstring const& componentClass, std::wstring const& type, std::wstring const& name,
                       std::wstring const& id);
    CEndpointComponent(CEndpointComponent const& other);
    CEndpointComponent& operator=(CEndpointComponent const& other);
    ~CEndpointComponent();

    std::wstring GetClass() const;
    std::wstring GetType() const;
    std::wstring GetName() const;
    std::wstring GetID() const;

    void SetClass(std::wstring const& componentClass);
    void SetType(std::wstring const& type);
    void SetName(std::wstring const& name);
    void SetID(std::wstring const& id);

    // All four texts empty.
    bool IsEmpty() const;

private:
    std::wstring m_class;
    std::wstring m_type;
    std::wstring m_name;
    std::wstring m_id;
};

} // namespace velix::network
