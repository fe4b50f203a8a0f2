#pragma once
// The one way to build a path from a name that came from outside (a message
// id, an attachment name, request text).

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// folder + "\" + name, when name is one plain file name that stays in folder:
// not empty, no separator ("\" or "/"), no ":" (drives, streams), no wildcard
// or other character Windows refuses in names (< > " | ? * and controls), not
// "." or "..", no trailing dot or blank (Windows would drop it and name another
// file), at most 255 characters, and not a device (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, CONIN$, CONOUT$ with or without an extension, in any case). The
// result is also checked to lie below the folder once translated to the host.
// Otherwise nothing, with the last error ERROR_INVALID_NAME. The folder may end
// with a backslash; it must not be empty.
std::optional<std::wstring> SafeChildPath(std::wstring_view folder, std::wstring_view name);

} // namespace platform
