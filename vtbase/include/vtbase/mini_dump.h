#pragma once
// Crash dumps of the process: "<program>-<tick count as %08X>.dmp" in the
// temporary folder, in the debugging library's format. The file is made new,
// the account's alone; a name that exists (or a link in its place) is never
// opened, the next tick value is taken instead.

#include <string>

#include "platform/exception_pointers.h"

namespace VtBase {

// The dump's path, or the text of the failure: "Can't create file in temp
// folder!", or the last error as "0x%08X (%u)" when the dump could not be
// written (the file is then left as it is). Never throws.
std::wstring WriteMiniDump(EXCEPTION_POINTERS const* pointers = nullptr) noexcept;

} // namespace VtBase
