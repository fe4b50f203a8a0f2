#pragma once
// The decrements of the server's performance counters, logged in a test's
// probe beside what the activities do so that their order shows, and the
// counter block of the set they last changed. A fixture puts RecordDecrement
// in the provider's function table and the real one back when it ends.

#include <mutex>
#include <string>

#include "platform/perflib.h"
#include "qe/perf.h"
#include "toys.h"

namespace meridot_test {

inline std::mutex g_counterLock;
inline drumlet_test::CProbe* g_counterProbe = nullptr;
inline PERF_COUNTERSET_INSTANCE* g_instance = nullptr;
inline qe::perf::PerfLibFunctions::ULongCounterFunction g_realDecrement = nullptr;

inline ULONG RecordDecrement(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance, ULONG counterId, ULONG value)
{
    {
        std::lock_guard lock(g_counterLock);
        g_instance = instance;
        if (g_counterProbe)
            g_counterProbe->Log(L"counter " + std::to_wstring(instance ? instance->InstanceId : 0) + L"/" +
                                std::to_wstring(counterId) + L" -" + std::to_wstring(value));
    }
    return g_realDecrement(provider, instance, counterId, value);
}

} // namespace meridot_test
