#pragma once
// Walks for the dump writer and StackWalk64.

#include <cstdint>
#include <vector>

#include "platform/context.h"
#include "session.h"

namespace platform::dbghelp {

std::vector<WalkFrame> WalkFrom(Session& session, Registers const& start, std::size_t maxFrames);

// The stack of the calling thread from the frame that returns to callerReturn,
// given the registers captured in the function that callerReturn returns from.
std::vector<WalkFrame> WalkCaller(Session& session, CONTEXT const& here, std::uint64_t callerReturn,
                                  std::size_t maxFrames);

} // namespace platform::dbghelp
