#include "library.h"

#include <memory>

namespace {

// Made at load, before any export can run, and gone at unload.
std::unique_ptr<VtBase::CVtTrace> const g_trace = std::make_unique<VtBase::CVtTrace>(L"VtVossikDll");

} // namespace

VtBase::CVtTrace& vossik::Trace()
{
    return *g_trace;
}
