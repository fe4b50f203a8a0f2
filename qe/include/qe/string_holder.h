#pragma once
// The framework's standard error texts, from its string table.

#include <string>

namespace qe {

class CStringHolder {
public:
    std::wstring GetReadOnlyError() const;      // something read-only was to be changed (2218)
    std::wstring GetItemNonUniqueError() const; // an item is not unique (2219)
    std::wstring GetItemNotFoundError() const;  // an item is not found (2220)
    std::wstring GetObjectNotFoundError() const; // an object is not found (2221)
};

} // namespace qe
