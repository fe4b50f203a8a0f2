// The registry of XML-serialisable types.

#include "ko/xml_parser.h"

#include <map>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "ko/multi_lock.h"
#include "ko/type_name.h"
#include "xml_internal.h"

namespace {

struct Registry {
    TMultiLock lock;
    std::map<std::string, xml::object_factory> factories;
};

// Made on first use, so that registrations from static objects of any
// library find it, and kept to the end of the process for their removal.
Registry& TheRegistry()
{
    static Registry* const registry = new Registry;
    return *registry;
}

} // namespace

std::string xml::xmlobject::GetTypeName() const { return ko::printable_type_name(typeid(*this)); }

void XmlParser::RegisterObject(std::type_info const& type, xml::object_factory factory)
{
    std::string const name = ko::printable_type_name(type);
    Registry& r = TheRegistry();
    TMultiLockGuard const guard(r.lock, TMultiLockGuard::Write);
    r.factories[name] = factory;
}

void XmlParser::DeregisterObject(std::type_info const& type)
{
    std::string const name = ko::printable_type_name(type);
    Registry& r = TheRegistry();
    TMultiLockGuard const guard(r.lock, TMultiLockGuard::Write);
    r.factories.erase(name);
}

SmartPtr<xml::xmlobject> XmlParser::XmlParserFactory(std::string const& typeName, xml::pnode node)
{
    Registry& r = TheRegistry();
    TMultiLockGuard const guard(r.lock, TMultiLockGuard::Read);
    auto const found = r.factories.find(typeName);
    if (found == r.factories.end())
        throw EGeneric({"typeid", typeName}, {"Text", xml::detail::xml_text(xml::detail::kTextNotRegistered)});
    // The factory runs under the read lock, so it cannot be removed meanwhile.
    return found->second(std::move(node));
}
