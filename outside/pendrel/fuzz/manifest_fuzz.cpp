// Feeds arbitrary bytes to the product description reader as "product.xml",
// and each of their lines to the tarball member-name check. Whatever either
// accepts must stay below its folder: no empty, "." or ".." component, no
// drive, no absolute path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pendrel/manifest.h"
#include "pendrel/member_path.h"

namespace {

// Aborts unless the text is one or more plain names parted by single backslashes, the form that
// both ReadManifest and CheckMemberPath hand out. A colon anywhere is refused, which rules out a
// drive such as "C:".
void CheckRelative(std::wstring const& relative)
{
    if (relative.empty() || relative.front() == L'\\' || relative.back() == L'\\' ||
        relative.find(L':') != std::wstring::npos || relative.find(L'/') != std::wstring::npos)
        std::abort();
    std::size_t start = 0;
    // For "bin\core.dll" the first turn finds the backslash at 3, checks "bin" and sets start to
    // 4; the second finds none, checks "core.dll" and ends.
    while (true) {
        std::size_t const slash = relative.find(L'\\', start);
        std::wstring const part = relative.substr(start, slash == std::wstring::npos ? slash : slash - start);
        if (part.empty() || part == L"." || part == L"..")
            std::abort();
        if (slash == std::wstring::npos)
            break;
        start = slash + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    std::wstring error;
    if (std::optional<Pendrel::ProductManifest> const manifest = Pendrel::ReadManifest(bytes, &error)) {
        // ReadManifest takes numbers from 1 to 21, each once, so a description it accepts cannot
        // hold a 22nd component.
        if (!Pendrel::IsPlainDrivePath(manifest->installDir) || manifest->components.size() > 21)
            std::abort();
        for (Pendrel::ManifestComponent const& component : manifest->components) {
            CheckRelative(component.tarball);
            for (Pendrel::ManifestFile const& file : component.files)
                CheckRelative(file.relative);
        }
    }
    std::size_t start = 0;
    // The bound is inclusive so that an empty input, and the empty line after a final line feed,
    // still reach CheckMemberPath once.
    while (start <= bytes.size()) {
        std::size_t const end = bytes.find('\n', start);
        std::string_view const line = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (std::optional<Pendrel::MemberPath> const path = Pendrel::CheckMemberPath(line))
            CheckRelative(path->relative);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return 0;
}
