#pragma once
// The parameters document of a log record: "ps" holding one "p" per
// replacement string with the attributes "o" (order), "t" (semantic type) and
// "v" (value).

#include "ko/value.h"

namespace Dorvel::detail {

// One Tiberan::CParameter per "p" in document order (a missing attribute
// reads as 0 or empty). A null value, a text that does not load and a
// document without "ps" give a null value; a "ps" without "p" gives null or,
// with emptyListIsNull false, an empty list. Raises only what the XML layer
// raises (std::exception, _com_error); callers trace it and take null.
_value_t ParametersFromDocument(_value_t const& value, bool emptyListIsNull);

} // namespace Dorvel::detail
