#include "qe/perf.h"

#include <cstddef>
#include <cstdint>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/perflib.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace qe::perf {

namespace {

// Constant-initialised, so the table is ready even for code that runs while
// other libraries are still starting.
constinit PerfLibFunctions g_functions;

constexpr GUID kProviderGuid{0x09568b60, 0x5574, 0x4a9c, {0xa4, 0x18, 0x9c, 0x8e, 0x68, 0x0c, 0x6c, 0x9f}};

template <std::size_t N>
struct CounterSetTemplate {
    PERF_COUNTERSET_INFO info;
    PERF_COUNTER_INFO counters[N];
};

// Counters 1 to N: 32-bit raw counts, 8 bytes apart.
template <std::size_t N>
constexpr CounterSetTemplate<N> MakeTemplate(GUID const& counterSet)
{
    CounterSetTemplate<N> t{};
    t.info = {counterSet, kProviderGuid, static_cast<ULONG>(N), PERF_COUNTERSET_SINGLE_INSTANCE};
    for (ULONG i = 0; i < N; ++i)
        t.counters[i] = {i + 1, PERF_COUNTER_RAWCOUNT, 0, 4, PERF_DETAIL_NOVICE, 0, 8 * i};
    return t;
}

constexpr GUID kCommonGuid{0x4df6d699, 0xcba1, 0x42ef, {0x9a, 0xf2, 0x44, 0xe1, 0x90, 0x16, 0x76, 0x07}};
constexpr GUID kInstanceGuid{0xe31759ee, 0x810c, 0x4de2, {0xa4, 0xf3, 0xb9, 0xb0, 0xd3, 0x0c, 0x8a, 0x4a}};
constexpr GUID kActivityGuid{0x2873870c, 0x38b0, 0x47ff, {0xb5, 0x75, 0x14, 0xac, 0xc9, 0xe5, 0xe7, 0x1e}};

// The provider takes the templates through non-constant pointers.
constinit CounterSetTemplate<5> g_commonTemplate = MakeTemplate<5>(kCommonGuid);
constinit CounterSetTemplate<31> g_instanceTemplate = MakeTemplate<31>(kInstanceGuid);
constinit CounterSetTemplate<170> g_activityTemplate = MakeTemplate<170>(kActivityGuid);
static_assert(sizeof g_commonTemplate == 200 && sizeof g_instanceTemplate == 1032 &&
              sizeof g_activityTemplate == 5480);

struct CounterSet {
    PERF_COUNTERSET_INFO* info;
    ULONG templateSize;
    wchar_t const* instanceName;
    ULONG instanceId;
};

constexpr ULONG kSetCount = 3;

CounterSet const kSets[kSetCount] = {
    {&g_commonTemplate.info, sizeof g_commonTemplate, L"VtServerCounters.Common", 1},
    {&g_instanceTemplate.info, sizeof g_instanceTemplate, L"VtServerCounters.VelixInstance", 2},
    {&g_activityTemplate.info, sizeof g_activityTemplate, L"VtServerCounters.Activity", 3},
};

constinit HANDLE g_provider = nullptr;
constinit PERF_COUNTERSET_INSTANCE* g_instances[kSetCount] = {};

char const* const kOpen = "qe::perf::OpenServerCounters";

template <class F>
void BindOne(HMODULE module, char const* name, F& slot)
{
    if (FARPROC const address = GetProcAddress(module, name))
        slot = reinterpret_cast<F>(address);
}

void Bind()
{
    PerfLibFunctions& f = g_functions;
    f.SetFallbacks();
    HMODULE const module = LoadLibraryW(L"AdvAPI32.dll");
    if (!module)
        return;
    f.module = module;
    BindOne(module, "PerfStartProvider", f.startProvider);
    BindOne(module, "PerfSetCounterSetInfo", f.setCounterSetInfo);
    BindOne(module, "PerfCreateInstance", f.createInstance);
    BindOne(module, "PerfDeleteInstance", f.deleteInstance);
    BindOne(module, "PerfStopProvider", f.stopProvider);
    BindOne(module, "PerfSetULongCounterValue", f.setULongCounterValue);
    BindOne(module, "PerfIncrementULongCounterValue", f.incrementULongCounterValue);
    BindOne(module, "PerfDecrementULongCounterValue", f.decrementULongCounterValue);
}

// Back to the state of a fresh process; the provider's results do not matter.
void Unwind() noexcept
{
    PerfLibFunctions& f = g_functions;
    if (g_provider) {
        for (PERF_COUNTERSET_INSTANCE*& instance : g_instances) {
            if (instance)
                f.deleteInstance(g_provider, instance);
            instance = nullptr;
        }
        f.stopProvider(g_provider);
        g_provider = nullptr;
    }
    f.SetFallbacks();
}

void Open()
{
    PerfLibFunctions const& f = g_functions;
    Bind();
    GUID providerGuid = kProviderGuid;
    HANDLE provider = nullptr;
    if (ULONG const status = f.startProvider(&providerGuid, nullptr, &provider))
        Guard::ThrowSystemException(static_cast<int>(status), QE_THROW_PLACE(kOpen));
    g_provider = provider;
    for (CounterSet const& set : kSets) {
        if (ULONG const status = f.setCounterSetInfo(g_provider, set.info, set.templateSize))
            Guard::ThrowSystemException(static_cast<int>(status), QE_THROW_PLACE(kOpen));
    }
    for (ULONG i = 0; i < kSetCount; ++i) {
        g_instances[i] =
            f.createInstance(g_provider, &kSets[i].info->CounterSetGuid, kSets[i].instanceName, kSets[i].instanceId);
        if (!g_instances[i])
            Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(kOpen));
    }
}

void Change(PerfLibFunctions::ULongCounterFunction PerfLibFunctions::*function, char const* name, ULONG setIndex,
            ULONG counterId, ULONG value)
{
    // Only the three sets have instances; a larger index would read past them.
    if (setIndex >= kSetCount)
        Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_PARAMETER), QE_THROW_PLACE(name));
    if (ULONG const status = (g_functions.*function)(g_provider, g_instances[setIndex], counterId, value))
        Guard::ThrowSystemException(static_cast<int>(status), QE_THROW_PLACE(name));
}

} // namespace

void OpenServerCounters()
{
    // Opening again would lose the live registration without releasing it.
    if (g_provider)
        return;
    // Whatever raises on the way leaves nothing bound, started or registered.
    struct UnwindUnlessOpen {
        bool open = false;
        ~UnwindUnlessOpen()
        {
            if (!open)
                Unwind();
        }
    } guard;
    Open();
    guard.open = true;
}

void CloseServerCounters() noexcept { Unwind(); }

void IncCounterValue(ULONG setIndex, ULONG counterId, ULONG value)
{
    Change(&PerfLibFunctions::incrementULongCounterValue, "qe::perf::IncCounterValue", setIndex, counterId, value);
}

void DecCounterValue(ULONG setIndex, ULONG counterId, ULONG value)
{
    Change(&PerfLibFunctions::decrementULongCounterValue, "qe::perf::DecCounterValue", setIndex, counterId, value);
}

void SetCounterValue(ULONG setIndex, ULONG counterId, ULONG value)
{
    Change(&PerfLibFunctions::setULongCounterValue, "qe::perf::SetCounterValue", setIndex, counterId, value);
}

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
