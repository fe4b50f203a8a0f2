#pragma once
// The library's one trace object ("Tessick"), made when the library is loaded;
// the schema objects write their lines to it too.

#include "ko/vt_trace.h"

namespace dbinstaller {

VtBase::CVtTrace& ModuleTrace();

} // namespace dbinstaller
