#include "ko/smart_ptr.h"

#include <cstdio>
#include <typeinfo>

#include "ko/type_name.h"

std::string SmartPtrObj::ToString() const
{
    char address[32];
    std::snprintf(address, sizeof address, " {0x%llx}",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this)));
    return ko::printable_type_name(typeid(*this)) + address;
}
