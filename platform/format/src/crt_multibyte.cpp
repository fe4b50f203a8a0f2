/*
 * Converts between wide text and bytes by value alone: both directions measure the input first,
 * return that length when out is null, and otherwise copy at most count units, adding the zero
 * only if room remains.
 */
#include "platform/crt_multibyte.h"

#include <cstdint>

namespace platform {

std::size_t CrtWcsToMbs(char* out, wchar_t const* text, std::size_t count)
{
    if (text == nullptr)
        return kCrtConversionFailed;
    std::size_t n = 0;
    // The whole text is checked before anything is written, so a refused character leaves out
    // untouched even when it lies beyond count.
    for (; text[n] != L'\0'; ++n) {
        if (static_cast<std::uint32_t>(text[n]) > 0xFF)
            return kCrtConversionFailed;
    }
    if (out == nullptr)
        return n;
    std::size_t i = 0;
    for (; i < n && i < count; ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(text[i]));
    if (i < count)
        out[i] = '\0';
    return i;
}

std::size_t CrtMbsToWcs(wchar_t* out, char const* text, std::size_t count)
{
    if (text == nullptr)
        return kCrtConversionFailed;
    std::size_t n = 0;
    while (text[n] != '\0')
        ++n;
    if (out == nullptr)
        return n;
    std::size_t i = 0;
    for (; i < n && i < count; ++i)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    if (i < count)
        out[i] = L'\0';
    return i;
}

} // namespace platform
