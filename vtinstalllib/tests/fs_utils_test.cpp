#include "vtinstalllib/fs_utils.h"

#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "test_support.h"

using namespace vtinst_test;

namespace {

class Files : public WorkFolder {
protected:
    // C:\work\src: a.txt, sub\b.txt, sub\deep\c.txt, and links to a folder
    // and a file outside the tree.
    void MakeTree()
    {
        ASSERT_TRUE(CreateDirectoryW(At(L"outside").c_str(), nullptr));
        WriteHostFile(At(L"outside\\precious"), "keep me");
        ASSERT_EQ(CreateFolderTree(At(L"src\\sub\\deep").c_str(), false), 0u);
        WriteHostFile(At(L"src\\a.txt"), "a");
        WriteHostFile(At(L"src\\sub\\b.txt"), "b");
        WriteHostFile(At(L"src\\sub\\deep\\c.txt"), "c");
        ASSERT_TRUE(CreateSymbolicLinkW(At(L"src\\dirlink").c_str(), At(L"outside").c_str(),
                                        SYMBOLIC_LINK_FLAG_DIRECTORY));
        ASSERT_TRUE(CreateSymbolicLinkW(At(L"src\\sub\\filelink").c_str(), At(L"outside\\precious").c_str(), 0));
    }

    static bool Exists(std::wstring const& path)
    {
        std::error_code ignored;
        return std::filesystem::symlink_status(Host(path), ignored).type() != std::filesystem::file_type::not_found;
    }
};

TEST_F(Files, CreateFolderTree)
{
    struct Case {
        wchar_t const* path;
        DWORD result;
        char const* why;
    } const cases[] = {
        {L"\\\\server\\share\\x", ERROR_INVALID_PARAMETER, "a UNC path"},
        {L"relative\\x", ERROR_INVALID_PARAMETER, "no drive"},
        {L"C:\\work\\one\\two", 0, "two levels without a trailing backslash"},
        {L"C:\\work\\one\\two\\", 0, "again, existing"},
        {L"C:\\", 0, "the drive root is never made"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(CreateFolderTree(c.path, false), c.result) << c.why;
    EXPECT_TRUE(std::filesystem::is_directory(Host(At(L"one\\two"))));
    EXPECT_FALSE(Exists(L"C:\\server")) << "the UNC path made nothing";

    WriteHostFile(At(L"one\\blocker"), "a file where a folder should be");
    EXPECT_NE(CreateFolderTree(At(L"one\\blocker\\x").c_str(), false), 0u);
    EXPECT_FALSE(Exists(At(L"one\\blocker\\x")));

    ASSERT_EQ(CreateFolderTree(At(L"later\\inner").c_str(), true), 0u);
    auto const pending = platform::PendingFileRenames();
    ASSERT_EQ(pending.size(), 2u) << "only the folders made are scheduled";
    EXPECT_EQ(pending[0].first, At(L"later"));
    EXPECT_EQ(pending[1].first, At(L"later\\inner"));
}

TEST_F(Files, CreateFolderTreeKeepsWhatItMadeBeforeAFailure)
{
    WriteHostFile(At(L"file"), "x");
    ASSERT_EQ(CreateFolderTree(At(L"made").c_str(), false), 0u);
    EXPECT_NE(CreateFolderTree(At(L"made\\first\\second").c_str(), false), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateFolderTree(At(L"file\\below\\more").c_str(), false), ERROR_PATH_NOT_FOUND)
        << "a file stands where a folder must be made";
    EXPECT_TRUE(std::filesystem::is_directory(Host(At(L"made\\first\\second"))));
}

TEST_F(Files, GuaranteedDeleteFile)
{
    WriteHostFile(At(L"ro"), "x");
    ASSERT_TRUE(SetFileAttributesW(At(L"ro").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GuaranteedDeleteFile(At(L"ro").c_str()), 0u);
    EXPECT_FALSE(Exists(At(L"ro"))) << "read-only is cleared first";
    EXPECT_FALSE(ClearReadOnly(At(L"ro").c_str())) << "a missing file";

    WriteHostFile(At(L"busy"), "x");
    HANDLE const open = CreateFileW(At(L"busy").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GuaranteedDeleteFile(At(L"busy").c_str()), 0u) << "in use: scheduled";
    CloseHandle(open);
    EXPECT_TRUE(Exists(At(L"busy")));
    auto const pending = platform::PendingFileRenames();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].first, At(L"busy"));
}

TEST_F(Files, DeleteDirectoryTreeNowDeletesLinksNotTheirTargets)
{
    MakeTree();
    EXPECT_EQ(DeleteDirectoryTree(At(L"missing").c_str(), false), ERROR_PATH_NOT_FOUND);
    ASSERT_TRUE(SetFileAttributesW(At(L"src\\sub\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(DeleteDirectoryTree(At(L"src").c_str(), false), 0u);
    EXPECT_FALSE(Exists(At(L"src")));
    EXPECT_EQ(ReadHostFile(At(L"outside\\precious")), "keep me");
    EXPECT_TRUE(platform::PendingFileRenames().empty());
}

TEST_F(Files, DeleteDirectoryTreeAtRebootSchedulesFilesBeforeTheirFolders)
{
    MakeTree();
    EXPECT_EQ(DeleteDirectoryTree(At(L"src").c_str(), true), 0u);
    EXPECT_TRUE(Exists(At(L"src\\sub\\deep\\c.txt"))) << "nothing goes now";
    std::vector<std::wstring> scheduled;
    for (auto const& entry : platform::PendingFileRenames())
        scheduled.push_back(entry.first);
    ASSERT_EQ(scheduled.size(), 8u);
    auto position = [&scheduled](std::wstring const& path) {
        return std::find(scheduled.begin(), scheduled.end(), path) - scheduled.begin();
    };
    for (auto const& [item, folder] : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"src\\a.txt", L"src"},
             {L"src\\dirlink", L"src"},
             {L"src\\sub", L"src"},
             {L"src\\sub\\b.txt", L"src\\sub"},
             {L"src\\sub\\filelink", L"src\\sub"},
             {L"src\\sub\\deep", L"src\\sub"},
             {L"src\\sub\\deep\\c.txt", L"src\\sub\\deep"},
         })
        EXPECT_LT(position(At(item)), position(At(folder))) << std::string(item.begin(), item.end());
    EXPECT_EQ(scheduled.back(), At(L"src"));

    std::string const output = Reboot();
    EXPECT_EQ(output.find("failed"), std::string::npos) << output;
    EXPECT_EQ(output.find("deleted C:\\work\\src\\sub\\deep\\c.txt\ndeleted C:\\work\\src\\sub\\deep\n"),
              output.find("deleted C:\\work\\src\\sub\\deep\\c.txt"))
        << "in the order scheduled: " << output;
    EXPECT_FALSE(Exists(At(L"src"))) << "gone after the restart";
    EXPECT_TRUE(platform::PendingFileRenames().empty());
    EXPECT_EQ(ReadHostFile(At(L"outside\\precious")), "keep me");
}

TEST_F(Files, CopyDirectoryTreeOverwritesKeepsAndCopiesLinksAsLinks)
{
    MakeTree();
    ASSERT_EQ(CreateFolderTree(At(L"dst\\sub").c_str(), false), 0u);
    WriteHostFile(At(L"dst\\a.txt"), "old a");
    WriteHostFile(At(L"dst\\mine.txt"), "mine");
    WriteHostFile(At(L"dst\\sub\\filelink"), "a plain file in the link's place");

    EXPECT_EQ(CopyDirectoryTree(At(L"src").c_str(), At(L"dst").c_str(), false, false), 0u);
    EXPECT_EQ(ReadHostFile(At(L"dst\\a.txt")), "a") << "overwritten";
    EXPECT_EQ(ReadHostFile(At(L"dst\\mine.txt")), "mine") << "kept";
    EXPECT_EQ(ReadHostFile(At(L"dst\\sub\\deep\\c.txt")), "c");
    EXPECT_TRUE(std::filesystem::is_symlink(Host(At(L"dst\\dirlink"))));
    EXPECT_TRUE(std::filesystem::is_symlink(Host(At(L"dst\\sub\\filelink"))));
    std::wstring target;
    ASSERT_TRUE(platform::GetSymbolicLinkTarget(At(L"dst\\dirlink").c_str(), target));
    EXPECT_EQ(target, At(L"outside"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Host(At(L"outside"))),
                            std::filesystem::directory_iterator()),
              1)
        << "nothing was copied into the link's target";

    EXPECT_EQ(CopyDirectoryTree(At(L"missing").c_str(), At(L"dst").c_str(), false, false), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, CopyDirectoryTreeAtRebootSchedulesTheCopyAndTheDestinationLast)
{
    MakeTree();
    EXPECT_EQ(CopyDirectoryTree(At(L"src").c_str(), At(L"new\\dst").c_str(), true, true), 0u);
    auto const pending = platform::PendingFileRenames();
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(pending.front().first, At(L"new")) << "the folders made for the destination first";
    EXPECT_EQ(pending.back().first, At(L"new\\dst"));
    // The two folders made, the seven items copied, and each copied folder
    // once more as its own level ends.
    EXPECT_EQ(pending.size(), 2u + 7u + 2u + 1u);
    EXPECT_EQ(ReadHostFile(At(L"new\\dst\\sub\\b.txt")), "b") << "copied now";
}

TEST_F(Files, MarkFolderAsTemporary)
{
    FsUtils::MarkFolderAsTemporary(L"C:\\work");
    EXPECT_TRUE(Exists(At(L".vttemp.")));
    auto const pending = platform::PendingFileRenames();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].first, At(L".vttemp."));
}

} // namespace

