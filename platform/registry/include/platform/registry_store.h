#pragma once
// Where the registry of a machine root is kept: one file below the root,
// made by the first process that opens the registry there. Its presence
// tells a prepared machine root from a folder that merely has the name.

#include <string>

namespace platform {

// The store file of the machine root at the host path given.
std::string RegistryStoreFile(std::string const& machineRoot);

} // namespace platform
