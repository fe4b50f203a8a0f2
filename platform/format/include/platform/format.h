#pragma once
// printf-style formatting with the Windows C runtime's rules, for narrow and
// wide text. The differences from the C library here are the point:
//  - in a wide format %s and %c take wide text and %S, %C narrow text; in a
//    narrow format it is the other way round. %hs/%hc are always narrow,
//    %ls/%lc/%ws/%wc always wide;
//  - %l is 32 bits (Windows' long), %I64 and %ll 64 bits, %I32 32 bits, a bare
//    %I pointer-sized;
//  - %p prints 16 upper-case hexadecimal digits without a prefix;
//  - a null string prints as "(null)"; the 0 flag pads strings and characters
//    with zeros too; %a prints all 13 fraction digits unless told otherwise;
//    infinities and NaNs print as inf, nan and -nan(ind);
//  - %n and unknown conversions are refused, as the runtime's default invalid
//    parameter handling does, and the whole call fails.
// Narrow text converts to and from wide text through the ANSI code page.
// Wide output stays wchar_t (UTF-32 here).

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the conversions of one format take their arguments from, in order.
// A short or char argument arrives promoted, as NextInt; a long double as
// NextLongDouble.
class FormatArguments {
public:
    virtual int NextInt() = 0;
    virtual long long NextInt64() = 0;
    virtual double NextDouble() = 0;
    virtual long double NextLongDouble() = 0;
    virtual void const* NextPointer() = 0;

protected:
    ~FormatArguments() = default;
};

// Appends the formatted text to out. False when the format is refused; out
// then holds what was formatted before the refused conversion.
bool AppendFormatted(std::wstring& out, std::wstring_view format, FormatArguments& args);
bool AppendFormatted(std::string& out, std::string_view format, FormatArguments& args);
// The same with out bounded at limit characters: a conversion whose width,
// or precision of a number, would take it past the limit is refused before
// its text is made, and so is one whose text did; tooLong then says that the
// bound refused it.
bool AppendFormatted(std::wstring& out, std::wstring_view format, FormatArguments& args, std::size_t limit,
                     bool& tooLong);
bool AppendFormatted(std::string& out, std::string_view format, FormatArguments& args, std::size_t limit,
                     bool& tooLong);

// The same over a va_list (copied: the caller's list is left as it is).
bool AppendFormattedV(std::wstring& out, wchar_t const* format, va_list args);
bool AppendFormattedV(std::string& out, char const* format, va_list args);

// The formatted text; empty when the format is refused.
std::wstring FormatW(wchar_t const* format, ...);
std::wstring VFormatW(wchar_t const* format, va_list args);
std::string FormatA(char const* format, ...);
std::string VFormatA(char const* format, va_list args);

// What one conversion reads from its argument list, in order: a "*" width or
// precision comes first as an Int32.
enum class FormatArgumentKind { Int32, Int64, Double, LongDouble, Pointer };

// The kinds one conversion takes; the text is one conversion without its
// leading percent sign ("08X", "*.*s", "I64u"). False when it is not exactly
// one conversion the formatter accepts (%% takes none and is accepted).
bool ConversionArgumentKinds(std::wstring_view conversion, std::vector<FormatArgumentKind>& kinds);
bool ConversionArgumentKinds(std::string_view conversion, std::vector<FormatArgumentKind>& kinds);

} // namespace platform

// The C runtime's bounded forms, with its return conventions.
inline constexpr std::size_t _TRUNCATE = static_cast<std::size_t>(-1);

// Formats into buffer (count characters at most, terminator included when it
// fits): the length, count when it fits without terminator, or -1 (output
// truncated, not terminated) when it is longer.
int _vsnwprintf(wchar_t* buffer, std::size_t count, wchar_t const* format, va_list args);
int _snwprintf(wchar_t* buffer, std::size_t count, wchar_t const* format, ...);
int _vsnprintf(char* buffer, std::size_t count, char const* format, va_list args);
int _snprintf(char* buffer, std::size_t count, char const* format, ...);

// The secure forms: the text must fit with its terminator, else buffer[0] is
// cleared, errno is ERANGE and -1 comes back (EINVAL for a refused format or a
// missing buffer). The _sn forms write at most count characters; with count
// _TRUNCATE, or count smaller than the text, they keep what fits, terminate it
// and return -1.
int swprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, wchar_t const* format, ...);
int vswprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, wchar_t const* format, va_list args);
int _snwprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, wchar_t const* format, ...);
int _vsnwprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, wchar_t const* format,
                  va_list args);
int sprintf_s(char* buffer, std::size_t sizeOfBuffer, char const* format, ...);
int vsprintf_s(char* buffer, std::size_t sizeOfBuffer, char const* format, va_list args);
int _snprintf_s(char* buffer, std::size_t sizeOfBuffer, std::size_t count, char const* format, ...);
int _vsnprintf_s(char* buffer, std::size_t sizeOfBuffer, std::size_t count, char const* format, va_list args);

// The length the text would have, without terminator; -1 for a refused format.
int _scwprintf(wchar_t const* format, ...);
int _vscwprintf(wchar_t const* format, va_list args);
int _scprintf(char const* format, ...);
int _vscprintf(char const* format, va_list args);
