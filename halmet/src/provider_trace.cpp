#include "provider_trace.h"

TDebugStream& ProviderTraceStream()
{
    // One per loaded library, made on first use and gone when it unloads.
    static TDebugStream stream;
    return stream;
}
