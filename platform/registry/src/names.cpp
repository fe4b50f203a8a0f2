/*
 * Turns names into the byte forms the store keeps, and sub-key paths into components. Text is
 * converted to UTF-16 first, so folding and length limits work on units and not on wchar_t
 * characters. SpellingBytes and NameFromBytes are a pair, low byte first, while FoldedBytes goes
 * one way, since folding loses the case.
 */
#include "names.h"

#include <cwctype>
#include <locale.h>

#include "platform/errors.h"
#include "platform/utf16.h"
#include "store.h"

namespace platform::registry {

namespace {

locale_t UnicodeLocale()
{
    // Built into the C library; without it only ASCII letters fold.
    static locale_t const locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Windows compares names in upper case, one UTF-16 unit at a time, so only
// characters of the basic plane fold.
char16_t Upper(char16_t unit)
{
    // Half of a surrogate pair has no case of its own, so it passes unchanged.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
        return unit;
    }
    if (locale_t const locale = UnicodeLocale()) {
        auto const upper = static_cast<wint_t>(towupper_l(static_cast<wint_t>(unit), locale));
        return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
    }
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
}

} // namespace

std::string SpellingBytes(std::wstring_view name)
{
    std::u16string const units = ToUtf16(name);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t const unit : units) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// High byte first makes SQLite's bytewise blob order match the numeric order of the units: U+0100
// gives 01 00 and sorts after U+0041, 00 41. Low byte first would reverse the two.
std::string FoldedBytes(std::wstring_view name)
{
    std::u16string const units = ToUtf16(name);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t const unit : units) {
        char16_t const upper = Upper(unit);
        bytes += static_cast<char>(upper >> 8);
        bytes += static_cast<char>(upper & 0xFF);
    }
    return bytes;
}

std::wstring NameFromBytes(std::string_view bytes)
{
    return FromUtf16LeBytes(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
}

// The parts are views into path, which must outlive them.
std::vector<std::wstring_view> SplitKeyPath(wchar_t const* path)
{
    std::vector<std::wstring_view> parts;
    if (path == nullptr) {
        return parts;
    }
    std::wstring_view rest(path);
    // Just one backslash is dropped; after a doubled one at the end, the loop still meets an empty
    // part and fails.
    if (!rest.empty() && rest.back() == L'\\') {
        rest.remove_suffix(1);
    }
    if (rest.empty()) {
        return parts;
    }
    while (true) {
        std::size_t const end = rest.find(L'\\');
        std::wstring_view const part = rest.substr(0, end);
        if (part.empty()) {
            Fail(ERROR_BAD_PATHNAME);
        }
        if (Utf16Length(part) > kMaxKeyNameLength) {
            Fail(ERROR_INVALID_PARAMETER);
        }
        parts.push_back(part);
        if (end == std::wstring_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return parts;
}

} // namespace platform::registry
