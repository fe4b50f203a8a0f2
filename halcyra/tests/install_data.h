#pragma once
// The data files a server install folder holds beside its configuration.

#include <filesystem>
#include <string>

#include "platform/host_path.h"

namespace halcyra_test {

// Where the tests' servers are installed.
inline constexpr wchar_t kInstall[] = L"C:\\Srv\\";

// Copies the alert-data schema, which Start reads, into the folder.
inline void CopyInstallDataToHost(std::filesystem::path const& folder)
{
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::path(HALCYRA_INSTALL_DATA) / "UaDataSchema.xml",
                               folder / "UaDataSchema.xml", std::filesystem::copy_options::overwrite_existing);
}

inline void CopyInstallData(std::wstring const& windowsFolder)
{
    CopyInstallDataToHost(platform::HostPathFromWindows(windowsFolder));
}

} // namespace halcyra_test
