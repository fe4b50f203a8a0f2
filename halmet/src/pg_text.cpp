#include "pg_text.h"

#include "platform/codepage.h"
#include "platform/utf16.h"

namespace oledb {

std::string Utf8(std::wstring_view text)
{
    if (text.empty())
        return {};
    int const n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string Utf8(std::u16string_view text) { return Utf8(platform::FromUtf16(text)); }

std::wstring WideFromUtf8(std::string_view text)
{
    if (text.empty())
        return {};
    int const n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::u16string Utf16FromUtf8(std::string_view text) { return platform::ToUtf16(WideFromUtf8(text)); }

} // namespace oledb
