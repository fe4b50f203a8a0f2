#pragma once
// Small text helpers the agent's tests share.

#include <fstream>
#include <iterator>
#include <string>

namespace tovrin_test {

// A host file's bytes, or nothing when it cannot be read.
inline std::string HostFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// For failure messages only: ASCII kept, anything else as '?'.
inline std::string Narrow(std::wstring const& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

} // namespace tovrin_test
