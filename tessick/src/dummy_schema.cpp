#include "dummy_schema.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace dbinstaller {

void CDummySchema::Fail(wchar_t const* argument) const
{
    qe::Guard::ThrowArgumentException(argument, m_message, QE_THROW_PLACE("dbinstaller::CDummySchema::Fail"));
}

} // namespace dbinstaller
