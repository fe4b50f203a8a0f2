#pragma once
// The way back from the host to Windows: the path a caller sees for a host
// path below the machine root.

#include <string>
#include <string_view>

namespace platform {

// "<root>/c/dir/file" becomes "C:\dir\file" and "<root>/c" "C:\"; the drive
// letter comes out in upper case. The host path must be absolute; "." and ".."
// components and repeated slashes are resolved first, so a path that climbs
// out of its drive does not count as below it. Host names are UTF-8, and
// bytes that are no valid UTF-8 come back as U+DC80..U+DCFF, one per byte, so
// nothing is lost. A path outside the drives of the machine root (or a
// relative one) has no Windows form and gives an empty text.
std::wstring WindowsPathFromHost(std::string_view hostPath);

} // namespace platform
