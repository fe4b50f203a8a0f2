#include "vtbase/vt_error.h"

#include <optional>

#include "platform/codepage.h"
#include "platform/error_text.h"

namespace VtBase {

namespace {

std::string Utf8(std::wstring const& text)
{
    if (text.empty())
        return {};
    int const n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    if (n <= 0)
        return {};
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    return bytes;
}

} // namespace

CVtError::CVtError(DWORD code, std::wstring sourceFile, int line, std::wstring function) : m_code(code)
{
    m_values.emplace_back(L"Code", std::to_wstring(code));
    m_values.emplace_back(L"SourceFile", std::move(sourceFile));
    m_values.emplace_back(L"SourceLine", std::to_wstring(line));
    m_values.emplace_back(L"SourceFunction", std::move(function));
    if (std::optional<std::wstring> text = platform::SystemMessageText(code, platform::MessageWidth::Unbroken)) {
        m_description = std::move(*text);
        while (!m_description.empty() && (m_description.back() == L' ' || m_description.back() == L'\r' ||
                                          m_description.back() == L'\n'))
            m_description.pop_back();
    }
    m_what = "VtBase::CVtError " + std::to_string(code);
    if (!m_description.empty())
        m_what += ": " + Utf8(m_description);
}

std::wstring CVtError::Value(std::wstring_view name) const
{
    for (auto const& [key, value] : m_values) {
        if (key == name)
            return value;
    }
    return {};
}

void ThrowError(DWORD code, wchar_t const* sourceFile, int line, wchar_t const* function)
{
    throw CVtError(code, sourceFile ? sourceFile : L"", line, function ? function : L"");
}

} // namespace VtBase
