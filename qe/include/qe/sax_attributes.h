#pragma once
// The attributes of one element for the SAX writer: names with their values,
// in the order they are to be written. Nothing is sorted and a repeated name
// stays (the writer refuses to write it twice on one tag).

#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "qe/sax_value.h"

namespace qe {

class CSaxAttributes {
public:
    using Item = std::pair<std::wstring, CSaxValue>;

    // An empty list with room for that many attributes.
    explicit CSaxAttributes(unsigned long long capacity = 10);

    // Each appends the name with the value's text form (see CSaxValue) and
    // gives the list again, for chaining: list.Add(L"a", 1u).Add(L"b", true).
    CSaxAttributes& Add(wchar_t const* name, wchar_t const* value);
    CSaxAttributes& Add(wchar_t const* name, ULONG value);
    CSaxAttributes& Add(wchar_t const* name, unsigned char const* data, int length);
    CSaxAttributes& Add(wchar_t const* name, long long value);
    CSaxAttributes& Add(wchar_t const* name, bool value);

    // The same as Add: list(L"a", 1u)(L"b", true).
    CSaxAttributes& operator()(wchar_t const* name, wchar_t const* value) { return Add(name, value); }
    CSaxAttributes& operator()(wchar_t const* name, ULONG value) { return Add(name, value); }
    CSaxAttributes& operator()(wchar_t const* name, unsigned char const* data, int length)
    {
        return Add(name, data, length);
    }
    CSaxAttributes& operator()(wchar_t const* name, bool value) { return Add(name, value); }

    void Clear() { m_items.clear(); }

    std::vector<Item> const& Items() const { return m_items; }

    // An empty list for elements without attributes.
    static CSaxAttributes const noAttributes;

private:
    CSaxAttributes& Append(wchar_t const* name, CSaxValue&& value);

    std::vector<Item> m_items;
};

} // namespace qe
