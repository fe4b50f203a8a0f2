// Feeds arbitrary bytes to the share table reader: the input's first line is
// a UNC path (UTF-8), the rest the table file. A path resolves to nothing or
// to a host path below a folder the table names, never above it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "platform/machine_root.h"
#include "platform/net_share.h"
#include "platform/scoped_machine_root.h"

namespace {

std::wstring WidenShareFuzzText(std::string_view text)
{
    std::wstring out;
    for (char const c : text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    std::size_t const cut = input.find('\n');
    std::string_view const path = input.substr(0, cut);
    std::string_view const table = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    ::mkdir((platform::MachineRoot() + "/net").c_str(), 0755);
    {
        std::ofstream out(platform::ShareTablePath(), std::ios::binary | std::ios::trunc);
        out.write(table.data(), static_cast<std::streamsize>(table.size()));
    }
    DWORD error = 0;
    std::string const host = platform::HostPathFromUnc(WidenShareFuzzText(path), error);
    if (host.empty()) {
        if (error == 0)
            std::abort();
        return 0;
    }
    if (error != 0 || host[0] != '/')
        std::abort();
    // No step of the result climbs: ".." is resolved within the share.
    std::string const bounded = host + "/";
    if (bounded.find("/../") != std::string::npos || bounded.find("/./") != std::string::npos)
        std::abort();
    IsNetworkAlive(nullptr);
    return 0;
}
