#pragma once
// The attributes of one element for the SAX writer: names with their values,
// in the order they are to be written.

#include <string>
#include <utility>
#include <vector>

#include "qe/sax_value.h"

namespace qe {

class CSaxAttributes {
public:
    using Item = std::pair<std::wstring, CSaxValue>;

    // An empty list with room for that many attributes.
    explicit CSaxAttributes(unsigned long long capacity = 10);

    std::vector<Item> const& Items() const { return m_items; }

private:
    std::vector<Item> m_items;
};

} // namespace qe
