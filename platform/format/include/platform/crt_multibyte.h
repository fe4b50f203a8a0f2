#pragma once
// The C runtime's multibyte conversions (mbstowcs, wcstombs) in the
// process's current locale. Every process starts in the "C" locale and the
// system never changes it; there, as in the Windows runtime, each character
// from U+0001 to U+00FF is the single byte of the same value both ways, and
// a wide character above U+00FF cannot be converted (glibc's own "C" locale
// refuses U+0080 to U+00FF, so it cannot serve).

#include <cstddef>

namespace platform {

inline constexpr std::size_t kCrtConversionFailed = static_cast<std::size_t>(-1);

// The bytes of text up to its zero; with out null only counted. At most
// count bytes are written, no zero is added when it does not fit. Returns
// the number of bytes (without the zero) or kCrtConversionFailed.
std::size_t CrtWcsToMbs(char* out, wchar_t const* text, std::size_t count);
// The wide characters of text up to its zero, the same way.
std::size_t CrtMbsToWcs(wchar_t* out, char const* text, std::size_t count);

} // namespace platform
