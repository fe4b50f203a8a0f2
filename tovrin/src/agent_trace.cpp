#include "tovrin/agent_trace.h"

#include "vtbase/func_trace_context.h"

namespace Tovrin {

VtBase::CVtTrace& Trace()
{
    static VtBase::CVtTrace trace(L"Tovrin");
    // The agent's function contexts and scope lines write here.
    static bool const bound = (VtBase::SetModuleTrace(&trace), true);
    (void)bound;
    return trace;
}

} // namespace Tovrin
