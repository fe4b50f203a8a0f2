// Feeds arbitrary bytes to the patch program's description reader. Whatever
// it accepts must name files that stay below the install folder: no "." or
// ".." part, no drive, no absolute path, no backslash left.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "vtpatch/description.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    std::optional<vtpatch::Description> const description = vtpatch::ParseDescription(bytes);
    if (!description)
        return 0;
    for (vtpatch::PatchFile const& file : description->files) {
        std::string const& path = file.path;
        if (path.empty() || path.front() == '/' || path.find(':') != std::string::npos ||
            path.find('\\') != std::string::npos)
            std::abort();
        std::size_t start = 0;
        while (true) {
            std::size_t const slash = path.find('/', start);
            std::string const part = path.substr(start, slash == std::string::npos ? slash : slash - start);
            if (part == "." || part == "..")
                std::abort();
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
    }
    return 0;
}
