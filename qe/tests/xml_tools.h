#pragma once
// The independent readers the XML tests compare with (xmllint, Python's
// ElementTree), run on files in the test's own machine root.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qe_test {

struct ToolResult {
    int status = -1;
    std::string output;
};

inline ToolResult RunTool(std::string const& command)
{
    ToolResult result;
    if (FILE* const pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            result.output.append(chunk, got);
        result.status = ::pclose(pipe);
    }
    return result;
}

// Debian's interpreter, not whatever comes first on PATH.
inline std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Runs the script with the arguments; its output, or a test failure.
inline std::string RunPython(std::filesystem::path const& folder, std::string const& script,
                             std::string const& arguments)
{
    std::filesystem::path const file = folder / "script.py";
    std::ofstream(file, std::ios::binary) << script;
    ToolResult const r = RunTool(Python() + " '" + file.string() + "' " + arguments);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

inline std::string ReadBytes(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace qe_test
