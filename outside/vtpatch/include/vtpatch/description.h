#pragma once

// The description a patch program carries ("Info.xml", as resource 270 or
// beside the program): the product it patches, its version and its files.

#include <optional>
#include <string>
#include <vector>

namespace vtpatch {

struct PatchFile {
    std::string path; // relative to the install folder, '/' between parts
    std::string content;
};

struct Description {
    std::wstring version;
    std::wstring productCode;
    std::vector<PatchFile> files;
};

// Nothing when the bytes are no description, or when a file's path could
// leave the install folder.
std::optional<Description> ParseDescription(std::string const& bytes);

} // namespace vtpatch
