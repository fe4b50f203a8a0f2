/*
 * Checks the Windows calls that act on names: attributes, deleting, moving, copying and folders.
 * Tests mostly write their files straight to the host, act through the Win32 call, then look from
 * both sides, at the code from GetLastError and at the host's own view through stat, getxattr or
 * exists. Handles that cause a sharing conflict live in inner blocks or are closed by hand, so the
 * conflict ends before the next step. GetLastError is read right after the failing call, before
 * another call can change it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>

#include "file_test_support.h"
#include "platform/errors.h"

using namespace file_test;

namespace {

// Adds nothing to the fixture; TEST_F takes the suite's name from the class, so these tests report
// as Names.
class Names : public FileTest {};

TEST_F(Names, AttributesLiveInModeBitsAndAnExtendedAttribute)
{
    WriteHostFile(At(L"a"), "x");
    EXPECT_EQ(GetFileAttributesW(At(L"a").c_str()), FILE_ATTRIBUTE_ARCHIVE) << "as a new file on Windows";
    EXPECT_EQ(GetFileAttributesW(L"C:\\work"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(L"C:\\"), FILE_ATTRIBUTE_DIRECTORY) << "drive C always exists";

    ASSERT_TRUE(SetFileAttributesW(At(L"a").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(GetFileAttributesW(At(L"a").c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    unsigned char stored[4] = {};
    ASSERT_EQ(::getxattr(Host(At(L"a")).c_str(), "user.velix.attributes", stored, 4), 4);
    // 0x2 with 0x4 gives 0x6, which sits in the first of the four stored bytes, so the value is
    // kept low byte first.
    EXPECT_EQ(stored[0], FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);

    // NORMAL clears the other marks. The file then reads as NORMAL and not as ARCHIVE, so a file
    // whose marks were cleared differs from one that never had them set.
    ASSERT_TRUE(SetFileAttributesW(At(L"a").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(At(L"a").c_str()), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(SetFileAttributesW(At(L"a").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesW(At(L"a").c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);

    // A folder keeps READONLY as a mark only; files can still be made in it.
    ASSERT_TRUE(SetFileAttributesW(L"C:\\work", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(L"C:\\work"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(Handle(Open(At(L"in-ro-folder"), GENERIC_WRITE, 0, CREATE_NEW)).Valid());

    WIN32_FILE_ATTRIBUTE_DATA data{};
    WriteHostFile(At(L"sized"), std::string(1000, 'z'));
    ASSERT_TRUE(GetFileAttributesExW(At(L"sized").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 1000u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_FALSE(GetFileAttributesExW(At(L"sized").c_str(), GetFileExMaxInfoLevel, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A missing last name and a missing folder on the way give different codes, as they do for
    // deleting and moving below.
    EXPECT_EQ(GetFileAttributesW(At(L"missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(At(L"no\\missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(SetFileAttributesW(At(L"missing").c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Names, DeleteFileFollowsWindowsRules)
{
    WriteHostFile(At(L"d"), "x");
    {
        // This handle does not share deletion, so the delete is refused and the file stays for the
        // next block.
        Handle open(Open(At(L"d"), GENERIC_READ, SR | SW, OPEN_EXISTING));
        EXPECT_FALSE(DeleteFileW(At(L"d").c_str()));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    {
        Handle open(Open(At(L"d"), GENERIC_READ, SR | SW | SD, OPEN_EXISTING));
        EXPECT_TRUE(DeleteFileW(At(L"d").c_str())) << "shared for deleting";
        EXPECT_FALSE(std::filesystem::exists(Host(At(L"d"))));
        // The name is gone at once, yet the open handle still reaches the content.
        EXPECT_EQ(ReadAll(open), "x");
    }
    EXPECT_FALSE(DeleteFileW(At(L"d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(At(L"no\\d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(L"C:\\work"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    WriteHostFile(At(L"ro"), "x");
    ASSERT_TRUE(SetFileAttributesW(At(L"ro").c_str(), FILE_ATTRIBUTE_READONLY));
    // On a POSIX host unlinking depends on the folder's permissions and not on the file's mode, so
    // the call itself has to honour READONLY.
    EXPECT_FALSE(DeleteFileW(At(L"ro").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Names, MoveFileExReplacesOnlyWhenAsked)
{
    WriteHostFile(At(L"src"), "source");
    WriteHostFile(At(L"dst"), "target");
    // The refused moves from here on must leave both files as they were, since the later steps use
    // them again.
    EXPECT_FALSE(MoveFileExW(At(L"src").c_str(), At(L"dst").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    {
        // A handle on the source gives a sharing violation, while one on the target gives access
        // denied, even with the replace flag.
        Handle open(Open(At(L"src"), GENERIC_READ, SR, OPEN_EXISTING));
        EXPECT_FALSE(MoveFileExW(At(L"src").c_str(), At(L"dst").c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    {
        Handle open(Open(At(L"dst"), GENERIC_READ, SR, OPEN_EXISTING));
        EXPECT_FALSE(MoveFileExW(At(L"src").c_str(), At(L"dst").c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a target in use cannot be replaced";
    }
    EXPECT_TRUE(MoveFileExW(At(L"src").c_str(), At(L"dst").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadHostFile(At(L"dst")), "source");
    EXPECT_FALSE(std::filesystem::exists(Host(At(L"src"))));

    EXPECT_FALSE(MoveFileW(At(L"src").c_str(), At(L"x").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFileW(At(L"dst").c_str(), At(L"no\\x").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    ASSERT_TRUE(CreateDirectoryW(At(L"folder").c_str(), nullptr));
    EXPECT_FALSE(MoveFileExW(At(L"dst").c_str(), At(L"folder").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a folder is never replaced";
    EXPECT_TRUE(MoveFileW(At(L"folder").c_str(), At(L"renamed").c_str())) << "folders move too";
    EXPECT_EQ(GetFileAttributesW(At(L"renamed").c_str()), FILE_ATTRIBUTE_DIRECTORY);

    // Moving a file that runs: the open handle keeps working.
    Handle running(Open(At(L"dst"), GENERIC_READ, SR | SD, OPEN_EXISTING));
    // The move succeeds because the handle shares deletion, unlike the one on the source earlier.
    EXPECT_TRUE(MoveFileExW(At(L"dst").c_str(), At(L"old").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadAll(running), "source");
}

TEST_F(Names, MovesAtRestartAreRecordedOnly)
{
    WriteHostFile(At(L"later"), "x");
    // The list may already hold entries, so the checks count from its present length: with 2
    // entries before, the new ones are at index 2 and 3.
    std::size_t const before = platform::PendingFileRenames().size();
    // A null target asks for deletion at restart and is recorded as an empty second name.
    EXPECT_TRUE(MoveFileExW(At(L"later").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    // This test makes neither file, and the request is still recorded.
    EXPECT_TRUE(MoveFileExW(At(L"a").c_str(), At(L"b").c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
    auto const pending = platform::PendingFileRenames();
    ASSERT_EQ(pending.size(), before + 2);
    EXPECT_EQ(pending[before].first, At(L"later"));
    EXPECT_EQ(pending[before].second, L"");
    EXPECT_EQ(pending[before + 1].second, At(L"b"));
    EXPECT_TRUE(std::filesystem::exists(Host(At(L"later"))));
    // Copying cannot be combined with a delayed move, and the pair is refused as a bad parameter.
    EXPECT_FALSE(MoveFileExW(At(L"a").c_str(), At(L"b").c_str(),
                             MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Names, ACopiedProgramCanStillBeRun)
{
    WriteHostFile(At(L"tool.exe"), "#!/bin/sh\n");
    WriteHostFile(At(L"notes.txt"), "text");
    // 0750 gives execute to owner and group, which is what the mask 0110 picks out later; 0640
    // gives it to nobody.
    ASSERT_EQ(::chmod(Host(At(L"tool.exe")).c_str(), 0750), 0);
    ASSERT_EQ(::chmod(Host(At(L"notes.txt")).c_str(), 0640), 0);
    ASSERT_TRUE(CopyFileW(At(L"tool.exe").c_str(), At(L"copy.exe").c_str(), FALSE)) << GetLastError();
    ASSERT_TRUE(CopyFileW(At(L"notes.txt").c_str(), At(L"copy.txt").c_str(), FALSE)) << GetLastError();
    struct stat program{};
    struct stat text{};
    ASSERT_EQ(::stat(Host(At(L"copy.exe")).c_str(), &program), 0);
    ASSERT_EQ(::stat(Host(At(L"copy.txt")).c_str(), &text), 0);
    // The source's execute bits at least (a file made under a program's name
    // may get more).
    EXPECT_EQ(program.st_mode & 0110, 0110u) << "the program's execute bits";
    EXPECT_EQ(text.st_mode & 0111, 0u) << "a plain file gets none";
}

TEST_F(Names, CopyFileCopiesContentTimeAndAttributes)
{
    std::string const content(100'000, 'c');
    WriteHostFile(At(L"orig"), content);
    ASSERT_TRUE(SetFileAttributesW(At(L"orig").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    // TRUE forbids overwriting. It passes here because the copy does not exist yet; the same call
    // further down finds it and fails.
    ASSERT_TRUE(CopyFileW(At(L"orig").c_str(), At(L"copy").c_str(), TRUE)) << GetLastError();
    EXPECT_EQ(ReadHostFile(At(L"copy")), content);
    EXPECT_EQ(GetFileAttributesW(At(L"copy").c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    WIN32_FILE_ATTRIBUTE_DATA a{};
    WIN32_FILE_ATTRIBUTE_DATA b{};
    ASSERT_TRUE(GetFileAttributesExW(At(L"orig").c_str(), GetFileExInfoStandard, &a));
    ASSERT_TRUE(GetFileAttributesExW(At(L"copy").c_str(), GetFileExInfoStandard, &b));
    EXPECT_EQ(a.ftLastWriteTime.dwLowDateTime, b.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(a.ftLastWriteTime.dwHighDateTime, b.ftLastWriteTime.dwHighDateTime);

    EXPECT_FALSE(CopyFileW(At(L"orig").c_str(), At(L"copy").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // FALSE allows overwriting, but the first copy carried READONLY across, and that blocks the
    // write.
    EXPECT_FALSE(CopyFileW(At(L"orig").c_str(), At(L"copy").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "the copy is read-only now";

    WriteHostFile(At(L"busy"), "b");
    // Sharing nothing keeps the copy from opening its source. The handle is closed by hand because
    // the writer below could not open beside it.
    Handle exclusive(Open(At(L"busy"), GENERIC_READ, 0, OPEN_EXISTING));
    EXPECT_FALSE(CopyFileW(At(L"busy").c_str(), At(L"busy2").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    exclusive.Close();
    Handle writer(Open(At(L"busy"), GENERIC_WRITE, SR | SW, OPEN_EXISTING));
    EXPECT_TRUE(CopyFileW(At(L"busy").c_str(), At(L"busy2").c_str(), FALSE)) << "a file being written copies";
    EXPECT_FALSE(CopyFileW(At(L"none").c_str(), At(L"none2").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Names, FoldersAreMadeAndRemovedWithWindowsCodes)
{
    EXPECT_FALSE(CreateDirectoryW(L"C:\\work", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Only the last folder of a path is made, so a\b has to wait for a.
    EXPECT_FALSE(CreateDirectoryW(At(L"a\\b").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    ASSERT_TRUE(CreateDirectoryW(At(L"a").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(At(L"a\\b").c_str(), nullptr));
    struct stat st{};
    ASSERT_EQ(::stat(Host(At(L"a")).c_str(), &st), 0);
    // Only the owner's bits are checked, as the rest may depend on the process's umask.
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    EXPECT_FALSE(RemoveDirectoryW(At(L"a").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    WriteHostFile(At(L"file"), "f");
    EXPECT_FALSE(RemoveDirectoryW(At(L"file").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(RemoveDirectoryW(At(L"gone").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The inner folder goes first, since a folder with anything in it is refused.
    EXPECT_TRUE(RemoveDirectoryW(At(L"a\\b").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(At(L"a").c_str()));
    EXPECT_FALSE(std::filesystem::exists(Host(At(L"a"))));
}

} // namespace
