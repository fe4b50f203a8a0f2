#pragma once
// What the tests read of an error a call raised: its kind, its place, its
// named values, the system error's code, and the library's own texts.

#include <functional>
#include <string>

#include "ko/exceptions.h"
#include "platform/module.h"
#include "qe/messages.h"

namespace qe_test {

// The library's text of a message id, as its errors carry it.
inline std::wstring Message(unsigned id) { return qe::LoadModuleString(GetModuleHandleW(L"qe.dll"), id); }

inline std::string Kind(EGeneric const& e) { return e.get_value("TypeName").as_string(); }
inline std::string Function(EGeneric const& e) { return e.get_value("SourceFunction").as_string(); }
inline std::wstring WideValue(EGeneric const& e, char const* name) { return e.get_value(name).as_wstring(); }

// The error the operation raises; a value "Nothing" when it raises none.
inline EGeneric ErrorOf(std::function<void()> const& operation)
{
    try {
        operation();
    } catch (EGeneric const& e) {
        return e;
    }
    return EGeneric({"Nothing", 0});
}

// A system error's code and where it was raised; code -1 when none was.
struct Raised {
    int code = -1;
    std::string function;
};

template <class F>
Raised Raise(F&& f)
{
    try {
        f();
    } catch (ESystemException const& e) {
        return {e.get_value("Code").as_int(), e.get_value("SourceFunction").as_string()};
    }
    return {};
}

} // namespace qe_test
