#pragma once
// What a received frame must agree with before any of its body is joined.

#include <cstdint>

#include "quornel/zemp_frame.h"

namespace zemp {

// Raises an invalid-operation error of the function for a frame whose body
// does not fit what it is joined into: a frame size beyond the bytes the
// frame holds, an offset or body running past its own full size, the bytes
// joined so far plus its body running past the full size it is joined into,
// or that full size over ZEMP_JOIN_LIMIT. Nothing is changed.
void CheckFrameFits(IZempFrame& frame, std::uint64_t joined, std::uint64_t fullSize, char const* function);

} // namespace zemp
