#pragma once
// Test helpers: a fresh machine root with C:\work, golden files and the
// host side of what the library wrote.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/file_management.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"

namespace vtinst_test {

inline std::string Golden(std::string const& name)
{
    std::ifstream in(std::string(VTINSTALLLIB_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Host(std::wstring const& windowsPath) { return platform::HostPathFromWindows(windowsPath); }

inline std::string ReadHostFile(std::wstring const& windowsPath)
{
    std::ifstream in(Host(windowsPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteHostFile(std::wstring const& windowsPath, std::string const& content)
{
    std::ofstream out(Host(windowsPath), std::ios::binary | std::ios::trunc);
    out << content;
}

class WorkFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CreateDirectoryW(L"C:\\work", nullptr)); }
    static std::wstring At(std::wstring const& name) { return L"C:\\work\\" + name; }

    platform::ScopedMachineRoot m_root;
};

} // namespace vtinst_test

#include <cstdio>
#include <cstdlib>

namespace vtinst_test {

// Runs scripts/reboot on the test's machine root; its output, or "" with a
// test failure when it fails.
inline std::string Reboot()
{
    std::string const command = std::string("'") + VELIX_REBOOT_SCRIPT + "' \"$VELIX_ROOT\" --bin '" +
                                VELIX_PROGRAM_DIR + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run scripts/reboot";
        return {};
    }
    std::string output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    int const status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    return output;
}

} // namespace vtinst_test

#include <vector>

#include "platform/registry.h"
#include "platform/utf16.h"
#include "vtinstalllib/install_trace.h"

namespace vtinst_test {

// While it lives, the library's information and warning lines go to
// C:\traces\VtInstallLib.log of the test's machine root.
class LibraryTraceToFile {
public:
    LibraryTraceToFile()
    {
        std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
        std::vector<std::uint8_t> path = platform::ToUtf16LeBytes(L"C:\\traces");
        path.insert(path.end(), {0, 0});
        EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TracePath", REG_SZ, path.data(),
                                  static_cast<DWORD>(path.size())),
                  0);
        DWORD const mask = 2 | 4;
        EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\VtInstallLib").c_str(), L"EnableMask", REG_DWORD,
                                  &mask, 4),
                  0);
        DWORD const params = 1;
        EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\VtInstallLib").c_str(), L"ParamsMask", REG_DWORD,
                                  &params, 4),
                  0);
        VtInstallLib::Trace().Reload();
    }
    ~LibraryTraceToFile()
    {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace");
        VtInstallLib::Trace().Reload();
    }
    LibraryTraceToFile(LibraryTraceToFile const&) = delete;
    LibraryTraceToFile& operator=(LibraryTraceToFile const&) = delete;

    static std::string Log() { return ReadHostFile(L"C:\\traces\\VtInstallLib.log"); }
};

} // namespace vtinst_test
