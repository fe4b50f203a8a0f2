#include "vtbase/buffer.h"

#include "platform/errors.h"
#include "vtbase/vt_error.h"

namespace VtBase::detail {

void ThrowBufferAllocationFailure(wchar_t const* function, wchar_t const* file, int line)
{
    ThrowError(ERROR_OUTOFMEMORY, file, line, function);
}

} // namespace VtBase::detail
