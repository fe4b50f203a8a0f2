#include "quornel/endpoint_address.h"

#include <cstdint>
#include <utility>

#include "ko/type_name.h"
#include "ko/xml_parser.h"

namespace velix::network {

namespace {

// The name the registry keys the factory by and "typeid" carries; it must be
// registered before any address is written or its factory registered.
ko::type_name_registration<CEndpointAddress> const kEndpointAddressTypeName("class velix::network::CEndpointAddress");

// The number an address has when nobody gave one, also every address read
// from XML: the number is never written.
constexpr std::uint16_t kDefaultPortNumber = 443;

wchar_t const kElementComponent[] = L"Component";
wchar_t const kElementPort[] = L"Port";
wchar_t const kAttrClass[] = L"Class";
wchar_t const kAttrType[] = L"Type";
wchar_t const kAttrName[] = L"Name";
wchar_t const kAttrId[] = L"ID";
wchar_t const kAttrInstanceId[] = L"InstanceID";

void PutAttribute(xml::pnode& element, wchar_t const* name, std::wstring const& text)
{
    if (!text.empty())
        (element << xml::attribute(name)) << text;
}

// The attribute's text; a missing attribute leaves a field at its default,
// which is always the empty text.
std::wstring AttributeText(xml::pnode const& element, wchar_t const* name)
{
    xml::pnode const attribute = element.get_attribute(name);
    return attribute.valid() ? attribute.get_value().as_wstring() : std::wstring();
}

} // namespace

CEndpointAddress::CEndpointAddress(CEndpointComponent const& component)
    : m_port(std::wstring(), kDefaultPortNumber, std::wstring()), m_component(component)
{
}

CEndpointAddress::CEndpointAddress(CEndpointComponent const& component, CEndpointPort const& port,
                                   std::wstring const& text)
    : m_port(port), m_component(component), m_text(text)
{
}

CEndpointAddress::CEndpointAddress(CEndpointAddress const& other)
    : SmartPtrObj(other), xml::xmlobject(other), m_port(other.m_port), m_component(other.m_component),
      m_text(other.m_text)
{
}

CEndpointAddress::CEndpointAddress(xml::pnode node) : m_port(std::wstring(), kDefaultPortNumber, std::wstring())
{
    if (node.exist_node(kElementComponent)) {
        xml::pnode const component = node >> xml::element(kElementComponent);
        m_component.SetClass(AttributeText(component, kAttrClass));
        m_component.SetType(AttributeText(component, kAttrType));
        m_component.SetName(AttributeText(component, kAttrName));
        m_component.SetID(AttributeText(component, kAttrId));
    }
    if (node.exist_node(kElementPort)) {
        xml::pnode const port = node >> xml::element(kElementPort);
        m_port = CEndpointPort(AttributeText(port, kAttrName), kDefaultPortNumber,
                               AttributeText(port, kAttrInstanceId));
    }
}

CEndpointAddress::~CEndpointAddress() = default;

CEndpointAddress& CEndpointAddress::operator=(CEndpointAddress const& other) = default;

CEndpointComponent const& CEndpointAddress::GetComponent() const { return m_component; }

CEndpointComponent& CEndpointAddress::GetComponent() { return m_component; }

CEndpointPort const& CEndpointAddress::GetPort() const { return m_port; }

void CEndpointAddress::SetPort(CEndpointPort const& port) { m_port = port; }

void CEndpointAddress::Serialize(xml::pnode node) const
{
    if (!m_component.IsEmpty()) {
        xml::pnode component = node << xml::element(kElementComponent);
        PutAttribute(component, kAttrClass, m_component.GetClass());
        PutAttribute(component, kAttrType, m_component.GetType());
        PutAttribute(component, kAttrName, m_component.GetName());
        PutAttribute(component, kAttrId, m_component.GetID());
    }
    if (!m_port.IsEmpty()) {
        xml::pnode port = node << xml::element(kElementPort);
        PutAttribute(port, kAttrName, m_port.GetName());
        PutAttribute(port, kAttrInstanceId, m_port.GetInstanceID());
    }
}

void CEndpointAddress::xml_save_state(xml::pnode node) const { Serialize(std::move(node)); }

SmartPtr<xml::xmlobject> CreateEndpointAddressFromXml(xml::pnode node)
{
    return SmartPtr<xml::xmlobject>(new CEndpointAddress(std::move(node)));
}

void RegisterEndpointAddressXmlFactory()
{
    XmlParser::RegisterObject(typeid(CEndpointAddress), &CreateEndpointAddressFromXml);
}

void DeregisterEndpointAddressXmlFactory() { XmlParser::DeregisterObject(typeid(CEndpointAddress)); }

} // namespace velix::network
