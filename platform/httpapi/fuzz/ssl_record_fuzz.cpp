// The reader of a stored SSL binding and of its key name. The input is split
// into values: a name byte picks one of the known names, a type byte, a
// length byte and the data.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/httpapi.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static wchar_t const* const kNames[] = {L"sslcerthash", L"sslcertstorename", L"appid", L"defaultflags",
                                            L"defaultsslcertcheckmode", L"defaultsslctlidentifier",
                                            L"defaultsslctlstorename", L"other"};
    std::map<std::wstring, platform::RegistryValue> values;
    std::size_t at = 0;
    while (size - at >= 3) {
        std::wstring const name = kNames[data[at] % 8];
        platform::RegistryValue value;
        value.type = data[at + 1] % 12;
        std::size_t const length = std::min<std::size_t>(data[at + 2], size - at - 3);
        value.data.assign(data + at + 3, data + at + 3 + length);
        values[name] = std::move(value);
        at += 3 + length;
    }
    (void)platform::ReadSslBinding(values);
    std::wstring key;
    for (std::size_t i = 0; i < size; ++i)
        key.push_back(static_cast<wchar_t>(data[i]));
    (void)platform::ParseSslBindingKey(key);
    return 0;
}
