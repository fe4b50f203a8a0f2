#pragma once
// How urgently an instance's work runs: Immediate work goes before Normal work
// and is never held back by the load limit.

#include <cstdint>

namespace Velix {

enum class EExecutionPriority : std::int32_t { Immediate = 0, Normal = 1 };

} // namespace Velix
