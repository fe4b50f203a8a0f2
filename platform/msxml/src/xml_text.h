#pragma once
// Text between wide characters and the UTF-8 that libxml2 speaks.

#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform::msxml_detail {

// Appends the UTF-8 form of the text; false (out then holds part of it) when the
// text holds a character XML 1.0 cannot carry: controls other than tab, line
// feed and carriage return, surrogates, U+FFFE, U+FFFF, or beyond U+10FFFF.
bool AppendXmlUtf8(std::wstring_view text, std::string& out);

// Replaces out with the characters of well-formed UTF-8 (as libxml2 hands it
// over); a broken sequence gives U+FFFD for its first byte.
void AssignWide(char const* utf8, std::size_t size, std::wstring& out);

// libxml2 sets up its global state lazily and without a lock: parsers started
// on two threads at once would race there. Every object made here calls this
// first.
void InitLibxml();

} // namespace platform::msxml_detail
