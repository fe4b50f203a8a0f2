/*
 * Describes an object by its type name and address, and throws the exception for a failed pointer
 * cast, which carries the source, target and real types.
 */
#include "ko/smart_ptr.h"

#include <cstdio>
#include <typeinfo>

#include "ko/exceptions.h"
#include "ko/type_name.h"

std::string SmartPtrObj::ToString() const
{
    char address[32];
    std::snprintf(address, sizeof address, " {0x%llx}",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this)));
    return ko::printable_type_name(typeid(*this)) + address;
}

namespace ko::detail {

void throw_smart_ptr_cast(std::type_info const& from, std::type_info const& to, std::type_info const& real)
{
    throw EBadCastException(from, to, real);
}

} // namespace ko::detail
