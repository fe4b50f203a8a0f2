#include "platform/host_path.h"

#include <vector>

#include "platform/machine_root.h"
#include "platform/utf8_encode.h"

namespace platform {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

std::vector<std::wstring_view> Components(std::wstring_view path)
{
    std::vector<std::wstring_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) {
            ++i;
        }
        std::size_t const start = i;
        while (i < path.size() && !IsSeparator(path[i])) {
            ++i;
        }
        if (i > start) {
            parts.push_back(path.substr(start, i - start));
        }
    }
    return parts;
}

void AppendComponent(std::string& out, std::wstring_view part)
{
    out += '/';
    for (wchar_t const c : part) {
        // Host file names are UTF-8; a lone surrogate, which Windows names may
        // hold, is kept so nothing is lost.
        AppendUtf8(out, static_cast<char32_t>(c));
    }
}

} // namespace

std::string HostPathFromWindows(std::wstring_view path)
{
    if (path.empty()) {
        return {};
    }
    constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
    if (path.substr(0, kLongPrefix.size()) == kLongPrefix) {
        path.remove_prefix(kLongPrefix.size());
        if (path.size() < 2 || path[1] != L':') {
            return {}; // "\\?\UNC\..." and device forms
        }
    }
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        return {};
    }

    wchar_t drive = 0;
    if (path.size() >= 2 && path[1] == L':') {
        if (!IsDriveLetter(path[0])) {
            return {};
        }
        drive = path[0];
        path.remove_prefix(2);
    } else if (!path.empty() && IsSeparator(path[0])) {
        drive = L'c';
    }

    std::vector<std::wstring_view> const parts = Components(path);
    if (drive == 0) {
        // Relative: the components as they are, below the working directory.
        std::string out;
        for (std::wstring_view const part : parts) {
            AppendComponent(out, part);
        }
        return out.empty() ? std::string(".") : out.substr(1); // "." for a path of separators only
    }

    std::vector<std::wstring_view> kept;
    for (std::wstring_view const part : parts) {
        if (part == L".") {
            continue;
        }
        if (part == L"..") {
            if (!kept.empty()) {
                kept.pop_back();
            }
            continue;
        }
        kept.push_back(part);
    }
    std::string out = MachineRoot();
    out += '/';
    out += static_cast<char>(drive | 0x20);
    for (std::wstring_view const part : kept) {
        AppendComponent(out, part);
    }
    return out;
}

} // namespace platform
