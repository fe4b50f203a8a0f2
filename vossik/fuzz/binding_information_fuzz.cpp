// The IIS binding-information parser and the port reading, on arbitrary text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vossik/vossik.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring text;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    if (auto const fields = vossik::ParseBindingInformation(text))
        (void)vossik::PortOf(fields->port);
    return 0;
}
