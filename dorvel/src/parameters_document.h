#pragma once
// The parameters document of a log record: "ps" holding one "p" per
// replacement string with the attributes "o" (order), "t" (semantic type) and
// "v" (value).

#include <cstdint>
#include <string>
#include <vector>

#include "ko/value.h"

namespace Dorvel::detail {

// One Tiberan::CParameter per "p" in document order (a missing attribute
// reads as 0 or empty). A null value, a text that does not load and a
// document without "ps" give a null value; a "ps" without "p" gives null or,
// with emptyListIsNull false, an empty list. Raises only what the XML layer
// raises (std::exception, _com_error); callers trace it and take null.
// The plain form (what the server's get_ps and this system's writers make)
// is read by hand, any other text by the XML layer: both read the same.
_value_t ParametersFromDocument(_value_t const& value, bool emptyListIsNull);
// The same through the XML layer, whatever the text.
_value_t ParametersFromXml(_value_t const& value, bool emptyListIsNull);

struct PlainParameter {
    std::int32_t order = 0;
    std::wstring type;
    std::wstring value;
};
// The parameters of a document of the plain form: "<ps>", then per
// parameter "<p o=\"N\" t=\"..\" v=\"..\"/>" (N up to nine digits; the texts
// without markup, tabs or line breaks, with only the five named entities and
// the references to tab, line feed and carriage return), then "</ps>"; or
// "<ps/>". False for any other text.
bool ReadPlainParameters(std::wstring const& document, std::vector<PlainParameter>& parameters);

} // namespace Dorvel::detail
