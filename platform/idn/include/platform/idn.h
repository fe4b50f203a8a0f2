#pragma once
// Internationalised domain names: IdnToAscii and IdnToUnicode over libidn2
// (IDNA2008 with the UTS #46 mapping, non-transitional, input normalised to
// NFC).
//
// A name that is all ASCII is checked and given back unchanged, letter case
// included, by IdnToAscii; a name with other characters is mapped as a whole
// (so its ASCII labels come out in lower case too, and the ideographic and
// full-width full stops separate labels). IdnToUnicode decodes each "xn--"
// label and keeps the others as they are.
//
// Lengths count wchar_t characters. An input length of -1 means the input is
// zero-terminated: the terminator is converted too and counted in the
// result. An output size of 0 asks for the size needed. Failures return 0 and
// set the last error: ERROR_INVALID_NAME (123) for a name that is no valid
// domain name (an empty label other than the final root label, a label
// longer than 63 or a result longer than 255 characters, characters IDNA
// refuses, an invalid "xn--" label, non-ASCII input to IdnToUnicode),
// ERROR_INSUFFICIENT_BUFFER (122) for an output too small,
// ERROR_INVALID_FLAGS (1004) for flags not offered here (IDN_EMAIL_ADDRESS
// and IDN_RAW_PUNYCODE are not), ERROR_INVALID_PARAMETER (87) for a null or
// empty input or a negative length other than -1.

#include "platform/types.h"

inline constexpr DWORD IDN_ALLOW_UNASSIGNED = 0x01;
inline constexpr DWORD IDN_USE_STD3_ASCII_RULES = 0x02;
inline constexpr DWORD IDN_EMAIL_ADDRESS = 0x04;
inline constexpr DWORD IDN_RAW_PUNYCODE = 0x08;

int IdnToAscii(DWORD flags, wchar_t const* unicode, int unicodeLength, wchar_t* ascii, int asciiLength);
int IdnToUnicode(DWORD flags, wchar_t const* ascii, int asciiLength, wchar_t* unicode, int unicodeLength);
