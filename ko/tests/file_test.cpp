#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/file.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"

namespace {

int CodeOf(wchar_t const* name, DWORD access, DWORD share, DWORD disposition)
{
    try {
        TFile file(name, access, share, disposition);
    } catch (ESystemException const& e) {
        return e.get_value("Code").as_int();
    }
    return 0;
}

TEST(TFile, OpensOrRaisesTheSystemErrorAndClosesWithTheObject)
{
    platform::ScopedMachineRoot root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Data"));
    wchar_t const* const name = L"C:\\Data\\file.tmp";
    {
        TFile file(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
        EXPECT_TRUE(file.IsValidHandle());
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
        EXPECT_EQ(CodeOf(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), static_cast<int>(ERROR_SHARING_VIOLATION))
            << "open without sharing while the object lives";
    }
    EXPECT_EQ(CodeOf(name, GENERIC_READ, 0, OPEN_EXISTING), 0) << "the object closed its handle";
    EXPECT_EQ(std::filesystem::file_size(platform::HostPathFromWindows(name)), 3u);
    EXPECT_EQ(CodeOf(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW), static_cast<int>(ERROR_FILE_EXISTS));
    EXPECT_EQ(CodeOf(L"C:\\Missing\\file.tmp", GENERIC_WRITE, 0, CREATE_NEW), static_cast<int>(ERROR_PATH_NOT_FOUND));
}

} // namespace
