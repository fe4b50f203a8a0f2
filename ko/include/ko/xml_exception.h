#pragma once
// The failure of the XML layer: a missing node or attribute, a bad property
// name. It carries named values only ("Text", "ParentNode", "Node" and, when
// the document failed to parse, the "xml.*" values of its parse error).

#include "ko/exceptions.h"

class EXmlException : public EGeneric {
public:
    using EGeneric::EGeneric;
};
