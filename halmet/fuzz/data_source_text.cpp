// The data source text of the connection settings, as any UTF-32 text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pg_data_source.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring text;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    if (auto const address = oledb::ParseDataSource(text)) {
        // A port, when there is one, is a number libpq accepts.
        if (!address->port.empty() && (std::stoul(address->port) < 1 || std::stoul(address->port) > 65535))
            __builtin_trap();
    }
    oledb::DatabaseForCatalog(text);
    return 0;
}
