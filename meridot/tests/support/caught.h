#pragma once
// What tests read of exceptions: the one a call raises, and its named values
// as text.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ko/exceptions.h"

namespace meridot_test {

// The exception a call raises; a failure of the test when it raises none.
inline EGeneric Caught(std::function<void()> const& raise)
{
    try {
        raise();
    } catch (EGeneric const& e) {
        return e;
    }
    ADD_FAILURE() << "nothing raised";
    return EGeneric();
}

// A named value of an exception as text; "" when it has none.
inline std::wstring Named(EGeneric const& e, char const* name)
{
    try {
        _value_t const value = e.get_value(name);
        return value.has_value() ? value.as_wstring() : L"";
    } catch (EGeneric const&) {
        return L"";
    }
}

} // namespace meridot_test
