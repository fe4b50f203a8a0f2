#pragma once
// What writes itself as XML below a node it is given: message headers, header
// collections and messages.

#include "ko/xml.h"

namespace velix::messaging {

struct IXMLSerializable {
    // Appends the object's XML to the node's children.
    virtual void Serialize(xml::pnode node) const = 0;

protected:
    ~IXMLSerializable() = default;
};

} // namespace velix::messaging
