#pragma once
// The C runtime's locale objects and the printf forms that take one. What a
// locale changes in formatted text is what the runtime changes:
//  - the decimal point of %e, %f, %g and %a ("," in a Russian locale);
//  - the code page through which a narrow format takes wide arguments (%ls,
//    %lc, %S in a narrow format) and a wide format narrow ones (%hs, %hc, %S
//    in a wide format).
// Nothing else changes: the runtime's printf groups no digits and writes no
// dates. Locales are made by name from those the system asks for: "Russian"
// and "Russian_Russia" (code page 1251, decimal comma) and "" (the user's default settings: the
// ANSI code page of the moment and a decimal point). Another name gives null,
// as does any category but the whole locale. A null locale formats as the
// functions of platform/format.h do.

#include <cstdarg>
#include <cstddef>
#include <cwchar>
#include <string>

#include "platform/types.h"

struct platform_crt_locale;
using _locale_t = platform_crt_locale*;

// The whole locale: the only category offered here (the runtime's LC_ALL).
inline constexpr int CRT_LC_ALL = 0;

_locale_t _create_locale(int category, char const* name);
void _free_locale(_locale_t locale);

// The lower-case form of a wide character under the locale's classification:
// every letter of Unicode that has one (Latin and Cyrillic alike); a null
// locale lowers only A to Z, as the runtime's "C" locale does.
wint_t _towlower_l(wint_t c, _locale_t locale);
// The upper-case form, by the same rules (a null locale raises only a to z).
wint_t _towupper_l(wint_t c, _locale_t locale);

// The bounded forms with a locale, with the return conventions of _vsnprintf:
// the length, or -1 when the text does not fit count characters (or the
// format is refused).
int _vsnprintf_l(char* buffer, std::size_t count, char const* format, _locale_t locale, va_list args);
int _vsnwprintf_l(wchar_t* buffer, std::size_t count, wchar_t const* format, _locale_t locale, va_list args);

namespace platform {

// The locale's code page for the other width's text (0 for a null locale: the
// ANSI code page) and its decimal point.
UINT LocaleCodePage(_locale_t locale);
char LocaleDecimalPoint(_locale_t locale);

// AppendFormattedV of platform/format.h under the locale's rules.
bool AppendFormattedV(std::wstring& out, wchar_t const* format, _locale_t locale, va_list args);
bool AppendFormattedV(std::string& out, char const* format, _locale_t locale, va_list args);

} // namespace platform
