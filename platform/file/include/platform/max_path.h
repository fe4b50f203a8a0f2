#pragma once
// The classic limit of a Windows path in characters, terminator included.

#include "platform/types.h"

inline constexpr DWORD MAX_PATH = 260;
