#pragma once
// The system's message texts for Win32 error codes and HRESULTs.

#include <optional>
#include <string>

#include "platform/types.h"

namespace platform {

// How line breaks of a message are given back.
enum class MessageWidth {
    Lines,   // as stored: the message ends with a carriage return and a line feed
    Unbroken // line breaks become single blanks (the formatter's width setting 0xFF)
};

// The system's text for a Win32 code or an HRESULT (an HRESULT of the Win32
// facility gives the text of its Win32 code), or nothing when the system has none.
std::optional<std::wstring> SystemMessageText(DWORD code, MessageWidth width = MessageWidth::Lines);

} // namespace platform