#include "platform/file_security.h"
#include "platform/security_descriptor.h"

namespace {

TEST_F(Files, TheAppPackageFolderIsWritableBySystemAndAdministratorsOnly)
{
    std::wstring const folder = At(L"logs\\product");
    CreateAppPackageFolder(folder.c_str());
    ASSERT_TRUE(std::filesystem::is_directory(Host(folder)));
    std::vector<unsigned char> descriptor(4096);
    DWORD needed = 0;
    ASSERT_TRUE(GetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), 4096, &needed));
    WORD control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.data(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the parent";
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    ASSERT_EQ(dacl->AceCount, 5);
    constexpr DWORD kWriteBits = 0x2 | 0x4 | 0x10 | 0x40 | 0x10000 | 0x40000 | 0x80000; // data, append, EA, delete child, delete, DAC, owner
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &raw));
        auto const* ace = static_cast<ACCESS_ALLOWED_ACE const*>(raw);
        EXPECT_EQ(ace->Header.AceFlags, 0x3) << "inherited by files and folders: " << i;
        EXPECT_EQ((ace->Mask & kWriteBits) != 0, i < 2) << "write for the first two (System, Administrators) only: "
                                                        << i;
    }
    CreateAppPackageFolder(L"\\\\server\\share");
    EXPECT_FALSE(Exists(L"C:\\server")) << "a path without a drive is ignored";
}

} // namespace

namespace {

TEST_F(Files, TheProgramsFolderAndItsErrorFile)
{
    wchar_t name[1024];
    DWORD const n = GetModuleFileNameW(nullptr, name, 1024);
    ASSERT_GT(n, 0u);
    std::wstring const program(name, n);
    std::wstring const folder = GetCurrentModuleFolder();
    ASSERT_FALSE(folder.empty()) << std::string(program.begin(), program.end());
    EXPECT_EQ(program.rfind(folder, 0), 0u) << "the program's folder";
    EXPECT_TRUE(program.size() > folder.size() + 1 &&
                (program[folder.size()] == L'\\' || program[folder.size()] == L'/'));
    EXPECT_EQ(program.find_first_of(L"\\/", folder.size() + 1), std::wstring::npos) << "without the file name";
    EXPECT_EQ(GetInstallErrorFilePath(), folder + L"\\VtInstallError.xml");
}

} // namespace
