#pragma once
// The machine root: the one host folder below which every Windows location of
// this machine lives (drives, the registry store, pipes ...).
//
// The environment variable VELIX_ROOT names it. When it is unset or empty the
// root is $HOME/.velix, and /var/lib/velix for a process without a home (a
// service). A relative VELIX_ROOT is taken against the working directory at the
// time it is read. The folder is created, with its parents, when it is read.

#include <cstdint>
#include <string>

namespace platform {

// The absolute host path of the machine root, without a trailing slash.
std::string MachineRoot();

// The path MachineRoot would read now (VELIX_ROOT, else the default), in the
// same form, without reading the root or making anything: for a caller that
// must first see whether a machine root is there at all.
std::string MachineRootSetting();

// Reads VELIX_ROOT again; tests call it after pointing the variable elsewhere.
void ReloadMachineRoot();

// Changes whenever the root is read again. State kept per machine root (an open
// store, cached lookups) compares it to notice that the machine changed under it,
// even when a new root happens to reuse an old path.
std::uint64_t MachineRootGeneration();

} // namespace platform
