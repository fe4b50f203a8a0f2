#pragma once
// The exception an operation raises, for tests that look into it; a test
// failure when it raises none.

#include <gtest/gtest.h>

#include <functional>

#include "ko/exceptions.h"

namespace halcyra_test {

inline EGeneric Raised(std::function<void()> const& operation)
{
    try {
        operation();
    } catch (EGeneric const& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was raised";
    return EGeneric();
}

} // namespace halcyra_test
