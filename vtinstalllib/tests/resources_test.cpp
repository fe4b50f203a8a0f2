/*
 * Checks that a binary resource is written out of a module byte for byte, and that a file's
 * version is read or comes back unset. The fixture loads the test module for each test and frees
 * it afterwards. Extraction works on that handle, the version test on the path.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/module.h"
#include "platform/resource_errors.h"
#include "test_support.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/versions.h"

using namespace vtinst_test;

namespace {

// Reads a real path without going through Host, because the expected bytes lie beside the test
// sources.
std::string HostFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Widens byte by byte, which is right only for ASCII paths.
std::wstring Wide(std::string const& text) { return std::wstring(text.begin(), text.end()); }

class Resources : public WorkFolder {
protected:
    void SetUp() override
    {
        WorkFolder::SetUp();
        // Loaded as data, the module gives access to its resources without its code being run.
        m_module = LoadLibraryExW(Wide(VTINSTALL_RESOURCE_MODULE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(m_module, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when the handle is still null.
        if (m_module)
            FreeLibrary(m_module);
    }

    HMODULE m_module = nullptr;
};

TEST_F(Resources, ExtractBinaryResourceWritesTheBytesOfTheModulesSection)
{
    ExtractBinaryResource(At(L"out.bin").c_str(), m_module, 101);
    EXPECT_EQ(ReadHostFile(At(L"out.bin")),
              HostFile(std::string(VTINSTALLLIB_TEST_DATA) + "/../resource_module/BINARY_101.bin"))
        << "byte for byte, zero bytes included";

    WriteHostFile(At(L"old.bin"), std::string(10000, 'x'));
    ExtractBinaryResource(At(L"old.bin").c_str(), m_module, 101);
    // The 772 bytes expected are fewer than the 10000 already there, so a file that was not cut
    // would show.
    EXPECT_EQ(ReadHostFile(At(L"old.bin")).size(), 256u * 3 + 4) << "an existing file is replaced";

    try {
        ExtractBinaryResource(At(L"missing.bin").c_str(), m_module, 102);
        FAIL() << "no error";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    EXPECT_FALSE(std::filesystem::exists(Host(At(L"missing.bin")))) << "no file for a missing resource";
    EXPECT_THROW(ExtractBinaryResource(At(L"no\\folder\\x.bin").c_str(), m_module, 101), VtBase::CVtError);
}

TEST_F(Resources, FileVersions)
{
    LibraryTraceToFile const trace;
    std::wstring const module = Wide(VTINSTALL_RESOURCE_MODULE);
    EXPECT_TRUE(GetFileVersion(module.c_str()) == ModuleVersion(8, 8, 15891, 0));
    WriteHostFile(At(L"notes.txt"), "no version here\r\n");
    ModuleVersion const none = GetFileVersion(At(L"notes.txt").c_str());
    EXPECT_FALSE(IsVersionSet(none));
    EXPECT_EQ(none.text, L"");
    std::string const log = LibraryTraceToFile::Log();
    // 1812 is ERROR_RESOURCE_DATA_NOT_FOUND: a file without version data is logged, not thrown.
    EXPECT_NE(log.find("GetFileVersionInfoSize error 1812"), std::string::npos) << log;
    EXPECT_NE(log.find(" 8.8.15891.0"), std::string::npos) << log;
}

} // namespace
