// The provider functions as exports of the built-in AdvAPI32, which callers
// bind by name.

#include "platform/builtin_module.h"
#include "platform/perflib.h"

namespace platform::perf {

namespace {

// Pairs each export name with the address of the global function of that name; the leading ::
// reaches past the enclosing platform::perf namespace. The result is whatever
// RegisterBuiltinModule reports.
bool Register()
{
    return RegisterBuiltinModule(L"AdvAPI32.dll",
                                 {
                                     {"PerfStartProvider", ExportAddress(&::PerfStartProvider)},
                                     {"PerfSetCounterSetInfo", ExportAddress(&::PerfSetCounterSetInfo)},
                                     {"PerfCreateInstance", ExportAddress(&::PerfCreateInstance)},
                                     {"PerfDeleteInstance", ExportAddress(&::PerfDeleteInstance)},
                                     {"PerfStopProvider", ExportAddress(&::PerfStopProvider)},
                                     {"PerfSetULongCounterValue", ExportAddress(&::PerfSetULongCounterValue)},
                                     {"PerfIncrementULongCounterValue", ExportAddress(&::PerfIncrementULongCounterValue)},
                                     {"PerfDecrementULongCounterValue", ExportAddress(&::PerfDecrementULongCounterValue)},
                                 });
}

// Initialising this constant is what runs Register, during static initialisation, so no caller has
// to. Nothing reads the value afterwards, hence maybe_unused; dropping the constant would drop the
// registration with it.
[[maybe_unused]] bool const g_registered = Register();

} // namespace

} // namespace platform::perf
