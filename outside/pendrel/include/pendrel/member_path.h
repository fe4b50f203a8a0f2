#pragma once
// Which names a component tarball may hold. A member lands below the install
// folder under its relative name, so the name itself is outside input: it
// must stay below that folder on its own, before any file system sees it.

#include <optional>
#include <string>
#include <string_view>

namespace Pendrel {

struct MemberPath {
    // The relative Windows form ("bin\core.dll"), never empty.
    std::wstring relative;
    // The name ended with "/": a folder entry.
    bool folder = false;
};

// The member's relative path when it is valid UTF-8 of at most 1024 bytes
// whose components ("/" apart, leading "./" dropped) are each a plain file
// name: not empty, not "." or "..", no backslash, colon, wildcard, control or
// other character Windows refuses, no trailing dot or blank, at most 255
// characters, not a device name (CON, NUL, COM1 ...). An absolute name
// ("/etc/x") is refused, like anything else that could leave the folder.
std::optional<MemberPath> CheckMemberPath(std::string_view name);

} // namespace Pendrel
