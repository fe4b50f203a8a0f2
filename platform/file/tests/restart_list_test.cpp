#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "platform/errors.h"

using namespace file_test;

namespace {

class RestartList : public FileTest {};

TEST_F(RestartList, EntriesOfEveryProcessAreCarriedOutInOrder)
{
    ASSERT_TRUE(CreateDirectoryW(At(L"tree").c_str(), nullptr));
    WriteHostFile(At(L"tree\\file"), "x");
    ASSERT_TRUE(SetFileAttributesW(At(L"tree\\file").c_str(), FILE_ATTRIBUTE_READONLY));
    WriteHostFile(At(L"old"), "renamed");
    WriteHostFile(At(L"kept"), "target stays");
    WriteHostFile(At(L"other"), "other");

    // A child process schedules too: the list belongs to the machine root.
    pid_t const child = ::fork();
    if (child == 0)
        ::_exit(MoveFileExW(At(L"tree\\file").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(MoveFileExW(At(L"tree").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_TRUE(MoveFileExW(At(L"old").c_str(), At(L"new").c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_TRUE(MoveFileExW(At(L"other").c_str(), At(L"kept").c_str(), MOVEFILE_DELAY_UNTIL_REBOOT))
        << "without the replace flag an existing target stays";
    EXPECT_TRUE(MoveFileExW(At(L"absent").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_FALSE(MoveFileExW(L"C:\\work\\bad\nname", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    ASSERT_EQ(platform::PendingFileRenames().size(), 5u);
    EXPECT_EQ(platform::PendingFileRenames()[0].first, At(L"tree\\file"));
    EXPECT_TRUE(std::filesystem::exists(Host(At(L"tree\\file")))) << "nothing happens before the restart";

    std::vector<std::wstring> report;
    platform::CarryOutPendingFileRenames(&report);
    EXPECT_EQ(report, (std::vector<std::wstring>{
                          L"deleted " + At(L"tree\\file"),
                          L"deleted " + At(L"tree"),
                          L"renamed " + At(L"old") + L" to " + At(L"new"),
                          L"failed " + At(L"other") + L" (183)",
                          L"failed " + At(L"absent") + L" (2)",
                      }));
    EXPECT_FALSE(std::filesystem::exists(Host(At(L"tree"))));
    EXPECT_EQ(ReadHostFile(At(L"new")), "renamed");
    EXPECT_EQ(ReadHostFile(At(L"kept")), "target stays");
    EXPECT_TRUE(platform::PendingFileRenames().empty());
    platform::CarryOutPendingFileRenames(&report);
    EXPECT_EQ(report.size(), 5u) << "a second restart has nothing to do";
}

TEST_F(RestartList, LinksAreReparsePointsAndGoWithoutTheirTargets)
{
    ASSERT_TRUE(CreateDirectoryW(At(L"dir").c_str(), nullptr));
    WriteHostFile(At(L"dir\\inside"), "x");
    ASSERT_TRUE(CreateSymbolicLinkW(At(L"dirlink").c_str(), At(L"dir").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
    ASSERT_TRUE(CreateSymbolicLinkW(At(L"filelink").c_str(), L"dir\\inside", 0));
    EXPECT_EQ(GetFileAttributesW(At(L"dirlink").c_str()), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_NE(GetFileAttributesW(At(L"filelink").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(GetFileAttributesW(At(L"dir").c_str()), FILE_ATTRIBUTE_DIRECTORY);

    std::wstring target;
    ASSERT_TRUE(platform::GetSymbolicLinkTarget(At(L"dirlink").c_str(), target));
    EXPECT_EQ(target, At(L"dir"));
    ASSERT_TRUE(platform::GetSymbolicLinkTarget(At(L"filelink").c_str(), target));
    EXPECT_EQ(target, L"dir\\inside");
    EXPECT_FALSE(platform::GetSymbolicLinkTarget(At(L"dir").c_str(), target));
    EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
    EXPECT_FALSE(CreateSymbolicLinkW(At(L"dirlink").c_str(), At(L"dir").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    EXPECT_TRUE(RemoveDirectoryW(At(L"dirlink").c_str()));
    EXPECT_TRUE(DeleteFileW(At(L"filelink").c_str()));
    EXPECT_EQ(ReadHostFile(At(L"dir\\inside")), "x") << "the targets stay";
}

} // namespace
