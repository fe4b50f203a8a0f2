#pragma once
// The owner the locks record for a hold taken detached: no thread's, so that
// the detached release of any thread finds it.

#include <cstdint>

namespace ko::detail {

inline constexpr std::uint32_t kDetached = 0;

} // namespace ko::detail
