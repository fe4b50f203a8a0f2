#pragma once
// A file's bytes as one string, for the tests that read back what was written.

#include <fstream>
#include <iterator>
#include <string>

namespace ko_test {

// Empty for a file that cannot be opened.
inline std::string ReadFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace ko_test
