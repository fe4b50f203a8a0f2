#pragma once
// Text between the layer's wide and UTF-16 forms and the UTF-8 that the
// sessions use with the server (client_encoding UTF8).

#include <string>
#include <string_view>

namespace oledb {

std::string Utf8(std::wstring_view text);
std::string Utf8(std::u16string_view text);
std::wstring WideFromUtf8(std::string_view text);
std::u16string Utf16FromUtf8(std::string_view text);
// Whether every byte is below 0x80: such text is the same, unit for unit, in
// every form.
bool AsciiOnly(std::string_view text);

} // namespace oledb
