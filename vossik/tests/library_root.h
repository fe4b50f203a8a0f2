#pragma once
// What the library's tests set up in a fresh machine root: its trace in a
// file below C:\traces, and the product site's IIS configuration.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iis/admin.h"
#include "library.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace vossik_test {

inline void TraceLibraryToFile()
{
    DWORD const mask = 6, params = 1;
    std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    std::vector<BYTE> path = platform::ToUtf16LeBytes(L"C:\\traces");
    path.insert(path.end(), {0, 0});
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TracePath", REG_SZ, path.data(),
                    static_cast<DWORD>(path.size()));
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\VtVossikDll").c_str(), L"EnableMask", REG_DWORD, &mask, 4);
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\VtVossikDll").c_str(), L"ParamsMask", REG_DWORD, &params, 4);
    vossik::Trace().Reload();
}

// The site configuration the tests start from (VELIX_IIS_CONFIG).
inline void WriteSiteConfiguration(std::string const& source)
{
    std::filesystem::path const config = iis::ConfigurationPath();
    std::filesystem::create_directories(config.parent_path());
    std::ifstream in(source, std::ios::binary);
    std::ofstream(config, std::ios::binary) << in.rdbuf();
    platform::ResetReportedWindowsVersion();
}

} // namespace vossik_test
