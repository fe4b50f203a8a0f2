#pragma once
// UTF-8 and GUID texts as the directory keeps them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Yarrick2::detail {

// Malformed UTF-8 becomes U+FFFD, one for each byte that starts no valid sequence.
std::wstring FromUtf8(std::string_view bytes);
// Characters beyond Unicode (or surrogates) become U+FFFD.
std::string ToUtf8(std::wstring_view text);
std::wstring Lower(std::wstring text);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case, Windows byte order;
// empty for anything other than 16 bytes.
std::wstring GuidText(std::string_view bytes);

} // namespace Yarrick2::detail
