#pragma once
// Names the installer library's file helpers give the files they leave behind.

namespace FsUtils {

// The empty file, placed directly in a folder, that marks the folder as
// temporary.
inline constexpr wchar_t kTemporaryFolderMarker[] = L".vttemp.";

} // namespace FsUtils
