#pragma once
// Search filters in the string form of RFC 4515, built from attribute names
// and values the reports give.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace LdapHelper {

enum match_op : std::uint32_t { equal = 1, less_or_equal = 2, greater_or_equal = 3, approx = 4 };
enum filter_op : std::uint32_t { and_op = 1, or_op = 2, not_op = 3 };

// The characters of a filter's syntax written as "\XX"; the text ends at its
// first null character. Null gives an empty text.
std::wstring escape_filter_text(wchar_t const* text);
// Every byte as "\XX".
std::wstring binary_filter_text(std::size_t count, void const* bytes);
// The binary form of a security identifier, as binary_filter_text writes it.
std::wstring sid_filter_text(void const* sid);

class filter_value {
public:
    // With escape, the text escaped; without, as given. Null is empty.
    filter_value(wchar_t const* text, bool escape = true);
    filter_value(std::wstring const& text, bool escape = true) : filter_value(text.c_str(), escape) {}
    std::wstring const& text() const noexcept { return m_text; }

private:
    std::wstring m_text;
};

// "(attr=value)", "(attr:rule:=value)" and the like; an operator outside the
// table raises "UNSUPPORTED LDAP FILTER OPERATOR" with 0x80004005.
std::wstring filter_item(wchar_t const* attribute, std::wstring const& value, std::uint32_t op,
                         std::wstring const& rule = {});

class filter {
public:
    explicit filter(std::uint32_t op = and_op) : m_op(op) {}
    // Appends the equality item; a null name adds nothing.
    filter& add(wchar_t const* attribute, filter_value const& value);
    // The items joined: one alone as it is (unless negated), none as an empty text.
    std::wstring text() const;
    bool empty() const noexcept { return m_items.empty(); }

private:
    std::deque<std::wstring> m_items;
    std::uint32_t m_op;
};

} // namespace LdapHelper
