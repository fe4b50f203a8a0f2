#pragma once
// All values of one directory attribute in one byte buffer, as the layer
// sends and receives them.
//
// One value (count 0 or 1, flag clear) is kept as its bytes alone; two or more
// (or the flag set) as blocks, each a 32-bit little-endian length and the
// bytes, exactly count of them and nothing after. Count 0 is an attribute
// without values: written back, it deletes the attribute.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace LdapHelper {

// Attribute names in order; also the texts of a multi-valued attribute.
using attr_list = std::vector<std::wstring>;

class attr_value {
public:
    attr_value() = default;
    // Null gives no values; an empty text one value of the single byte 0x00;
    // any other text one value of its UTF-8 bytes.
    attr_value(wchar_t const* text);
    attr_value(std::wstring const& text) : attr_value(text.c_str()) {}
    // One value of a copy of the bytes; no values when either is 0.
    attr_value(std::size_t length, void const* data);
    // The values of a null-terminated array of the LDAP client's binary values
    // (anything with bv_len and bv_val).
    template <class BerVal>
    explicit attr_value(BerVal* const* values)
    {
        std::vector<std::string_view> views;
        for (; values && *values; ++values)
            views.emplace_back((*values)->bv_val, (*values)->bv_len);
        assign(views);
    }
    // The same rules from byte strings: one gives the single layout, two or
    // more the blocks.
    explicit attr_value(std::vector<std::string_view> const& values) { assign(values); }

    unsigned char const* data() const noexcept { return m_bytes.data(); }
    std::size_t size() const noexcept { return m_bytes.size(); }
    std::uint64_t count() const noexcept { return m_count; }
    bool multi_valued() const noexcept { return m_multi; }

    std::wstring as_text() const;
    attr_list as_text_list() const;
    // The text as wcstoul reads it in base 10: so "-5" is 4294967291, and a
    // number past 32 bits 4294967295.
    std::uint32_t as_number() const;
    // The 16 bytes in buffer order, or the all-zero GUID for any other size.
    GUID as_guid() const;
    // The values' bytes one by one (one value of all the bytes in the single
    // layout, none for count 0).
    std::vector<std::string_view> values() const;

private:
    void assign(std::vector<std::string_view> const& values);

    std::vector<unsigned char> m_bytes;
    std::uint64_t m_count = 0;
    bool m_multi = false;
};

// UTF-8 bytes to wide text and back, lossless for valid UTF-8.
std::wstring utf8_to_wide(std::string_view bytes);
std::string wide_to_utf8(std::wstring_view text);

} // namespace LdapHelper
