#pragma once
// The address of one party of a message exchange: its component and the
// logical port meant, plus a free text that stays with the object. Addresses
// are the values of the "vq:From", "vq:To" and "vq:ReplyTo" headers, so they
// live in XML: an optional "Component" element (attributes Class, Type, Name,
// ID) and an optional "Port" element (attributes Name, InstanceID), each
// attribute only when its text is not empty. The port number and the free
// text never reach XML; an address read from XML has port number 443.
//
// The XML object registry knows the class under the name
// "class velix::network::CEndpointAddress" only between
// RegisterEndpointAddressXmlFactory and DeregisterEndpointAddressXmlFactory,
// which the program calls at start-up and at exit.

#include <string>

#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "quornel/endpoint_component.h"
#include "quornel/endpoint_port.h"

namespace velix::network {

class CEndpointAddress : public xml::xmlobject {
public:
    // The port has no name, number 443 and no instance id.
    explicit CEndpointAddress(CEndpointComponent const& component);
    CEndpointAddress(CEndpointComponent const& component, CEndpointPort const& port, std::wstring const& text);
    CEndpointAddress(CEndpointAddress const& other);
    // Reads the XML form from the node's children; missing elements and
    // attributes leave the defaults. Failures of the XML layer pass through.
    explicit CEndpointAddress(xml::pnode node);
    ~CEndpointAddress() override;

    CEndpointAddress& operator=(CEndpointAddress const& other);

    CEndpointComponent const& GetComponent() const;
    CEndpointComponent& GetComponent();
    CEndpointPort const& GetPort() const;
    void SetPort(CEndpointPort const& port);

    // Appends the XML form to the node's children.
    void Serialize(xml::pnode node) const;
    // The object registry's name for Serialize.
    void xml_save_state(xml::pnode node) const override;

private:
    CEndpointPort m_port;
    CEndpointComponent m_component;
    std::wstring m_text;
};

// The registry's factory: a new address read from the node.
SmartPtr<xml::xmlobject> CreateEndpointAddressFromXml(xml::pnode node);

// Adds the factory to the XML object registry, and removes it.
void RegisterEndpointAddressXmlFactory();
void DeregisterEndpointAddressXmlFactory();

} // namespace velix::network
