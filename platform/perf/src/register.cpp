// The provider functions as exports of the built-in AdvAPI32, which callers
// bind by name.

#include "platform/builtin_module.h"
#include "platform/perflib.h"

namespace platform::perf {

namespace {

template <typename F>
void* Address(F* function)
{
    return reinterpret_cast<void*>(function);
}

bool Register()
{
    return RegisterBuiltinModule(L"AdvAPI32.dll",
                                 {
                                     {"PerfStartProvider", Address(&::PerfStartProvider)},
                                     {"PerfSetCounterSetInfo", Address(&::PerfSetCounterSetInfo)},
                                     {"PerfCreateInstance", Address(&::PerfCreateInstance)},
                                     {"PerfDeleteInstance", Address(&::PerfDeleteInstance)},
                                     {"PerfStopProvider", Address(&::PerfStopProvider)},
                                     {"PerfSetULongCounterValue", Address(&::PerfSetULongCounterValue)},
                                     {"PerfIncrementULongCounterValue", Address(&::PerfIncrementULongCounterValue)},
                                     {"PerfDecrementULongCounterValue", Address(&::PerfDecrementULongCounterValue)},
                                 });
}

[[maybe_unused]] bool const g_registered = Register();

} // namespace

} // namespace platform::perf
