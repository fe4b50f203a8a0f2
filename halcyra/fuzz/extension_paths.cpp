// The extension paths of an arbitrary configuration text (UTF-8) and where
// each one would be loaded from: a fully qualified path stays as written, any
// other lands below the install folder, one plain name a part, or is refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "extension_host.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/codepage.h"
#include "platform/scoped_machine_root.h"

namespace {

constexpr wchar_t kInstall[] = L"C:\\Srv\\";

std::wstring Text(std::uint8_t const* data, std::size_t size)
{
    try {
        return as_wstring(std::string(data, data + size), static_cast<int>(CP_UTF8));
    } catch (std::exception const&) {
        return std::wstring(data, data + size);
    }
}

bool FullyQualified(std::wstring const& path)
{
    bool const drive = path.size() >= 3 && std::iswalpha(path[0]) && path[0] < 0x80 && path[1] == L':' &&
                       (path[2] == L'\\' || path[2] == L'/');
    bool const unc = path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
    return drive || unc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static platform::ScopedMachineRoot const root;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    xml::pdocument document;
    if (!document.put_xml_text(Text(data, size))) {
        return 0;
    }
    for (std::wstring const& path : Halcyra::ReadExtensionPaths(document)) {
        std::optional<std::wstring> const loaded = Halcyra::ResolveExtensionPath(kInstall, path);
        if (FullyQualified(path)) {
            if (loaded != path) {
                std::abort();
            }
            continue;
        }
        if (!loaded) {
            continue;
        }
        // Below the install folder, with no part that climbs out of it.
        std::wstring const& below = *loaded;
        if (below.rfind(kInstall, 0) != 0 || below.size() == std::wstring(kInstall).size()) {
            std::abort();
        }
        std::wstring const rest = below.substr(std::wstring(kInstall).size());
        std::size_t begin = 0;
        while (begin <= rest.size()) {
            std::size_t end = rest.find(L'\\', begin);
            if (end == std::wstring::npos) {
                end = rest.size();
            }
            std::wstring const part = rest.substr(begin, end - begin);
            if (part.empty() || part == L"." || part == L".." || part.find(L'/') != std::wstring::npos ||
                part.find(L':') != std::wstring::npos) {
                std::abort();
            }
            begin = end + 1;
        }
    }
    return 0;
}
