#include "vtinstalllib/install_trace.h"

namespace VtInstallLib {

VtBase::CVtTrace& Trace()
{
    static VtBase::CVtTrace trace(L"VtInstallLib");
    return trace;
}

} // namespace VtInstallLib
