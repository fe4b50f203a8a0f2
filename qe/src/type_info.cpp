#include "qe/type_info.h"

#include "ko/type_name.h"

namespace qe {

TypeInfo::TypeInfo() noexcept
{
    class Nil {};
    m_type = &typeid(Nil);
}

char const* TypeInfo::GetName() const { return ko::printable_type_name_c(*m_type); }

} // namespace qe
