#pragma once
// How long a test waits for what another thread or process brings about: far
// beyond what that takes on a loaded machine. A wait ends as soon as its
// object is signalled; the bound only turns a hang into a failure.

#include "platform/types.h"

inline constexpr DWORD kPatienceMs = 60'000;
