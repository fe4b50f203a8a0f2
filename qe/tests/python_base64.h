#pragma once
// Base64 texts of test blocks as Python's base64 module writes them, read from
// a small script run in a fresh temporary folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace qe_test {

// The test block of n bytes; the script builds the same bytes.
inline std::vector<unsigned char> Block(int n)
{
    std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>((i * 37 + n * 11 + 5) % 256);
    return bytes;
}

struct PythonTexts {
    std::string plain;  // b64encode: no line breaks
    std::string broken; // encodebytes: a line feed after every 76 characters and at the end
};

// Python's texts for the blocks of 0 to last bytes.
inline std::map<int, PythonTexts> PythonBase64(int last)
{
    std::map<int, PythonTexts> texts;
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-base64-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "no temporary folder";
        return texts;
    }
    std::filesystem::path const folder = pattern;
    {
        std::ofstream script(folder / "encode.py");
        script << "import base64, sys\n"
                  "for n in range(int(sys.argv[1]) + 1):\n"
                  "    data = bytes((i * 37 + n * 11 + 5) % 256 for i in range(n))\n"
                  "    broken = base64.encodebytes(data).decode().replace('\\n', '|')\n"
                  "    print(n, base64.b64encode(data).decode() or '-', broken or '-')\n";
    }
    std::string const command = "python3 " + (folder / "encode.py").string() + " " + std::to_string(last);
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::string output;
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            output.append(chunk, got);
        EXPECT_EQ(::pclose(pipe), 0) << command;
        std::istringstream lines(output);
        int n = 0;
        PythonTexts t;
        while (lines >> n >> t.plain >> t.broken) {
            if (t.plain == "-")
                t.plain.clear();
            if (t.broken == "-")
                t.broken.clear();
            for (char& c : t.broken) {
                if (c == '|')
                    c = '\n';
            }
            texts[n] = t;
        }
    } else {
        ADD_FAILURE() << "python3 did not start";
    }
    std::filesystem::remove_all(folder);
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(last + 1)) << "python3 gave no texts";
    return texts;
}

inline std::wstring Widen(std::string const& text) { return std::wstring(text.begin(), text.end()); }

} // namespace qe_test
