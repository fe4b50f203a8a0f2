#pragma once
// Running the tools the tests compare against (xmllint, Python) from the
// test's temporary folder, and moving text between them and us.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ko/strings.h"
#include "platform/codepage.h"

namespace quornel_test {

// The output of the command; status is what the shell answered.
inline std::string Run(std::string const& command, int& status)
{
    std::string output;
    FILE* const pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return output;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    status = ::pclose(pipe);
    return output;
}

inline bool Have(std::string const& tool)
{
    int status = 0;
    Run("command -v " + tool + " >/dev/null 2>&1", status);
    return status == 0;
}

// The system's interpreter when there is one: a version manager's shim in
// front of it costs more than the test itself.
inline std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

inline std::string Quoted(std::string const& path) { return "'" + path + "'"; }

inline void WriteFile(std::string const& path, std::string const& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string ReadFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Utf8(std::wstring const& text) { return as_string(text, static_cast<int>(CP_UTF8)); }
inline std::wstring FromUtf8(std::string const& text) { return as_wstring(text, static_cast<int>(CP_UTF8)); }

} // namespace quornel_test
