#pragma once
// The program's library folder, where "Name.dll" is found as libName.so: the
// folder of the running executable, or the folder that the environment variable
// VELIX_LIBRARY_DIR names (read once), or one set here.

#include <string>

namespace platform {

// The host path of the folder, without a trailing slash.
std::string LibraryFolder();

// Overrides the folder; an empty path returns to the default. For tests and
// hosts that keep their plug-ins elsewhere.
void SetLibraryFolder(std::string const& hostFolder);

// The host file name a Windows library name maps to: "Name.dll" and "Name"
// give "libName.so"; any other extension stays part of the name
// ("Name.ocx" gives "libName.ocx.so").
std::string HostLibraryFileName(std::wstring const& windowsFileName);

} // namespace platform
