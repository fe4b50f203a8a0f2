#pragma once
// Where a Windows path lives on the host: the one translation of backslash
// paths into paths below the machine root.

#include <string>
#include <string_view>

namespace platform {

// "C:\dir\file" becomes "<root>/c/dir/file"; the drive letter is taken without
// regard to case and always comes out in lower case. Both separators are
// accepted, repeated ones count once, "." and ".." are resolved as Windows
// resolves them (".." never climbs above the drive), and a trailing separator
// is dropped. A path rooted without a drive ("\dir") and a drive-relative one
// ("C:file") belong to the root of their drive, C: when none is named, since
// every drive's current folder here is its root. The long-path prefix "\\?\" is
// accepted. A relative path keeps its components, with forward slashes, and stays
// relative to the working directory. UNC and device paths ("\\server\share",
// "\\.\pipe\x") are not mapped here and give an empty text, as does a path that
// names no valid drive.
std::string HostPathFromWindows(std::wstring_view windowsPath);

} // namespace platform
