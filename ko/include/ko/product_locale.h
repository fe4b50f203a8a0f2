#pragma once
// The product's own user interface locale: the value "ProductLocale" below
// SOFTWARE\Brelmont\Vantorel of a registry root, a five-character locale name
// such as "ru-RU".

#include "platform/types.h"

struct HKEY__;

namespace VtBase {

// The export a hosting program may offer in place of a missing registry value
// ("StandaloneProductLocale"): the same buffer contract as ReadProductLocale.
using StandaloneProductLocaleFunction = DWORD (*)(wchar_t* buffer, DWORD* length);

// Reads the locale with its terminator into the buffer; the length counts
// characters, the terminator included, on the way in (the buffer's size) and
// out (6 on success). Results:
//   0    a name of exactly five characters (a value stored without its
//        terminator counts as if it had one)
//   13   a value of any other length, or not a REG_SZ
//   122  a buffer shorter than six characters; the length says 6
//   87   a null buffer or length
// When the key or the value is missing (2 or 3) and the root is not
// HKEY_CURRENT_USER, the program's export "StandaloneProductLocale" answers
// instead, when the program has one; otherwise the registry's code comes back.
DWORD ReadProductLocale(HKEY__* root, wchar_t* buffer, DWORD* length);

// The product's preferred UI languages as a list of names, each ended by a
// NUL and the list by one more ("ru-RU\0en-US\0de-DE\0\0"): the current
// user's product locale (skipped when it has none), the machine's (or the
// program's "StandaloneProductLocale"), "en-US", and the system default
// locale name. The size counts characters: the buffer's on the way in, the
// list's on the way out. Results:
//   0    the list is in the buffer
//   122  a null buffer or one too small; the size says what is needed
//   87   a null size
//   any other code: the user's locale is no valid name (13), or the
//        machine's locale or the system's locale name cannot be read
DWORD GetProductUILanguages(wchar_t* buffer, DWORD* size);

} // namespace VtBase
