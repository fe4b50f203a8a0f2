#pragma once
// The management server's performance counters, and the process-wide table of
// the performance-counter provider's entry points beneath them. Until a
// provider library is bound, every entry is a fallback that does nothing and
// reports success, so counter changes are silent no-ops.
//
// One provider (09568b60-5574-4a9c-a418-9c8e680c6c9f) with three
// single-instance counter sets of 32-bit raw counters numbered from 1:
//   set 0  4df6d699-cba1-42ef-9af2-44e190167607    5 counters  "VtServerCounters.Common"         id 1
//   set 1  e31759ee-810c-4de2-a4f3-b9b0d30c8a4a   31 counters  "VtServerCounters.VelixInstance"  id 2
//   set 2  2873870c-38b0-47ff-b575-14acc9e5e71e  170 counters  "VtServerCounters.Activity"       id 3
//
// There is no lock: the counter changes read the bound functions and the
// instances as they stand, so opening and closing must not overlap with
// counter changes on other threads (the server opens the counters when it
// makes its server object and closes them when it destroys it).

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

// Binds the provider functions of "AdvAPI32.dll" by name (a missing module or
// function keeps its fallback), starts the provider, registers the three sets
// and creates their instances. A failure undoes all of it and raises the
// system exception with the failing status (or, when an instance cannot be
// made, the last error). Without the provider all of it succeeds and does
// nothing. While the counters are open a second call does nothing: the first
// registration stays, and one close ends it.
void OpenServerCounters();
// Deletes the instances, stops the provider and puts the fallbacks back;
// ignores every failure.
void CloseServerCounters() noexcept;

// Change counter counterId of the set: add, subtract (both wrapping modulo
// 2^32) or set the value. A failing status of the provider raises the system
// exception with it; a set index above 2 raises it with ERROR_INVALID_PARAMETER
// before anything is called.
void IncCounterValue(ULONG setIndex, ULONG counterId, ULONG value);
void DecCounterValue(ULONG setIndex, ULONG counterId, ULONG value);
void SetCounterValue(ULONG setIndex, ULONG counterId, ULONG value);

} // namespace qe::perf
