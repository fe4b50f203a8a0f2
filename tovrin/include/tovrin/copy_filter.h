#pragma once
// The parts of a distributive that the copy job takes: a source file is
// copied only when its path, in lower case, contains one of these texts.

namespace Tovrin {

inline constexpr wchar_t const* kCopyFilterFolders[] = {
    L"tools\\brelmont\\patches",
    L"tools\\microsoft\\prerequisites",
    L"setup\\client\\x64",
};

} // namespace Tovrin
