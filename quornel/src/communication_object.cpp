#include "quornel/communication_object.h"

#include "ko/type_name.h"

namespace velix::network {

namespace {

// The interface of every instance, named as the Windows compiler names it.
ko::type_name_registration<ICommunicationObject> const kCommunicationObjectTypeName("struct velix::network::ICommunicationObject");

} // namespace

std::string detail::CommunicationObjectFunction(std::type_info const& iface, char const* member)
{
    std::string name = "velix::network::CCommunicationObject<" + ko::printable_type_name(iface);
    // The compiler parts two closing brackets with a blank.
    name += name.back() == '>' ? " >" : ">";
    return name + "::" + member;
}

} // namespace velix::network
