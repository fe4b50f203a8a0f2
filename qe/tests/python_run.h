#pragma once
// Runs a Python script with the system's python3 in a fresh temporary folder,
// with the given text in the file "input" beside it, and gives what it
// printed. A failed start or a non-zero exit is a test failure.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace qe_test {

inline std::string RunPython(std::string const& script, std::string const& input)
{
    std::string output;
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-python-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "no temporary folder";
        return output;
    }
    std::filesystem::path const folder = pattern;
    std::ofstream(folder / "script.py", std::ios::binary) << script;
    std::ofstream(folder / "input", std::ios::binary) << input;
    // Debian's own interpreter when there is one: a version manager's shim
    // in front of it costs more than the test itself.
    std::string const python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string const command = "cd '" + folder.string() + "' && " + python + " script.py";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            output.append(chunk, got);
        EXPECT_EQ(::pclose(pipe), 0) << "python3 failed:\n" << script;
    } else {
        ADD_FAILURE() << "python3 did not start";
    }
    std::filesystem::remove_all(folder);
    return output;
}

inline std::string Hex(std::string const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

inline std::string Unhex(std::string const& text)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

} // namespace qe_test
