#pragma once
// Lookups in the registered module texts, shared by LoadString and FormatMessage.

#include <string_view>

#include "platform/module_texts.h"

namespace platform::texts {

// Finds the text of an id in a module's table (a null module is the program).
// Strings: the language is chosen per block of sixteen ids from the thread's
// search order, and an id that block lacks gives success with an empty text.
// Messages: language 0 follows the search order, any other language (the user
// and system defaults included) must have a table of its own. Returns 0 or the
// Win32 code of the failure (1813, 1814, 1815, 317).
DWORD Find(HMODULE module, TextTable kind, DWORD id, LANGID language, std::wstring_view& text);

} // namespace platform::texts
