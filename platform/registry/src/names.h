#pragma once
// Names as the store keeps them: the spelling as UTF-16LE bytes, and beside it
// a folded form (upper case, UTF-16BE) that lookups compare and key order sorts.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

// Windows' limits, in UTF-16 units.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

std::string SpellingBytes(std::wstring_view name);
std::string FoldedBytes(std::wstring_view name);
std::wstring NameFromBytes(std::string_view bytes);
inline std::size_t Utf16Units(std::string_view spelling) { return spelling.size() / 2; }

// The components of a sub-key path. An empty or null path gives none; a single
// trailing backslash is allowed. Fails with ERROR_BAD_PATHNAME for a leading or
// doubled backslash and ERROR_INVALID_PARAMETER for a component longer than
// Windows allows.
std::vector<std::wstring_view> SplitKeyPath(wchar_t const* path);

} // namespace platform::registry
