#include "qe/perf.h"

#include <cstdint>

#include "platform/module.h"

namespace qe::perf {

namespace {

// Constant-initialised, so the table is ready even for code that runs while
// other libraries are still starting.
constinit PerfLibFunctions g_functions;

} // namespace

PerfLibFunctions::~PerfLibFunctions() { SetFallbacks(); }

void PerfLibFunctions::SetFallbacks() noexcept
{
    startProvider = &FallbackStartProvider;
    setCounterSetInfo = &FallbackSetCounterSetInfo;
    createInstance = &FallbackCreateInstance;
    deleteInstance = &FallbackDeleteInstance;
    stopProvider = &FallbackStopProvider;
    setULongCounterValue = &FallbackULongCounter;
    incrementULongCounterValue = &FallbackULongCounter;
    decrementULongCounterValue = &FallbackULongCounter;
    if (module)
        FreeLibrary(module);
    module = nullptr;
}

ULONG PerfLibFunctions::FallbackStartProvider(GUID*, PERFLIBREQUEST, HANDLE* provider)
{
    if (provider)
        *provider = reinterpret_cast<HANDLE>(~std::uintptr_t{0});
    return 0;
}

ULONG PerfLibFunctions::FallbackSetCounterSetInfo(HANDLE, PERF_COUNTERSET_INFO*, ULONG) { return 0; }

PERF_COUNTERSET_INSTANCE* PerfLibFunctions::FallbackCreateInstance(HANDLE, GUID const*, wchar_t const*, ULONG)
{
    return reinterpret_cast<PERF_COUNTERSET_INSTANCE*>(~std::uintptr_t{0});
}

ULONG PerfLibFunctions::FallbackDeleteInstance(HANDLE, PERF_COUNTERSET_INSTANCE*) { return 0; }

ULONG PerfLibFunctions::FallbackStopProvider(HANDLE) { return 0; }

ULONG PerfLibFunctions::FallbackULongCounter(HANDLE, PERF_COUNTERSET_INSTANCE*, ULONG, ULONG) { return 0; }

PerfLibFunctions& Functions() { return g_functions; }

} // namespace qe::perf
