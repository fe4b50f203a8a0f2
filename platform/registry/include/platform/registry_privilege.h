#pragma once
// Whether this process may load and unload registry hives (Windows asks for
// the restore and backup privileges). Until set, the answer is yes exactly when
// the process runs as root (effective user id 0). Enabling or disabling the
// privilege on a token sets it for the process; tests set it directly.

namespace platform {

void SetRegistryPrivilegeHeld(bool held);
bool RegistryPrivilegeHeld();

} // namespace platform
