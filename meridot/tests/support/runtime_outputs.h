#pragma once
// For fixtures that make a runtime of their own from the drumlet tests' toys:
// the maker, the objects an instance's outputs hold, and the longest a test
// waits for what another thread does.

#include <chrono>
#include <string>

#include "drumlet/runtime.h"
#include "toys.h"

namespace meridot_test {

struct RuntimeMaker : drumlet_test::RuntimeFixture {
    using RuntimeFixture::MakeRuntime;
};

// The object an output property holds; null when it is missing or holds none.
template <class T>
SmartPtr<T> ObjectOf(Velix::TPropertyMap const& map, std::wstring const& name)
{
    auto const found = map.find(name);
    if (found == map.end() || !found->second.has_value() || !found->second.is_object())
        return {};
    return value_cast<SmartPtr<T>>(found->second);
}

inline constexpr auto kCap = std::chrono::seconds(60);

} // namespace meridot_test
