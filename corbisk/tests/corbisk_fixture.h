#pragma once
// What the library's tests share: byte and hex helpers, the Python
// reference of the formats, caller blocks, and the trace file.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "corbisk/corbisk.h"
#include "library.h"
#include "platform/host_path.h"
#include "platform/local_memory.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"

namespace corbisk_test {

using Bytes = std::vector<unsigned char>;

inline std::string Hex(unsigned char const* bytes, std::size_t size)
{
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
    }
    return out.empty() ? "-" : out;
}
inline std::string Hex(Bytes const& bytes)
{
    return Hex(bytes.data(), bytes.size());
}

inline Bytes FromHex(std::string const& text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The command's standard output; its exit status must be 0.
inline std::string Shell(std::string const& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int const status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return output;
}

// The reference script's output, one vector of words per line.
inline std::vector<std::vector<std::string>> Reference(std::string const& arguments)
{
    std::istringstream lines(Shell(std::string("python3 '") + CORBISK_TEST_DATA + "/fde_reference.py' " + arguments));
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        std::string word;
        while (words >> word)
            row.push_back(word);
        rows.push_back(row);
    }
    return rows;
}

inline std::string ReferenceLine(std::string const& arguments)
{
    auto const rows = Reference(arguments);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// A caller's block over bytes it keeps.
inline VtftBlob BlobOf(Bytes& bytes)
{
    return VtftBlob{bytes.data(), bytes.size()};
}

// One machine root for the program, the library's trace going to a file.
class CorbiskTraceRoot : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_root.emplace();
        DWORD const mask = 0xFF, params = 1;
        std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
        Bytes path = platform::ToUtf16LeBytes(L"C:\\traces");
        path.insert(path.end(), {0, 0});
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TracePath", REG_SZ, path.data(),
                        static_cast<DWORD>(path.size()));
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\Corbisk").c_str(), L"EnableMask", REG_DWORD, &mask, 4);
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\Corbisk").c_str(), L"ParamsMask", REG_DWORD, &params, 4);
        corbisk::Trace().Reload();
    }
    void TearDown() override { m_root.reset(); }

private:
    std::optional<platform::ScopedMachineRoot> m_root;
};

// The trace file's text from a mark on.
class TraceMark {
public:
    TraceMark() : m_at(Text().size()) {}
    std::string New() const { return Text().substr(m_at); }

    static std::string Text()
    {
        std::string const path = platform::HostPathFromWindows(L"C:\\traces\\Corbisk.log");
        FILE* file = std::fopen(path.c_str(), "rb");
        std::string text;
        if (file == nullptr)
            return text;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        std::fclose(file);
        return text;
    }

private:
    std::size_t m_at;
};


// A container's bytes, its block given back to the local heap.
inline Bytes TakeContainer(VtftBlob& made)
{
    Bytes bytes(made.data, made.data + made.size);
    LocalFree(made.data);
    made = VtftBlob{nullptr, 0};
    return bytes;
}

// The item of a container, empty when it has none.
inline Bytes ItemOf(Bytes& container, std::uint32_t id)
{
    VtftBlob const blob = BlobOf(container);
    VtftBlob item{nullptr, 0};
    EXPECT_EQ(0u, VtftGetProperties(&blob, &id, 1, &item, nullptr));
    return item.data == nullptr ? Bytes() : Bytes(item.data, item.data + item.size);
}

// Two seven-item containers made once for the program, under "pass-A" and
// "pass-B"; tests only read them.
inline Bytes& SharedContainer(int which)
{
    static Bytes made[2] = {[] {
                                std::uint32_t const ids[] = {0, 1, 2, 3, 4, 5, 6};
                                VtftBlob out{nullptr, 0};
                                EXPECT_EQ(0u, VtftGenerateProperties(0, ids, 7, L"pass-A", &out));
                                return TakeContainer(out);
                            }(),
                            [] {
                                std::uint32_t const ids[] = {6, 5, 4, 3, 2, 1, 0};
                                VtftBlob out{nullptr, 0};
                                EXPECT_EQ(0u, VtftGenerateProperties(0, ids, 7, L"pass-B", &out));
                                return TakeContainer(out);
                            }()};
    return made[which];
}


} // namespace corbisk_test
