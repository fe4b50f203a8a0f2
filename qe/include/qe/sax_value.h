#pragma once
// The text form of one value written through the SAX writer: numbers in
// decimal, booleans as "true"/"false", byte blocks as line-broken base64.

#include <string>

#include "platform/types.h"

class _variant_t;

namespace qe {

class CSaxValue {
public:
    CSaxValue() = default;
    CSaxValue(CSaxValue const& other) = default;
    CSaxValue(ULONG value);
    CSaxValue(long long value);
    // A null pointer gives the empty text.
    CSaxValue(wchar_t const* text);
    CSaxValue(bool value);
    // Base64 with CR LF after every 76 characters of whole groups; a null
    // pointer, a length of 0 or a failing encoder leave the text empty. A
    // length whose fourfold exceeds the largest int raises
    // ATL::CAtlException(E_FAIL) (qe/atl_exception.h).
    CSaxValue(unsigned char const* data, int length);

    // A string variant (VT_BSTR) gives its text up to its first null; any
    // other variant empties the text.
    CSaxValue& operator=(_variant_t& value);
    CSaxValue& operator=(std::wstring const& text);
    CSaxValue& operator=(wchar_t const* text);
    CSaxValue& operator=(bool value);
    CSaxValue& operator=(CSaxValue const& other);

    CSaxValue& operator+=(std::wstring const& text);
    CSaxValue& operator+=(wchar_t const* text);
    CSaxValue& operator+=(ULONG value);

    operator wchar_t const*() const { return m_text.c_str(); }
    wchar_t const* Buffer() const { return m_text.c_str(); }
    // True when the text is "true" without regard to case.
    operator bool() const;

    // Decodes the text as base64 into data, leniently: it stops at a null,
    // skips whatever is outside the alphabet and writes whole groups only.
    // *length is the capacity on entry and receives the decoded size, also
    // when that did not fit (then the result is false). A null data asks only
    // for an upper bound: the text's length in characters. A null length
    // gives false.
    bool GetRawData(unsigned char* data, int* length) const;

private:
    std::wstring m_text;
};

} // namespace qe
