/*
 * Converts text between UTF-8, wide and UTF-16 strings. Text of ASCII only is copied unit by unit;
 * the rest goes through the Windows code page functions, with UTF-16 passing through the wide form
 * on its way in either direction.
 */
#include "pg_text.h"

#include <cstdint>
#include <type_traits>

#include "platform/codepage.h"
#include "platform/utf16.h"

namespace oledb {

namespace {
// Text of ASCII only is the same in every form, unit for unit: rows and
// statements are mostly such text, and the code page functions cost several
// times what copying it does.
template <class Unit>
bool PgTextAscii(std::basic_string_view<Unit> text)
{
    for (Unit const c : text)
        if (static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Unit>>(c)) >= 0x80)
            return false;
    return true;
}
} // namespace

bool AsciiOnly(std::string_view text) { return PgTextAscii(text); }

std::string Utf8(std::wstring_view text)
{
    if (text.empty())
        return {};
    if (PgTextAscii(text))
        return std::string(text.begin(), text.end());
    // The first call only measures, and the second fills a string of that size: "é" gives n = 2.
    // As the length is passed, n counts no terminator. If measuring fails, n is 0 and the result
    // is empty.
    int const n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string Utf8(std::u16string_view text)
{
    if (PgTextAscii(text))
        return std::string(text.begin(), text.end());
    return Utf8(platform::FromUtf16(text));
}

std::wstring WideFromUtf8(std::string_view text)
{
    if (text.empty())
        return {};
    if (PgTextAscii(text))
        return std::wstring(text.begin(), text.end());
    // Here n counts wide units, not bytes: the two bytes of "é" give n = 1.
    int const n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::u16string Utf16FromUtf8(std::string_view text)
{
    if (PgTextAscii(text))
        return std::u16string(text.begin(), text.end());
    return platform::ToUtf16(WideFromUtf8(text));
}

} // namespace oledb
