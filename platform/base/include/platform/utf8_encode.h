#pragma once
// Wide text to UTF-8 for what the platform hands the host: file and socket
// names, URLs and headers, lines of its own files. A lone surrogate, which
// Windows names may hold, is written the way UTF-8 would write its code point,
// so nothing is lost, unless the caller needs strict UTF-8 and asks for
// U+FFFD; a value past U+10FFFF, which no UTF-16 text can hold, becomes U+FFFD.

#include <string>
#include <string_view>

namespace platform {

enum class Utf8Surrogates { Keep, Replace };

// Appends one character to a string or a vector of char.
template <typename Out>
void AppendUtf8(Out& out, char32_t c, Utf8Surrogates surrogates = Utf8Surrogates::Keep)
{
    if (c > 0x10FFFF || (surrogates == Utf8Surrogates::Replace && c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

inline std::string Utf8Of(std::wstring_view text, Utf8Surrogates surrogates = Utf8Surrogates::Keep)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t const c : text)
        AppendUtf8(out, static_cast<char32_t>(c), surrogates);
    return out;
}

} // namespace platform
