// Arbitrary bytes as the server's "ServerConfig.xml", read through
// GetServerEnvironment in one machine root whose registry names the folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "vossik/vossik.h"

namespace {

// The root for the whole run; the file's host path in it.
std::string const& ServerConfigHostPath()
{
    static platform::ScopedMachineRoot const root;
    static std::string const path = [] {
        std::vector<std::uint8_t> const value = platform::ToUtf16LeBytes(std::wstring(L"C:\\Srv\\") + L'\0');
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server",
                        L"VelixServerInstallDir", REG_SZ, value.data(), static_cast<DWORD>(value.size()));
        std::string const host = platform::HostPathFromWindows(L"C:\\Srv\\ServerConfig.xml");
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        return host;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const& host = ServerConfigHostPath();
    {
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    vossik::ServerEnvironment environment;
    (void)vossik::GetServerEnvironment(&environment);
    return 0;
}
