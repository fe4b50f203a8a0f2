#include "platform/windows_path.h"

#include <vector>

#include "platform/machine_root.h"

namespace platform {

namespace {

// The components of an absolute host path with "." and ".." resolved.
std::vector<std::string_view> Normalised(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') {
            ++i;
        }
        std::size_t const start = i;
        while (i < path.size() && path[i] != '/') {
            ++i;
        }
        std::string_view const part = path.substr(start, i - start);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    return parts;
}

// Generalised UTF-8, as the forward translation writes it: surrogate code
// points in their three-byte form are taken as they are. A byte that starts
// no valid sequence stands for itself as U+DC80..U+DCFF.
void AppendWide(std::wstring& out, std::string_view text)
{
    auto const byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char const b = byte(i);
        std::size_t length = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        if (b < 0x80) {
            length = 1;
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2;
            c = b & 0x1F;
            minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            c = b & 0x0F;
            minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            c = b & 0x07;
            minimum = 0x10000;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) {
                valid = false;
            } else {
                c = (c << 6) | (byte(i + k) & 0x3F);
            }
        }
        if (valid && (c < minimum || c > 0x10FFFF)) {
            valid = false;
        }
        if (!valid) {
            out += static_cast<wchar_t>(0xDC00 | b);
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += length;
    }
}

} // namespace

std::wstring WindowsPathFromHost(std::string_view hostPath)
{
    if (hostPath.empty() || hostPath.front() != '/') {
        return {};
    }
    std::string const root = MachineRoot();
    std::vector<std::string_view> const rootParts = Normalised(root);
    std::vector<std::string_view> const parts = Normalised(hostPath);
    if (parts.size() <= rootParts.size()) {
        return {};
    }
    for (std::size_t k = 0; k < rootParts.size(); ++k) {
        if (parts[k] != rootParts[k]) {
            return {};
        }
    }
    std::string_view const drive = parts[rootParts.size()];
    if (drive.size() != 1 || drive[0] < 'a' || drive[0] > 'z') {
        return {};
    }
    std::wstring out;
    out += static_cast<wchar_t>(drive[0] - 'a' + 'A');
    out += L':';
    if (parts.size() == rootParts.size() + 1) {
        out += L'\\';
        return out;
    }
    for (std::size_t k = rootParts.size() + 1; k < parts.size(); ++k) {
        out += L'\\';
        AppendWide(out, parts[k]);
    }
    return out;
}

} // namespace platform
