// What the library does when it comes into a process and leaves it, and
// its two exports.
#include "lusmere.h"
#include "reports/report_trace.h"

namespace {

VtBase::CVtTrace* g_lusmereTrace = nullptr;

VtBase::ITrace* LusmereModuleTrace() { return g_lusmereTrace; }

constinit reports::THSrvObjs g_lusmereSink(&LusmereModuleTrace);

// The loader gives a library its attach notification before its code is
// used: the trace object is made, the load traced, and the directory
// layer's and the toolkit's traces go to it from then on.
__attribute__((constructor)) void LusmereAttach()
{
    g_lusmereTrace = new VtBase::CVtTrace(L"Lusmere");
    g_lusmereTrace->Trace(VtBase::TraceInformation, L"DllMain: Lusmere.dll load");
    LdapHelper::set_trace_handler(&g_lusmereSink);
    reports::SetToolkitTrace(g_lusmereTrace);
}

__attribute__((destructor)) void LusmereDetach()
{
    reports::SetToolkitTrace(nullptr);
    delete g_lusmereTrace;
    g_lusmereTrace = nullptr;
}

} // namespace

namespace lusmere {

VtBase::ITrace* Trace() { return g_lusmereTrace; }

} // namespace lusmere

extern "C" IVtReportDataSource* VtGetReportDataSource() { return new CQuisterUAReportDataSource; }

extern "C" IVtReportDataSourceAsync* VtGetReportDataSourceAsync()
{
    return new TReportDataSourceAsync<CQuisterUAReportDataSource>;
}
