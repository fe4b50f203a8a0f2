#pragma once
// Objects that can live in an XML node, and the process-wide callback that
// rebuilds them from one when a value is read back.

#include <string>

#include "ko/smart_ptr.h"
#include "ko/xml.h"

namespace xml {

class xmlobject : public virtual SmartPtrObj {
public:
    // The name written into "typeid": by default the registered printable name
    // of the dynamic class, such as "class TXmlStorage".
    virtual std::string GetTypeName() const;
    // Writes the object's content into the node.
    virtual void xml_save_state(pnode node) const = 0;
};

// Builds a new object from the node that holds its state.
using object_factory = SmartPtr<xmlobject> (*)(pnode node);
// Builds the object a node names by its type name.
using factory_callback = SmartPtr<xmlobject> (*)(std::string const& typeName, pnode node);

// Replaces the process-wide callback that pnode::get_value uses. Until a
// program installs one, reading an object raises EGeneric (2003).
void xml_register_factory(factory_callback callback);
// The installed callback.
factory_callback xml_current_factory();

} // namespace xml
