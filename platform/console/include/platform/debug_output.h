#pragma once
// Debugger output. Without a debugger the text goes nowhere, as on Windows,
// unless VELIX_DEBUG_OUTPUT=stderr; tests install a sink of their own.

#include <functional>
#include <string_view>

#include "platform/types.h"

void OutputDebugStringA(char const* text);
void OutputDebugStringW(wchar_t const* text); // converted to the ANSI page first
BOOL IsDebuggerPresent();

namespace platform {
using DebugOutputSink = std::function<void(std::string_view text)>;
// Replaces the sink; an empty one restores the default. Returns the previous one.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);
} // namespace platform
