// The texts the provider takes from outside: the input as a server address,
// as a script file cut at its "/" lines, and as a statement whose markers are
// renumbered. Blocks keep the script's text in order; markers change nothing
// but the one character each.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "script_text.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);

    std::wstring wide;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        wide += static_cast<wchar_t>((data[i] << 8) | data[i + 1]);
    if (auto const address = tarvish::ParseAddress(wide)) {
        if (address->host.empty() || address->service.empty())
            std::abort();
        if (!address->port.empty() && (std::atoi(address->port.c_str()) < 1 || std::atoi(address->port.c_str()) > 65535))
            std::abort();
    }

    std::size_t at = 0;
    for (std::string const& block : tarvish::SplitScript(bytes)) {
        std::size_t const found = bytes.find(block, at);
        if (block.empty() || found == std::string::npos)
            std::abort();
        at = found + block.size();
    }

    std::string const renumbered = tarvish::ServerMarkers(bytes);
    if (renumbered.size() != bytes.size())
        std::abort();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (renumbered[i] != bytes[i] && !(bytes[i] == ':' && renumbered[i] == '$'))
            std::abort();
    return 0;
}
