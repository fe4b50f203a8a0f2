#include "text.h"

#include <cwctype>

#include "platform/utf8_encode.h"

namespace Yarrick2::detail {

std::wstring FromUtf8(std::string_view bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char const c = static_cast<unsigned char>(bytes[i]);
        std::size_t need = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            need = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            need = 3;
            cp = c & 0x07;
        } else {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        if (i + need >= bytes.size()) {
            // Truncated sequence.
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; k <= need; ++k) {
            unsigned char const n = static_cast<unsigned char>(bytes[i + k]);
            if ((n & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (n & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += need + 1;
    }
    return out;
}

std::string ToUtf8(std::wstring_view text)
{
    // The directory takes strict UTF-8 only: a lone surrogate becomes U+FFFD.
    return platform::Utf8Of(text, platform::Utf8Surrogates::Replace);
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

std::wstring GuidText(std::string_view bytes)
{
    if (bytes.size() != 16)
        return {};
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    std::wstring out = L"{";
    for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10)
            out.push_back(L'-');
        unsigned char const b = static_cast<unsigned char>(bytes[static_cast<std::size_t>(kOrder[k])]);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    out.push_back(L'}');
    return out;
}

} // namespace Yarrick2::detail
