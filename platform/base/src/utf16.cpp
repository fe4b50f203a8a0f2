#include "platform/utf16.h"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHigh(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

template <typename Out>
void Encode(std::wstring_view text, Out&& out)
{
    for (wchar_t const w : text) {
        auto c = static_cast<char32_t>(w);
        if (c <= 0xFFFF) {
            // Lone surrogates stay as they are: Windows text may hold them.
            out(static_cast<char16_t>(c));
        } else if (c <= 0x10FFFF) {
            c -= 0x10000;
            out(static_cast<char16_t>(0xD800 + (c >> 10)));
            out(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out(static_cast<char16_t>(kReplacement));
        }
    }
}

} // namespace

std::size_t Utf16Length(std::wstring_view text)
{
    std::size_t n = 0;
    Encode(text, [&](char16_t) { ++n; });
    return n;
}

std::u16string ToUtf16(std::wstring_view text)
{
    // Sized first and filled in place: every COM string of a large text comes this way.
    std::u16string result(Utf16Length(text), u'\0');
    char16_t* out = result.data();
    Encode(text, [&](char16_t u) { *out++ = u; });
    return result;
}

std::wstring FromUtf16(char16_t const* text, std::size_t units)
{
    std::wstring result(units, L'\0');
    std::size_t out = 0;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t const c = text[i];
        if (IsHigh(c) && i + 1 < units && IsLow(text[i + 1])) {
            char32_t const low = text[++i];
            result[out++] = static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        } else {
            result[out++] = static_cast<wchar_t>(c);
        }
    }
    result.resize(out);
    return result;
}

std::wstring FromUtf16(std::u16string_view text) { return FromUtf16(text.data(), text.size()); }

namespace {

// Walks a wide text one UTF-16 unit at a time without building it.
class Units {
public:
    explicit Units(std::wstring_view text) : m_text(text) {}
    bool next(char32_t& unit)
    {
        if (m_low) {
            unit = m_low;
            m_low = 0;
            return true;
        }
        if (m_at == m_text.size())
            return false;
        auto c = static_cast<char32_t>(m_text[m_at++]);
        if (c > 0xFFFF && c <= 0x10FFFF) {
            c -= 0x10000;
            m_low = 0xDC00 + (c & 0x3FF);
            c = 0xD800 + (c >> 10);
        } else if (c > 0x10FFFF) {
            c = kReplacement;
        }
        unit = c;
        return true;
    }

private:
    std::wstring_view m_text;
    std::size_t m_at = 0;
    char32_t m_low = 0;
};

} // namespace

int CompareUtf16Units(std::wstring_view a, std::wstring_view b)
{
    Units ua(a), ub(b);
    for (;;) {
        char32_t x = 0, y = 0;
        bool const hx = ua.next(x);
        bool const hy = ub.next(y);
        if (!hx || !hy)
            return hx == hy ? 0 : (hx ? 1 : -1);
        if (x != y)
            return x < y ? -1 : 1;
    }
}

std::vector<std::uint8_t> ToUtf16LeBytes(std::wstring_view text)
{
    // Sized first and filled in place: envelopes of megabytes come this way.
    std::size_t units = text.size();
    for (wchar_t const w : text) {
        auto const c = static_cast<char32_t>(w);
        if (c > 0xFFFF && c <= 0x10FFFF)
            ++units;
    }
    std::vector<std::uint8_t> bytes(units * 2);
    std::uint8_t* out = bytes.data();
    Encode(text, [&](char16_t u) {
        *out++ = static_cast<std::uint8_t>(u & 0xFF);
        *out++ = static_cast<std::uint8_t>(u >> 8);
    });
    return bytes;
}

std::wstring FromUtf16LeBytes(std::uint8_t const* data, std::size_t size)
{
    // Straight from the bytes: envelopes of megabytes come this way.
    std::size_t const units = size / 2;
    std::wstring result(units, L'\0');
    std::size_t out = 0;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t const c = static_cast<char32_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (IsHigh(c) && i + 1 < units) {
            char32_t const low = static_cast<char32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
            if (IsLow(low)) {
                result[out++] = static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        result[out++] = static_cast<wchar_t>(c);
    }
    result.resize(out);
    return result;
}

} // namespace platform
