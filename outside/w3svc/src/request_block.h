#pragma once

// The request block handed to the extension, with the text its pointers lead
// to. The strings are set once, before the block is filled, and never change
// while the extension may read them.

#include "platform/isapi.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace w3svc {

struct RequestText
{
    std::string method;
    std::string query;
    std::string pathInfo;
    std::string pathTranslated;
    std::string contentType;
    std::string body; // the whole body; the block shows a read-ahead part of it
};

// Fills the block from the text: sizes, pointers into the text, version.
// cbTotalBytes is the body's size, cbAvailable at most readAheadBytes of it.
// The callbacks and ConnID are left for the caller.
void FillRequestBlock(EXTENSION_CONTROL_BLOCK& ecb, RequestText& text, std::uint32_t readAheadBytes);

} // namespace w3svc
