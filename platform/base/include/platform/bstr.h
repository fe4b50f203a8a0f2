#pragma once
// COM strings. A BSTR points at UTF-16 units preceded by their byte length and
// followed by a terminator, as on Windows; a null BSTR is the empty string.
// _bstr_t shares one BSTR between copies through a reference count.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/types.h"

using BSTR = OLECHAR*;

BSTR SysAllocString(OLECHAR const* text);
BSTR SysAllocStringLen(OLECHAR const* text, UINT units);
BSTR SysAllocStringByteLen(char const* bytes, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

namespace platform {
// A new BSTR holding the wide text (every unit, embedded NULs included).
BSTR SysAllocWide(std::wstring_view text);
// A new BSTR of that many units, terminated but not yet written: for a caller
// that writes every unit, without the zeroing SysAllocStringLen gives.
BSTR SysAllocUnits(UINT units);
} // namespace platform

class _variant_t;

class _bstr_t {
public:
    _bstr_t() noexcept = default;
    _bstr_t(_bstr_t const& other) noexcept;
    _bstr_t(_bstr_t&& other) noexcept;
    _bstr_t(char const* text);          // from the ANSI code page; null gives null
    _bstr_t(wchar_t const* text);       // up to the terminator; null gives null
    explicit _bstr_t(std::wstring_view text); // every unit, embedded NULs included
    _bstr_t(BSTR text, bool copy);      // copy, or take ownership of the BSTR
    ~_bstr_t();

    _bstr_t& operator=(_bstr_t const& other) noexcept;
    _bstr_t& operator=(_bstr_t&& other) noexcept;
    _bstr_t& operator=(char const* text);
    _bstr_t& operator=(wchar_t const* text);

    _bstr_t& operator+=(_bstr_t const& other);
    _bstr_t operator+(_bstr_t const& other) const;

    // The shared BSTR (null for a null string); stays owned by this object.
    BSTR GetBSTR() const noexcept;
    BSTR* GetAddress(); // releases the current string; the caller stores a new one
    void Attach(BSTR text);
    BSTR Detach() noexcept;
    BSTR copy(bool copyString = true) const;
    void Assign(BSTR text);

    unsigned int length() const noexcept; // in UTF-16 units
    bool operator!() const noexcept { return GetBSTR() == nullptr; }

    // The text as wide characters (all units) and narrow ANSI text.
    std::wstring wstr() const;
    std::u16string u16() const;
    // Zero-terminated views, computed once per shared string and kept with it.
    operator wchar_t const*() const;
    operator char const*() const;

    // Unsigned UTF-16 units over the common length, then the shorter first; a
    // null string counts as empty.
    int compare(_bstr_t const& other) const noexcept;
    bool operator==(_bstr_t const& other) const noexcept { return compare(other) == 0; }
    bool operator!=(_bstr_t const& other) const noexcept { return compare(other) != 0; }
    bool operator<(_bstr_t const& other) const noexcept { return compare(other) < 0; }
    bool operator>(_bstr_t const& other) const noexcept { return compare(other) > 0; }
    bool operator<=(_bstr_t const& other) const noexcept { return compare(other) <= 0; }
    bool operator>=(_bstr_t const& other) const noexcept { return compare(other) >= 0; }

    struct Data; // the shared string; opaque

private:
    explicit _bstr_t(Data* data) noexcept : m_data(data) {}
    void Release() noexcept;
    Data* m_data = nullptr;
};
