#pragma once
// Where crash dumps go: not below the working directory (a service's is the
// system folder) but one folder below the machine root that only the
// process's user may enter, since a dump tells much about the process.

#include <string>

namespace platform {

// The folder in Windows form ("C:\ProgramData\Velix\Dumps"), created with its
// parents; the folder itself is made or narrowed to mode 0700. Empty when it
// cannot be made, is no folder, or belongs to another user.
std::string CrashDumpFolder();

} // namespace platform
