#pragma once
// Server values (PostgreSQL's text output) as the layer's typed values, and
// typed values as parameter text. The decoders accept exactly what the server
// writes and refuse anything else rather than guess.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oledb.h"

namespace oledb {

enum class DecodeStatus { Ok, CantConvert, Overflow };

// Decimal integers ("-12", "+7"); a numeric value with a fraction
// ("12.50") is cut toward zero, as SQL Server converts it.
DecodeStatus DecodeInteger(std::string_view text, std::int64_t minimum, std::int64_t maximum, std::int64_t& value);
// "t"/"f" (also "true"/"false"/"1"/"0" as a text column may hold).
DecodeStatus DecodeBoolean(std::string_view text, bool& value);
// "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+hh[:mm[:ss]]][ BC]" (ISO, the session runs
// in UTC; a zone other than +00 is applied). Years outside 1 to 9999 overflow.
DecodeStatus DecodeTimestamp(std::string_view text, DBTIMESTAMP& value);
// bytea output: hex ("\x0a0b") or the escape form ("a\\\001").
DecodeStatus DecodeBytea(std::string_view text, std::vector<std::uint8_t>& bytes);

// Parameter text: a timestamp as "YYYY-MM-DD HH:MM:SS[.fffffffff]"
// (nullopt for a field out of range), bytes as hex bytea.
std::optional<std::string> EncodeTimestamp(DBTIMESTAMP const& value);
std::string EncodeBytea(std::uint8_t const* bytes, std::size_t count);

} // namespace oledb
