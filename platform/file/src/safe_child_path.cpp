#include "platform/safe_child_path.h"

#include "host_names.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"

namespace platform {

namespace {

constexpr std::size_t kLongestName = 255;

bool IsRefusedCharacter(wchar_t c)
{
    if (c < 0x20)
        return true;
    switch (c) {
    case L'\\':
    case L'/':
    case L':':
    case L'<':
    case L'>':
    case L'"':
    case L'|':
    case L'?':
    case L'*':
        return true;
    default:
        return false;
    }
}

bool IsPlainName(std::wstring_view name)
{
    if (name.empty() || name.size() > kLongestName)
        return false;
    for (wchar_t const c : name) {
        if (IsRefusedCharacter(c))
            return false;
    }
    // Windows drops trailing dots and blanks, so "a." would name "a" and ".."
    // the parent; none of them is a name of its own.
    if (name.back() == L'.' || name.back() == L' ')
        return false;
    return !file::IsDeviceName(name);
}

std::optional<std::wstring> RefuseName()
{
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
}

} // namespace

std::optional<std::wstring> SafeChildPath(std::wstring_view folder, std::wstring_view name)
{
    if (folder.empty() || !IsPlainName(name))
        return RefuseName();
    std::wstring path(folder);
    if (path.back() != L'\\' && path.back() != L'/')
        path += L'\\';
    path += name;
    // However the folder is written, the child must land right below it.
    std::string const parent = HostPathFromWindows(folder);
    std::string const child = HostPathFromWindows(path);
    if (parent.empty() || child.size() <= parent.size() + 1 || child.compare(0, parent.size(), parent) != 0 ||
        (parent != "/" && child[parent.size()] != '/'))
        return RefuseName();
    return path;
}

} // namespace platform
