#pragma once
// A Kerberos principal's text form, "component[/component]@REALM", taken
// apart strictly: what an acceptor reports for an authenticated caller and
// nothing looser.

#include <optional>
#include <string>
#include <vector>

namespace platform::security {

struct PrincipalName {
    std::vector<std::wstring> components;
    std::wstring realm;
};

// Null for anything but valid UTF-8 of at most kMaxPrincipalBytes with one
// '@', a realm without '/', one or two components, no empty part, and no
// backslash (the escape of '@' and '/'), NUL or other control character.
inline constexpr std::size_t kMaxPrincipalBytes = 1024;
std::optional<PrincipalName> ParsePrincipal(std::string const& text);

} // namespace platform::security
