#include "quornel/endpoint_component.h"

namespace velix::network {

CEndpointComponent::CEndpointComponent() = default;

CEndpointComponent::CEndpointComponent(std::wstring const& componentClass, std::wstring const& type,
                                       std::wstring const& name, std::wstring const& id)
    : m_class(componentClass), m_type(type), m_name(name), m_id(id)
{
}

CEndpointComponent::CEndpointComponent(CEndpointComponent const& other) = default;

CEndpointComponent& CEndpointComponent::operator=(CEndpointComponent const& other) = default;

CEndpointComponent::~CEndpointComponent() = default;

std::wstring CEndpointComponent::GetClass() const { return m_class; }

std::wstring CEndpointComponent::GetType() const { return m_type; }

std::wstring CEndpointComponent::GetName() const { return m_name; }

std::wstring CEndpointComponent::GetID() const { return m_id; }

void CEndpointComponent::SetClass(std::wstring const& componentClass) { m_class = componentClass; }

void CEndpointComponent::SetType(std::wstring const& type) { m_type = type; }

void CEndpointComponent::SetName(std::wstring const& name) { m_name = name; }

void CEndpointComponent::SetID(std::wstring const& id) { m_id = id; }

bool CEndpointComponent::IsEmpty() const { return m_class.empty() && m_type.empty() && m_name.empty() && m_id.empty(); }

} // namespace velix::network
