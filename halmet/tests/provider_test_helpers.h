#pragma once
// Small things several of the provider's tests ask: the library error a call
// raises, where a virtual member sits in its table, ASCII text widened.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "dbc/exceptions.h"

namespace halmet_test {

// The DbLibError of the library exception the action raises; 0 when it
// raises none.
inline int LibraryError(std::function<void()> const& action)
{
    try {
        action();
    } catch (dbc::CDbLibraryException const& e) {
        return static_cast<int>(e.get_value("DbLibError"));
    }
    return 0;
}

// The vtable slot of a virtual member function (Itanium C++ ABI: a pointer
// to a virtual member holds 1 + the slot's byte offset).
template <class F>
std::ptrdiff_t SlotOf(F function)
{
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t words[2];
    std::memcpy(words, &function, sizeof words);
    EXPECT_EQ(words[0] & 1, 1) << "not a virtual member";
    return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

inline std::wstring Wide(std::string const& s) { return std::wstring(s.begin(), s.end()); }

} // namespace halmet_test
