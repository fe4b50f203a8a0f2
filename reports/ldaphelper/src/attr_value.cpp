#include <climits>
#include <cstring>
#include <cwctype>

#include "ko/strings.h"
#include "ldaphelper/attr_value.h"
#include "platform/codepage.h"

namespace LdapHelper {

std::wstring utf8_to_wide(std::string_view bytes)
{
    try {
        return as_wstring(const_string(bytes.data(), bytes.size()), static_cast<int>(CP_UTF8));
    } catch (std::exception const&) {
        return {};
    }
}

std::string wide_to_utf8(std::wstring_view text)
{
    try {
        return as_string(const_wstring(text.data(), text.size()), static_cast<int>(CP_UTF8));
    } catch (std::exception const&) {
        return {};
    }
}

attr_value::attr_value(wchar_t const* text)
{
    if (!text)
        return;
    m_count = 1;
    if (!*text) {
        m_bytes.push_back(0);
        return;
    }
    std::string const bytes = wide_to_utf8(text);
    m_bytes.assign(bytes.begin(), bytes.end());
}

attr_value::attr_value(std::size_t length, void const* data)
{
    if (length == 0 || !data)
        return;
    auto const* begin = static_cast<unsigned char const*>(data);
    m_bytes.assign(begin, begin + length);
    m_count = 1;
}

void attr_value::assign(std::vector<std::string_view> const& values)
{
    m_bytes.clear();
    m_count = values.size();
    m_multi = values.size() >= 2;
    if (values.size() == 1) {
        m_bytes.assign(values[0].begin(), values[0].end());
        return;
    }
    for (std::string_view const value : values) {
        // A block's length is 32 bits; no directory value comes near it.
        auto const length = static_cast<std::uint32_t>(value.size());
        for (int shift = 0; shift < 32; shift += 8)
            m_bytes.push_back(static_cast<unsigned char>(length >> shift));
        m_bytes.insert(m_bytes.end(), value.begin(), value.begin() + length);
    }
}

std::vector<std::string_view> attr_value::values() const
{
    std::vector<std::string_view> result;
    auto const* bytes = reinterpret_cast<char const*>(m_bytes.data());
    if (m_count < 2 && !m_multi) {
        if (m_count == 1)
            result.emplace_back(bytes, m_bytes.size());
        return result;
    }
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < m_count && m_bytes.size() - at >= 4; ++i) {
        std::uint32_t length = 0;
        for (int k = 0; k < 4; ++k)
            length |= static_cast<std::uint32_t>(m_bytes[at + static_cast<std::size_t>(k)]) << (8 * k);
        at += 4;
        if (length > m_bytes.size() - at)
            break;
        result.emplace_back(bytes + at, length);
        at += length;
    }
    return result;
}

std::wstring attr_value::as_text() const
{
    if (m_bytes.empty() || m_count != 1)
        return {};
    if (m_multi) {
        attr_list const texts = as_text_list();
        return texts.empty() ? std::wstring() : texts.front();
    }
    if (m_bytes[0] == 0)
        return {};
    std::size_t size = m_bytes.size();
    if (m_bytes[size - 1] == 0)
        --size;
    return utf8_to_wide(std::string_view(reinterpret_cast<char const*>(m_bytes.data()), size));
}

attr_list attr_value::as_text_list() const
{
    attr_list texts;
    if (m_bytes.empty())
        return texts;
    if (m_count < 2 && !m_multi) {
        texts.push_back(as_text());
        return texts;
    }
    for (std::string_view const value : values())
        texts.push_back(utf8_to_wide(value));
    return texts;
}

std::uint32_t attr_value::as_number() const
{
    std::wstring const text = as_text();
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - L'0');
        if (magnitude > UINT32_MAX) {
            overflow = true;
            magnitude = UINT32_MAX;
        }
    }
    if (overflow)
        return UINT32_MAX;
    auto const value = static_cast<std::uint32_t>(magnitude);
    // wcstoul negates in unsigned arithmetic.
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

GUID attr_value::as_guid() const
{
    GUID guid = GUID_NULL;
    if (m_bytes.size() == sizeof(GUID))
        std::memcpy(&guid, m_bytes.data(), sizeof(GUID));
    return guid;
}

} // namespace LdapHelper
