// What the library does when it comes into a process and leaves it, and
// its two exports.
#include "ferovin.h"
#include "reports/report_trace.h"

namespace {

VtBase::CVtTrace* g_ferovinTrace = nullptr;

VtBase::ITrace* FerovinModuleTrace() { return g_ferovinTrace; }

constinit reports::THSrvObjs g_ferovinSink(&FerovinModuleTrace);

// The loader gives a library its attach notification before its code is
// used: the trace object is made, the load traced, and the directory
// layer's and the toolkit's traces go to it from then on.
__attribute__((constructor)) void FerovinAttach()
{
    g_ferovinTrace = new VtBase::CVtTrace(L"Ferovin");
    g_ferovinTrace->Trace(VtBase::TraceInformation, L"DllMain: Ferovin.dll load");
    LdapHelper::set_trace_handler(&g_ferovinSink);
    reports::SetToolkitTrace(g_ferovinTrace);
}

__attribute__((destructor)) void FerovinDetach()
{
    reports::SetToolkitTrace(nullptr);
    delete g_ferovinTrace;
    g_ferovinTrace = nullptr;
}

} // namespace

namespace ferovin {

VtBase::ITrace* Trace() { return g_ferovinTrace; }

} // namespace ferovin

extern "C" IVtReportDataSource* VtGetReportDataSource() { return new CUsersElidDataSource; }

extern "C" IVtReportDataSourceAsync* VtGetReportDataSourceAsync()
{
    return new TReportDataSourceAsync<CUsersElidDataSource>;
}
