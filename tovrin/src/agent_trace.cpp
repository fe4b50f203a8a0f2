#include "tovrin/agent_trace.h"

namespace Tovrin {

VtBase::CVtTrace& Trace()
{
    static VtBase::CVtTrace trace(L"Tovrin");
    return trace;
}

} // namespace Tovrin
