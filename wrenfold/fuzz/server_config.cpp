// Arbitrary bytes as the server's configuration file through the dialog's
// configuration object and its getters, or as the text of a protected
// attribute through the unprotecting; the first byte picks which. Only the
// EGeneric family may come out, and a getter never raises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/value.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "wrenfold/config.h"
#include "wrenfold/crypto.h"

namespace {

constexpr wchar_t kFuzzConfigPath[] = L"C:\\Srv\\ServerConfig.xml";

// One machine root for the run, naming the install directory.
std::string const& ConfigHostPath()
{
    static platform::ScopedMachineRoot const root;
    static std::string const path = [] {
        std::vector<std::uint8_t> const value = platform::ToUtf16LeBytes(std::wstring(L"C:\\Srv\\") + L'\0');
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server",
                        L"VelixServerInstallDir", REG_SZ, value.data(), static_cast<DWORD>(value.size()));
        std::string const host = platform::HostPathFromWindows(kFuzzConfigPath);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        return host;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string const& host = ConfigHostPath();
    try {
        if (data[0] % 2 == 0) {
            {
                std::ofstream out(host, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<char const*>(data + 1), static_cast<std::streamsize>(size - 1));
            }
            change::CConfig const config(kFuzzConfigPath);
            // The getters raise nothing: anything that does ends the run here.
            [&config]() noexcept {
                (void)config.GetDataSource();
                (void)config.GetSchemaName();
                (void)config.GetUserName();
                (void)config.GetDbScriptsPath();
            }();
        } else {
            std::wstring text;
            for (std::size_t i = 1; i < size; ++i)
                text += static_cast<wchar_t>(data[i]);
            (void)change::CCrypto().Decrypt(_value_t(text));
        }
    } catch (EGeneric const&) {
        // Anything else leaves the target and fails the run.
    }
    return 0;
}
