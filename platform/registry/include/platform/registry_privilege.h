#pragma once
// Whether this process may load and unload registry hives (Windows asks for
// the restore and backup privileges). Until set, the answer is yes exactly when
// the process runs as root (effective user id 0); tests set it directly. The
// process token holds the two privileges exactly when this says yes at the
// time the token is made. Hive loads ask this switch, not the caller's token:
// the token stand-in stands above the registry (it and the account store read
// the registry), so the registry cannot ask it whether a privilege is enabled.

namespace platform {

void SetRegistryPrivilegeHeld(bool held);
bool RegistryPrivilegeHeld();

} // namespace platform
