#pragma once
// The host's side of a test: where a Windows path of the machine root lies,
// a whole file's bytes and what a shell command prints.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host_path.h"

namespace saffen_test {

inline std::string Host(std::wstring const& path) { return platform::HostPathFromWindows(path); }

inline std::string ReadBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline std::string Shell(std::string const& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

} // namespace saffen_test
