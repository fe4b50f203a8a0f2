// Outside bytes through the directory layer's value readers: DirSync
// response values, attribute values as the server sends them, descriptors, and texts through the filter builder,
// whose every filter must parse back with each value escaped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ldaphelper/attr_value.h"
#include "ldaphelper/dirsync.h"
#include "ldaphelper/exceptions.h"
#include "ldaphelper/filter.h"
#include "ldaphelper/ldap_object.h"

namespace {

bool ldap_values_hex(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f'); }

// filter := "(" ( ("&" | "|" | "!") filter+ | name "=" value ) ")"; a value
// holds no parenthesis or asterisk and every backslash starts "\XX".
bool ldap_values_parse(std::wstring const& text, std::size_t& at)
{
    if (at >= text.size() || text[at] != L'(')
        return false;
    ++at;
    if (at < text.size() && (text[at] == L'&' || text[at] == L'|' || text[at] == L'!')) {
        ++at;
        int count = 0;
        while (at < text.size() && text[at] == L'(') {
            if (!ldap_values_parse(text, at))
                return false;
            ++count;
        }
        if (count == 0 || at >= text.size() || text[at] != L')')
            return false;
        ++at;
        return true;
    }
    std::size_t const eq = text.find(L'=', at);
    if (eq == std::wstring::npos || eq == at)
        return false;
    at = eq + 1;
    while (at < text.size() && text[at] != L')') {
        wchar_t const c = text[at];
        if (c == L'(' || c == L'*' || c == 0)
            return false;
        if (c == L'\\') {
            if (at + 2 >= text.size() || !ldap_values_hex(text[at + 1]) || !ldap_values_hex(text[at + 2]))
                return false;
            at += 3;
            continue;
        }
        ++at;
    }
    if (at >= text.size())
        return false;
    ++at;
    return true;
}

void ldap_values_check_filter(std::vector<std::wstring> const& texts, std::uint32_t op)
{
    LdapHelper::filter built(op);
    for (std::wstring const& text : texts)
        built.add(L"cn", LdapHelper::filter_value(text.c_str()));
    std::wstring const whole = built.text();
    if (whole.empty())
        return;
    std::size_t at = 0;
    if (!ldap_values_parse(whole, at) || at != whole.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);

    // As a DirSync response control's value.
    bool more = false;
    LdapHelper::cookie received;
    if (LdapHelper::read_dirsync_value(data, size, more, received) && received.size() > size)
        std::abort();

    // As a descriptor read from the server: refused unless it is whole.
    {
        LdapHelper::LdapObject entry(nullptr, L"CN=x");
        entry.store_read_value(L"nTSecurityDescriptor", LdapHelper::attr_value(size, data));
        try {
            if (entry.get_sd().size() != size)
                std::abort();
        } catch (LdapHelper::CExceptionHandler const&) {
        }
    }

    // As one value and as the values between 0xFF separators.
    LdapHelper::attr_value const one(size, data);
    (void)one.as_text();
    (void)one.as_number();
    (void)one.as_guid();
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size && parts.size() < 64; ++i) {
        if (i == size || data[i] == 0xFF) {
            parts.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    }
    LdapHelper::attr_value const many(parts);
    {
        LdapHelper::attr_list const texts = many.as_text_list();
        if (many.count() >= 2 && texts.size() != many.count())
            std::abort();
        if (many.values().size() != parts.size())
            std::abort();
        (void)many.as_number();
    }

    // The texts through the filter builder, with every operator.
    std::vector<std::wstring> texts;
    for (std::string_view const part : parts)
        texts.push_back(LdapHelper::utf8_to_wide(part));
    for (std::uint32_t op : {LdapHelper::and_op, LdapHelper::or_op, LdapHelper::not_op})
        ldap_values_check_filter(texts, op);
    std::wstring const binary = LdapHelper::binary_filter_text(size, data);
    if (binary.size() != size * 3)
        std::abort();
    return 0;
}
