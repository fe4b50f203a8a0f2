#pragma once
// Everything that turns client text into directory names and filters goes
// through here: filter values are escaped as RFC 4515 says, DN attribute
// values as RFC 4514 says, and SID texts are parsed before they are used.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Yarrick2::detail {

// Every byte outside the printable ASCII letters and digits becomes "\xx",
// so no byte of the value can end or extend the filter.
std::string FilterValue(std::string_view bytes);
// RFC 4514: ',', '+', '"', '\', '<', '>', ';', '=', NUL, a leading '#' or
// space and a trailing space are escaped.
std::string DnValue(std::string_view utf8);

// The binary form of a SID text "S-1-<authority>-<sub>..." (at most 15
// subauthorities); empty when the text is no SID.
std::vector<std::uint8_t> SidFromText(std::wstring const& text);
// The text of a binary SID; empty when the bytes are no SID (wrong revision,
// no or too many subauthorities, or a size that does not match).
std::wstring SidToText(std::string_view bytes);

// One relative name of a DN: attribute type as written, value unescaped.
struct Rdn {
    std::string type;
    std::string value;
};
// Parses an RFC 4514 DN (multi-valued RDNs keep their first part); false when
// it is malformed. An empty text is the empty DN.
bool ParseDn(std::string_view dn, std::vector<Rdn>& out);
// The DN made of the RDNs from index first on, values escaped again.
std::string JoinDn(std::vector<Rdn> const& rdns, std::size_t first = 0);
// A DN in one canonical form for comparisons: types and values in lower case,
// values escaped the same way. Empty when malformed.
std::string NormalDn(std::string_view dn);
// True when dn lies at or below base (both canonical forms compared by RDN).
bool DnWithin(std::string_view dn, std::string_view base);

} // namespace Yarrick2::detail
