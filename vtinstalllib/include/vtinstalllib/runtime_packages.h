#pragma once
// The runtime packages the product's components need: redistributable
// installers carried as resources of the installer main library. The table is
// built once, on first use (the agent's start-up makes it in its place), and
// lives to the end of the process.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct CRuntimeEx {
    // The id of the package's "BINARY" resource in the installer main library.
    std::int32_t m_resourceId = 0;
    // The name under which the installer is written and run.
    std::wstring m_installerFile;
    // Windows Installer product codes in registry form; a pair of empty codes
    // never matches.
    std::array<std::pair<std::wstring, std::wstring>, 3> m_productCodes;
};

// The built-in packages, in the order they are checked and installed.
std::vector<CRuntimeEx> const& RuntimePackages();
