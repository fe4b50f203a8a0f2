#include "quornel_shell/shell_trace.h"

#include "qe/vt_trace_service.h"

namespace qox {

SmartPtr<qe::ITraceService> const& ShellTraceService()
{
    static SmartPtr<qe::ITraceService> const service(new qe::CVtTraceService(L"QuornelShell"));
    return service;
}

} // namespace qox
