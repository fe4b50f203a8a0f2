#pragma once
// Where the registry of a machine root is kept: one file below the root,
// made by the first process that opens the registry there. Its presence
// tells a prepared machine root from a folder that merely has the name.

#include <cstddef>
#include <string>

namespace platform {

// The store file of the machine root at the host path given.
std::string RegistryStoreFile(std::string const& machineRoot);

// Deletes the keys made volatile, with everything below them (the machine
// restarts); the number of volatile keys that were at the top of what went.
std::size_t DropVolatileKeys();

} // namespace platform
