#include "qe/secure_buf.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace qe {

void ThrowSysException()
{
    Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE("qe::ThrowSysException"));
}

void ThrowSysExceptionCode(int code)
{
    Guard::ThrowSystemException(code, QE_THROW_PLACE("qe::ThrowSysExceptionCode"));
}

} // namespace qe
