#pragma once
// The performance-counter provider's entry points, one process-wide table.
// Until a provider library is bound, every entry is a fallback that does
// nothing and reports success, so counter changes are silent no-ops.

#include "platform/types.h"

struct GUID;
struct HINSTANCE__;
struct PERF_COUNTERSET_INFO;
struct PERF_COUNTERSET_INSTANCE;

namespace qe::perf {

using PERFLIBREQUEST = ULONG (*)(ULONG requestCode, void* buffer, ULONG bufferSize);

struct PerfLibFunctions {
    using StartProviderFunction = ULONG (*)(GUID* providerGuid, PERFLIBREQUEST controlCallback, HANDLE* provider);
    using SetCounterSetInfoFunction = ULONG (*)(HANDLE provider, PERF_COUNTERSET_INFO* info, ULONG templateSize);
    using CreateInstanceFunction = PERF_COUNTERSET_INSTANCE* (*)(HANDLE provider, GUID const* counterSetGuid,
                                                                 wchar_t const* instanceName, ULONG instance);
    using DeleteInstanceFunction = ULONG (*)(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance);
    using StopProviderFunction = ULONG (*)(HANDLE provider);
    using ULongCounterFunction = ULONG (*)(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance, ULONG counterId,
                                           ULONG value);

    // Every entry a fallback, no module.
    constexpr PerfLibFunctions() noexcept = default;
    // Puts the fallbacks back and lets the module go.
    ~PerfLibFunctions();
    PerfLibFunctions(PerfLibFunctions const&) = delete;
    PerfLibFunctions& operator=(PerfLibFunctions const&) = delete;

    void SetFallbacks() noexcept;

    // The fallbacks: success and no effect. The one for starting the provider
    // stores the all-ones handle; the one for creating an instance returns the
    // all-ones instance.
    static ULONG FallbackStartProvider(GUID* providerGuid, PERFLIBREQUEST controlCallback, HANDLE* provider);
    static ULONG FallbackSetCounterSetInfo(HANDLE provider, PERF_COUNTERSET_INFO* info, ULONG templateSize);
    static PERF_COUNTERSET_INSTANCE* FallbackCreateInstance(HANDLE provider, GUID const* counterSetGuid,
                                                            wchar_t const* instanceName, ULONG instance);
    static ULONG FallbackDeleteInstance(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance);
    static ULONG FallbackStopProvider(HANDLE provider);
    static ULONG FallbackULongCounter(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance, ULONG counterId,
                                      ULONG value);

    StartProviderFunction startProvider = &FallbackStartProvider;
    SetCounterSetInfoFunction setCounterSetInfo = &FallbackSetCounterSetInfo;
    CreateInstanceFunction createInstance = &FallbackCreateInstance;
    DeleteInstanceFunction deleteInstance = &FallbackDeleteInstance;
    StopProviderFunction stopProvider = &FallbackStopProvider;
    ULongCounterFunction setULongCounterValue = &FallbackULongCounter;
    ULongCounterFunction incrementULongCounterValue = &FallbackULongCounter;
    ULongCounterFunction decrementULongCounterValue = &FallbackULongCounter;
    // The provider library, null while none is loaded.
    HINSTANCE__* module = nullptr;
};

// The process-wide table; it is in its fallback state before any code runs.
PerfLibFunctions& Functions();

} // namespace qe::perf
