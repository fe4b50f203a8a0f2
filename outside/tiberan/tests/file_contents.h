#pragma once
// Whole files read and written at once, as the tests compare them.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tiberan_test {

inline std::vector<unsigned char> ReadBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string ReadText(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(std::string const& path, std::vector<unsigned char> const& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

} // namespace tiberan_test
