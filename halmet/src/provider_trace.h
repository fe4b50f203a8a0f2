#pragma once
// The provider library's trace stream, shared by every connection and command
// of the library. It starts without writers, so nothing is written until a
// creator's SetTraceFile gives it a file.

#include "ko/debug_stream.h"

TDebugStream& ProviderTraceStream();
