/*
 * Settles at compile time, for each ordered pair of element types, whether and how one converts to
 * the other. Equal types are copied, a few numeric pairs are cast, string pairs go to the six
 * functions declared here, and a pointer to a mutable object becomes one to a constant object. The
 * remaining pairs still compile but raise when called, which lets the holders override a getter
 * and a setter for every element type.
 */
#pragma once
// The conversion rule between the element types of a value. Nothing here
// parses or formats: a number never becomes text, text never becomes a number.
// Refused conversions raise EBadCastException(source, target).

#include <string>
#include <type_traits>
#include <typeinfo>

#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "platform/bstr.h"
#include "platform/types.h"

namespace ko {

// Being noreturn, it lets the last branch of convert_value() end without a return value.
[[noreturn]] void throw_bad_cast(std::type_info const& from, std::type_info const& to);

// S1..S6: the string cells of the rule.
std::wstring bstr_to_wstring(_bstr_t const& text);
std::string bstr_to_string(_bstr_t const& text);
_bstr_t wstring_to_bstr(std::wstring const& text);
std::string wstring_to_string(std::wstring const& text);
_bstr_t string_to_bstr(std::string const& text);
std::wstring string_to_wstring(std::string const& text);

// Several types share a code: all three string types give 8 and both object pointers give 13. The
// code alone therefore does not identify T; compare type() where that matters.
template <class T>
constexpr int value_vartype()
{
    if constexpr (std::is_same_v<T, _time_t>)
        return 7;
    else if constexpr (std::is_same_v<T, SmartPtr<SmartPtrObj>> || std::is_same_v<T, SmartPtr<SmartPtrObj const>>)
        return 13;
    else if constexpr (std::is_same_v<T, _bstr_t> || std::is_same_v<T, std::wstring> ||
                       std::is_same_v<T, std::string>)
        return 8;
    else if constexpr (std::is_same_v<T, double>)
        return 5;
    else if constexpr (std::is_same_v<T, bool>)
        return 11;
    else if constexpr (std::is_same_v<T, long long>)
        return 20;
    else if constexpr (std::is_same_v<T, ULONG>)
        return 19;
    else {
        // An element type added to the list without its own branch stops the build here instead of
        // silently getting 22.
        static_assert(std::is_same_v<T, int>);
        return 22;
    }
}

// The rule is not symmetric. An int converts to double and long long, but neither converts back,
// and bool gives ULONG or int but not long long or double. Sign is not checked between the 32-bit
// types: int -1 becomes ULONG 4294967295, and back again -1.
template <class To, class From>
To convert_value(From const& value)
{
    if constexpr (std::is_same_v<From, To>)
        return value;
    else if constexpr (std::is_same_v<From, bool> && (std::is_same_v<To, ULONG> || std::is_same_v<To, int>))
        return value ? To(1) : To(0);
    else if constexpr (std::is_same_v<From, ULONG> && std::is_same_v<To, long long>)
        return static_cast<long long>(value);
    else if constexpr (std::is_same_v<From, ULONG> && std::is_same_v<To, int>)
        return static_cast<int>(value); // the same 32 bits
    else if constexpr (std::is_same_v<From, int> && std::is_same_v<To, ULONG>)
        return static_cast<ULONG>(value);
    else if constexpr (std::is_same_v<From, int> && std::is_same_v<To, double>)
        return static_cast<double>(value);
    else if constexpr (std::is_same_v<From, int> && std::is_same_v<To, long long>)
        return static_cast<long long>(value);
    else if constexpr (std::is_same_v<From, _bstr_t> && std::is_same_v<To, std::wstring>)
        return bstr_to_wstring(value);
    else if constexpr (std::is_same_v<From, _bstr_t> && std::is_same_v<To, std::string>)
        return bstr_to_string(value);
    else if constexpr (std::is_same_v<From, std::wstring> && std::is_same_v<To, _bstr_t>)
        return wstring_to_bstr(value);
    else if constexpr (std::is_same_v<From, std::wstring> && std::is_same_v<To, std::string>)
        return wstring_to_string(value);
    else if constexpr (std::is_same_v<From, std::string> && std::is_same_v<To, _bstr_t>)
        return string_to_bstr(value);
    else if constexpr (std::is_same_v<From, std::string> && std::is_same_v<To, std::wstring>)
        return string_to_wstring(value);
    else if constexpr (std::is_same_v<From, SmartPtr<SmartPtrObj>> && std::is_same_v<To, SmartPtr<SmartPtrObj const>>)
        return To(value);
    else
        throw_bad_cast(typeid(From), typeid(To));
}

} // namespace ko
