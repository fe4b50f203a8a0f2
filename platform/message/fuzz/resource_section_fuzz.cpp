// The resource section of a library file: the ELF headers that lead to it and
// the tables it holds, both read from bytes of a file nobody checked.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "resource_section.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (auto const section = platform::resources::FindSection(data, size))
        (void)platform::resources::ParseSection(*section);
    (void)platform::resources::ParseSection(std::string_view(reinterpret_cast<char const*>(data), size));
    return 0;
}
