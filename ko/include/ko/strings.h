#pragma once
// Text helpers: code-page conversion, number texts, case mapping, splitting.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bstr.h"
#include "platform/crt_locale.h"

// A view of characters it does not own.
template <class C>
class basic_const_string {
public:
    basic_const_string(std::basic_string<C> const& s) noexcept : m_data(s.data()), m_length(s.size()) {}
    basic_const_string(C const* text) noexcept : m_data(text), m_length(text ? std::char_traits<C>::length(text) : 0)
    {
    }
    basic_const_string(C const* data, std::size_t length) noexcept : m_data(data), m_length(length) {}

    C const* data() const noexcept { return m_data; }
    std::size_t length() const noexcept { return m_length; }
    std::size_t size() const noexcept { return m_length; }
    bool empty() const noexcept { return m_length == 0; }
    // The pointer, when the view ends at a zero character.
    C const* c_str() const
    {
        if (!m_data || m_data[m_length] != C{})
            throw std::logic_error("Invalid _data of const_string for c_str()");
        return m_data;
    }

private:
    C const* m_data;
    std::size_t m_length;
};

using const_string = basic_const_string<char>;
using const_wstring = basic_const_string<wchar_t>;

// Code-page conversions (0 is the ANSI page). A failure raises ESystemException.
std::string as_string(basic_const_string<wchar_t> const& text, int codePage = 0);
std::wstring as_wstring(basic_const_string<char> const& text, int codePage = 0);
// UTF-16LE bytes of the text, and back (an odd trailing byte is ignored).
std::vector<unsigned char> as_blob(basic_const_string<wchar_t> const& text);
std::wstring as_wstring(std::vector<unsigned char> const& blob);

// Number texts in radix 2 to 36 (lower-case letters); a negative value is
// signed only in radix 10, elsewhere its two's complement.
std::string itoa(int value, int radix);
std::string i64toa(long long value, int radix);
std::wstring itow(int value, int radix);
std::wstring i64tow(long long value, int radix);
std::wstring ltow(std::int32_t value, int radix);
// The leading decimal integer (blanks, sign, digits), clamped to the int range; 0 when none.
int wtoi(std::wstring const& text);

// The runtime locale of the user's default settings, made once and kept to
// the end of the process (the agent makes it at start-up); the case mapping
// reads narrow characters through its code page.
_locale_t user_locale();

// Case mapping per character, keeping the length.
std::string strupper(std::string const& text);
std::string strlower(std::string const& text);
std::wstring strupper(std::wstring const& text);
std::wstring strlower(std::wstring const& text);
_bstr_t strlower(_bstr_t const& text);
inline std::string strupper(char const* text) { return strupper(std::string(text ? text : "")); }
inline std::string strlower(char const* text) { return strlower(std::string(text ? text : "")); }
inline std::wstring strupper(wchar_t const* text) { return strupper(std::wstring(text ? text : L"")); }
inline std::wstring strlower(wchar_t const* text) { return strlower(std::wstring(text ? text : L"")); }

// Splits a text at any of the separator characters; a double quote switches
// quoting on and off, and runs of separators make no empty items.
void divide_string(std::string const& text, std::vector<std::string>& items, char const* separators);
void divide_string(std::wstring const& text, std::vector<std::wstring>& items, wchar_t const* separators);
void divide_string(std::wstring const& text, std::list<std::wstring>& items, wchar_t const* separators);
void divide_string(std::wstring const& text, std::set<std::wstring>& items, wchar_t const* separators);
void divide_string(_bstr_t const& text, std::vector<_bstr_t>& items, wchar_t const* separators);
// Reads one item by the same rules; false when the stream held none.
bool divide_string(std::istream& in, std::string& item, char const* separators);

// Joins the items with the separator between them.
void consolidate_string(std::list<std::wstring> const& items, std::wstring& text, wchar_t const* separators);
void consolidate_string(std::set<std::wstring> const& items, std::wstring& text, wchar_t const* separators);

// printf-style formatting into a wide string, with the Windows runtime's rules
// (a wide %s is a wide string).
std::wstring format_wstring(basic_const_string<wchar_t> format, ...);

// Removes the given characters from both ends.
std::wstring trim(std::wstring const& text, wchar_t const* characters = L" \t\r\n");
// Replaces every character that is not printable (controls, unassigned and
// separator characters other than the blank) with the replacement.
std::wstring replace_np_chars(std::wstring const& text, wchar_t replacement);

namespace ko {

// COM initialisation of the current thread for the life of the object; a
// failure is raised through the COM error handler.
class CoInitializeEx {
public:
    CoInitializeEx();
    ~CoInitializeEx();
    CoInitializeEx(CoInitializeEx const&) = delete;
    CoInitializeEx& operator=(CoInitializeEx const&) = delete;
};

class CoInitialize {
public:
    CoInitialize();
    ~CoInitialize();
    CoInitialize(CoInitialize const&) = delete;
    CoInitialize& operator=(CoInitialize const&) = delete;
};

} // namespace ko

// Switches the process heap to its low-fragmentation form where the system has one.
void EnableLowFragmentationHeap();
