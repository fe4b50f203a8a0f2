// Arbitrary bytes as the UTF-8 texts a server sends (DNs, attribute names,
// diagnostic texts): decoding never fails, and what it gives comes back
// unchanged through an encoding and a second decoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wldap_common.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    std::wstring const text = wldap_detail::FromUtf8(bytes);
    if (text.size() > size)
        __builtin_trap();
    std::string const again = wldap_detail::ToUtf8(text);
    if (wldap_detail::FromUtf8(again) != text)
        __builtin_trap();
    return 0;
}
