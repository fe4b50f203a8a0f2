/*
 * Turns wide text into UTF-8 and back, one character at a time, and starts libxml2's global state
 * once per process. The converters share no state and treat bad input differently: the way out
 * stops at the first character XML cannot carry, while the way in writes U+FFFD and goes on. Both
 * take one wchar_t as one whole code point, so they count on a 32-bit wchar_t.
 */
#include "xml_text.h"

#include <libxml/parser.h>

#include <mutex>

namespace platform::msxml_detail {

void InitLibxml()
{
    static std::once_flag once;
    // A second thread that arrives during the first call waits here until xmlInitParser has
    // returned.
    std::call_once(once, [] { xmlInitParser(); });
}

bool AppendXmlUtf8(std::wstring_view text, std::string& out)
{
    out.reserve(out.size() + text.size());
    for (wchar_t const wc : text) {
        auto const c = static_cast<char32_t>(wc);
        if (c < 0x80) {
            if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD)
                return false;
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
                return false;
            // U+20AC, for example, becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c <= 0x10FFFF) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

void AssignWide(char const* utf8, std::size_t size, std::wstring& out)
{
    out.resize(size); // never more characters than bytes
    auto const* p = reinterpret_cast<unsigned char const*>(utf8);
    auto const* const end = p + size;
    wchar_t* w = out.data();
    while (p < end) {
        unsigned const b = *p;
        if (b < 0x80) {
            *w++ = static_cast<wchar_t>(b);
            ++p;
            continue;
        }
        int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
        char32_t c = extra == 3 ? (b & 0x07) : extra == 2 ? (b & 0x0F) : (b & 0x1F);
        // The length test comes first so that p[i] stays inside the input: a three-byte lead with
        // two bytes left is turned down unread.
        bool good = extra > 0 && end - p > extra;
        for (int i = 1; good && i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                good = false;
            else
                c = (c << 6) | (p[i] & 0x3F);
        }
        if (!good) {
            *w++ = L'\uFFFD';
            // Only one byte is skipped, so the rest is looked at afresh: E2 82 41 gives U+FFFD,
            // U+FFFD and "A".
            ++p;
            continue;
        }
        *w++ = static_cast<wchar_t>(c);
        p += extra + 1;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

} // namespace platform::msxml_detail
