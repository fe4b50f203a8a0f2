#include "qe/atl_exception.h"

namespace ATL {

void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

} // namespace ATL
