#pragma once
// The registry of XML-serialisable types: one process-wide map from printable
// type name to object factory, guarded by one reader/writer lock. Every
// deliverable registers its types when it is loaded and removes them when it
// goes; XmlParserFactory is the callback programs install with
// xml::xml_register_factory.

#include <string>
#include <typeinfo>

#include "ko/smart_ptr.h"
#include "ko/xml_object.h"

class XmlParser {
public:
    // Sets the factory for the type's printable name, replacing an earlier one.
    static void RegisterObject(std::type_info const& type, xml::object_factory factory);
    static void DeregisterObject(std::type_info const& type);
    // The object the registered factory builds from the node; a name not in
    // the registry raises EGeneric with "typeid" (the name) and "Text" (2005).
    static SmartPtr<xml::xmlobject> XmlParserFactory(std::string const& typeName, xml::pnode node);
};

// A static instance registers T for the life of the program, built by a
// constructor of Impl taking the node. T's printable name must be registered
// (ko::register_type_name) before this object is constructed.
template <class T, class Impl = T>
class ObjectFactory {
public:
    ObjectFactory() { XmlParser::RegisterObject(typeid(T), &Create); }
    ~ObjectFactory() { XmlParser::DeregisterObject(typeid(T)); }
    ObjectFactory(ObjectFactory const&) = delete;
    ObjectFactory& operator=(ObjectFactory const&) = delete;

    static SmartPtr<xml::xmlobject> Create(xml::pnode node) { return SmartPtr<xml::xmlobject>(new Impl(node)); }
};
