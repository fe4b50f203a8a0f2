#pragma once
// Helpers of the line-file tests: Python as the independent maker and reader
// of UTF-16 files, and our lines in the form Python prints them (the hex of
// their UTF-16LE bytes).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qe/memory_mapped_file.h"

namespace qe_lines {

// What the script printed; a failed start or a non-zero exit fails the test.
inline std::string RunPython(std::string const& script)
{
    std::string const python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string path = (std::filesystem::temp_directory_path() / "qe-lines-XXXXXX.py").string();
    int const fd = ::mkstemps(path.data(), 3);
    if (fd < 0) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    ::close(fd);
    std::ofstream(path, std::ios::binary) << script;
    std::string output;
    if (FILE* pipe = ::popen((python + " '" + path + "'").c_str(), "r")) {
        char chunk[65536];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            output.append(chunk, got);
        EXPECT_EQ(::pclose(pipe), 0) << "python3 failed:\n" << script;
    } else {
        ADD_FAILURE() << "python3 did not start";
    }
    std::filesystem::remove(path);
    return output;
}

// Functions the scripts share: u() gives the UTF-16LE bytes of a text (lone
// surrogates included), split() the lines of such bytes as we define them,
// report() prints a file's lines for ParseReport. Output goes out in one
// write at the end, even when the environment asks Python not to buffer.
inline char const kPythonPrelude[] = R"(
import atexit, io, os, random, subprocess, sys
_out = io.StringIO()
atexit.register(lambda: sys.stdout.write(_out.getvalue()))
def u(text):
    return text.encode('utf-16-le', 'surrogatepass')
def split(data):
    data = data[:len(data) // 2 * 2]
    return data.decode('utf-16-le', 'surrogatepass').split('\n')[:-1]
def report(name, lines):
    _out.write('file %s %d\n' % (name, len(lines)))
    for line in lines:
        _out.write(u(line).hex() + '\n')
)";

// "file NAME COUNT" followed by COUNT lines of hex, for each file.
inline std::map<std::string, std::vector<std::string>> ParseReport(std::string const& output)
{
    std::map<std::string, std::vector<std::string>> files;
    std::istringstream in(output);
    std::string word, name;
    std::size_t count = 0;
    while (in >> word >> name >> count) {
        std::string line;
        std::getline(in, line);
        std::vector<std::string>& lines = files[name];
        for (std::size_t i = 0; i < count && std::getline(in, line); ++i)
            lines.push_back(line);
    }
    return files;
}

inline std::string UnitsHex(std::wstring const& line)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(line.size() * 4);
    for (wchar_t const unit : line) {
        for (unsigned const byte : {unsigned(unit) & 0xFF, (unsigned(unit) >> 8) & 0xFF}) {
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
    }
    return text;
}

// Every line our enumerator gives, as hex.
inline std::vector<std::string> OurLines(std::wstring const& path, unsigned long long pages)
{
    std::vector<std::string> lines;
    qe::MappedFileEnumerator enumerator(path, pages);
    enumerator.Reset();
    while (enumerator.Next()) {
        EXPECT_EQ(enumerator.CurrentLengthBytes(), 2 * enumerator.Current().size());
        lines.push_back(UnitsHex(enumerator.Current()));
    }
    return lines;
}

inline std::string ReadHostFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteHostFile(std::string const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace qe_lines
