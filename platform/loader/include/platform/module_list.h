#pragma once
// The images mapped into this process (program, shared libraries, the vDSO),
// as the loader sees them right now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct LoadedModule {
    std::uintptr_t base = 0; // first byte of the image; the module's HMODULE
    std::uintptr_t size = 0; // up to the end of its last segment, in whole pages
    std::uintptr_t bias = 0; // what was added to the file's addresses when it was mapped
    std::string path;        // host path; the vDSO has a name and no file
    bool isProgram = false;
};

// The program first, then the libraries in the order they were loaded.
std::vector<LoadedModule> LoadedModules();

// The module whose image holds the address.
std::optional<LoadedModule> ModuleContaining(std::uintptr_t address);

// The name Windows would give the module (the file name without folder and
// extension): "libko.so" is "ko", "libstdc++.so.6" is "stdc++", a program file
// keeps its name.
std::string ModuleNameFromPath(std::string_view hostPath);

} // namespace platform
