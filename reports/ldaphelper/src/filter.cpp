#include <cwchar>

#include "ldaphelper/exceptions.h"
#include "ldaphelper/filter.h"
#include "platform/sid.h"

namespace LdapHelper {

namespace {

constexpr ULONG kFilterOperatorFault = 0x80004005;
char const kUnsupportedOperator[] = "UNSUPPORTED LDAP FILTER OPERATOR";

wchar_t const kFilterHexDigits[] = L"0123456789ABCDEF";

void append_filter_escape(std::wstring& out, unsigned value)
{
    out += L'\\';
    out += kFilterHexDigits[(value >> 4) & 0xF];
    out += kFilterHexDigits[value & 0xF];
}

bool is_filter_special(wchar_t c)
{
    switch (c) {
    case L'!': case L'&': case L'(': case L')': case L'*': case L'/': case L'<':
    case L'=': case L'>': case L'\\': case L'|': case L'~':
        return true;
    default:
        return false;
    }
}

} // namespace

std::wstring escape_filter_text(wchar_t const* text)
{
    std::wstring out;
    if (!text)
        return out;
    std::size_t const length = std::wcslen(text);
    out.reserve(length + 64);
    for (std::size_t i = 0; i < length; ++i) {
        if (is_filter_special(text[i]))
            append_filter_escape(out, static_cast<unsigned>(text[i]));
        else
            out += text[i];
    }
    return out;
}

std::wstring binary_filter_text(std::size_t count, void const* bytes)
{
    std::wstring out;
    if (!bytes || count == 0)
        return out;
    out.reserve(count * 3);
    auto const* p = static_cast<unsigned char const*>(bytes);
    for (std::size_t i = 0; i < count; ++i)
        append_filter_escape(out, p[i]);
    return out;
}

std::wstring sid_filter_text(void const* sid)
{
    if (!sid)
        return {};
    DWORD const length = GetLengthSid(const_cast<void*>(sid));
    return length == 0 ? std::wstring() : binary_filter_text(length, sid);
}

filter_value::filter_value(wchar_t const* text, bool escape)
{
    if (!text)
        return;
    m_text = escape ? escape_filter_text(text) : std::wstring(text);
}

std::wstring filter_item(wchar_t const* attribute, std::wstring const& value, std::uint32_t op,
                         std::wstring const& rule)
{
    std::wstring const name = attribute ? attribute : L"";
    std::wstring item;
    item.reserve(name.size() + rule.size() + 128);
    item += L'(';
    item += name;
    if (!rule.empty()) {
        item += L':';
        item += rule;
        item += L':';
    }
    switch (op) {
    case equal: item += L"="; break;
    case less_or_equal: item += L"<="; break;
    case greater_or_equal: item += L">="; break;
    case approx: item += L"~="; break;
    default: raise_error(kFilterOperatorFault, kUnsupportedOperator, __FILE__, __LINE__);
    }
    item += value;
    item += L')';
    return item;
}

filter& filter::add(wchar_t const* attribute, filter_value const& value)
{
    if (attribute)
        m_items.push_back(filter_item(attribute, value.text(), equal));
    return *this;
}

std::wstring filter::text() const
{
    wchar_t combine = 0;
    switch (m_op) {
    case and_op: combine = L'&'; break;
    case or_op: combine = L'|'; break;
    case not_op: combine = L'!'; break;
    default: raise_error(kFilterOperatorFault, kUnsupportedOperator, __FILE__, __LINE__);
    }
    std::wstring out;
    if (!m_items.empty())
        out.reserve(m_items.size() * 256 + 3);
    bool const wrap = m_op == not_op || m_items.size() >= 2;
    if (wrap) {
        out += L'(';
        out += combine;
    }
    for (std::wstring const& item : m_items)
        out += item;
    if (wrap)
        out += L')';
    return out;
}

} // namespace LdapHelper
