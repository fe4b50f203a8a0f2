#pragma once
// The extension's trace ("ZEMIAPIExt"): errors at the warning level,
// everything else as information. A trace call never fails its caller.

namespace peltro {

void Trace(bool error, wchar_t const* format, ...);

} // namespace peltro
