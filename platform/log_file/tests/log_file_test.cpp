/*
 * Runs LogFile and CreateLogFolders against a real directory tree. The tests pass Windows paths
 * such as C:\t\x.log to the code, then inspect the result from the host side, below m_root, with
 * plain POSIX calls. Open does not make missing folders, so tests call CreateLogFolders first
 * wherever Open should get as far as the file.
 */
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/scoped_machine_root.h"

namespace {

using platform::LogFile;
using platform::LogFileOpening;

class LogFiles : public ::testing::Test {
protected:
    // Drive C: is the lower-case folder c below the root: Host("t/x.log") names the file that both
    // C:\t\x.log and c:/t/x.log open.
    std::string Host(std::string const& below) const { return m_root.Path() + "/c/" + below; }

    static std::string Read(std::string const& path)
    {
        // A file that cannot be opened also reads as "", so an empty result alone does not show
        // that the file exists.
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static void Write(std::string const& path, std::string const& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    static mode_t Mode(std::string const& path)
    {
        struct stat st {};
        // lstat reports a link itself, not its target. ASSERT_EQ cannot be used in a function that
        // returns a value; after a failure the zeroed st gives mode 0.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(LogFiles, FoldersAndFilesAreWritableByTheirOwnerOnlyWhateverTheUmask)
{
    // With umask 0 the modes seen are those the code asks for; under 022 a request for 0777 would
    // also end up as 0755. The umask belongs to the whole process, so the checks before it is
    // restored use EXPECT, which does not leave the test early.
    mode_t const previous = ::umask(0);
    LogFile file;
    EXPECT_EQ(file.Open(L"C:\\Trace\\Deep\\a.log", LogFileOpening::KeepContent), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(platform::CreateLogFolders(L"C:\\Trace\\Deep\\a.log"), ERROR_SUCCESS);
    EXPECT_EQ(file.Open(L"C:\\Trace\\Deep\\a.log", LogFileOpening::KeepContent), ERROR_SUCCESS);
    ::umask(previous);
    EXPECT_EQ(Mode(Host("Trace")), 0755u);
    EXPECT_EQ(Mode(Host("Trace/Deep")), 0755u);
    EXPECT_EQ(Mode(Host("Trace/Deep/a.log")), 0644u);
    // The file name itself never becomes a folder.
    struct stat st {};
    ASSERT_EQ(::lstat(Host("Trace/Deep/a.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Existing folders are left alone.
    ::chmod(Host("Trace").c_str(), 0700);
    EXPECT_EQ(platform::CreateLogFolders(L"C:\\Trace\\Other\\b.log"), ERROR_SUCCESS);
    EXPECT_EQ(Mode(Host("Trace")), 0700u);
}

TEST_F(LogFiles, AppendsKeepOrEmptyTheContentAsAsked)
{
    ASSERT_EQ(platform::CreateLogFolders(L"C:\\t\\x.log"), ERROR_SUCCESS);
    {
        LogFile file;
        ASSERT_EQ(file.Open(L"c:/t/x.log", LogFileOpening::KeepContent), ERROR_SUCCESS);
        EXPECT_EQ(file.Append("one\r\n", 5), ERROR_SUCCESS);
        EXPECT_EQ(file.Append("", 0), ERROR_SUCCESS);
    }
    {
        LogFile file;
        ASSERT_EQ(file.Open(L"C:\\t\\x.log", LogFileOpening::KeepContent), ERROR_SUCCESS);
        EXPECT_EQ(file.Append("two\r\n", 5), ERROR_SUCCESS);
        LogFile moved(std::move(file));
        EXPECT_FALSE(file.IsOpen());
        EXPECT_TRUE(moved.IsOpen());
    }
    EXPECT_EQ(Read(Host("t/x.log")), "one\r\ntwo\r\n");
    LogFile file;
    ASSERT_EQ(file.Open(L"C:\\t\\x.log", LogFileOpening::Empty), ERROR_SUCCESS);
    EXPECT_EQ(Read(Host("t/x.log")), "");
    file.Close();
    EXPECT_EQ(file.Append("x", 1), ERROR_INVALID_HANDLE);
}

TEST_F(LogFiles, LinksFifosAndFoldersAreRefusedAndLeftUntouched)
{
    ASSERT_EQ(platform::CreateLogFolders(L"C:\\t\\x.log"), ERROR_SUCCESS);
    std::string const victim = m_root.Path() + "/victim";
    Write(victim, "precious");

    // A link as the file, a second name of another file, a FIFO.
    ASSERT_EQ(::symlink(victim.c_str(), Host("t/link.log").c_str()), 0);
    // A hard link is a regular file to lstat; its link count of 2 is what sets it apart.
    ASSERT_EQ(::link(victim.c_str(), Host("t/hard.log").c_str()), 0);
    // Opening a FIFO for writing normally waits for a reader. None exists here, so an Open that
    // waited would hang the test.
    ASSERT_EQ(::mkfifo(Host("t/fifo.log").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(Host("t/dir.log").c_str(), 0700), 0);
    // Empty is the harder case: truncating before the checks would already wipe victim through
    // either link.
    for (wchar_t const* path : {L"C:\\t\\link.log", L"C:\\t\\hard.log", L"C:\\t\\fifo.log", L"C:\\t\\dir.log"}) {
        LogFile file;
        EXPECT_EQ(file.Open(path, LogFileOpening::Empty), ERROR_ACCESS_DENIED) << path;
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(Read(victim), "precious");

    // A link as a folder on the way: neither opened through nor created below.
    std::string const elsewhere = m_root.Path() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), Host("t/sub").c_str()), 0);
    LogFile file;
    EXPECT_EQ(file.Open(L"C:\\t\\sub\\x.log", LogFileOpening::KeepContent), ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform::CreateLogFolders(L"C:\\t\\sub\\deeper\\x.log"), ERROR_ACCESS_DENIED);
    struct stat st {};
    EXPECT_NE(::stat((elsewhere + "/x.log").c_str(), &st), 0);
    EXPECT_NE(::stat((elsewhere + "/deeper").c_str(), &st), 0);
}

TEST_F(LogFiles, FilesOfAnotherUserAreRefused)
{
    // Root is needed for chown, and root also passes ordinary permission checks, so the refusal
    // has to come from looking at the owner.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    ASSERT_EQ(platform::CreateLogFolders(L"C:\\t\\x.log"), ERROR_SUCCESS);
    Write(Host("t/theirs.log"), "theirs");
    ASSERT_EQ(::chown(Host("t/theirs.log").c_str(), 65534, 65534), 0);
    LogFile file;
    EXPECT_EQ(file.Open(L"C:\\t\\theirs.log", LogFileOpening::Empty), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Read(Host("t/theirs.log")), "theirs");
}

TEST_F(LogFiles, PathsThatNameNoPlaceBelowTheRootAreRefused)
{
    LogFile file;
    EXPECT_EQ(file.Open(L"\\\\server\\share\\x.log", LogFileOpening::KeepContent), ERROR_BAD_PATHNAME);
    EXPECT_EQ(platform::CreateLogFolders(L"\\\\server\\share\\x.log"), ERROR_BAD_PATHNAME);
    // A file in place of a folder.
    ASSERT_EQ(platform::CreateLogFolders(L"C:\\t\\x.log"), ERROR_SUCCESS);
    Write(Host("t/plain"), "x");
    // The path runs through a regular file, which gives path not found, unlike the access denied
    // for a link in the same position.
    EXPECT_EQ(file.Open(L"C:\\t\\plain\\x.log", LogFileOpening::KeepContent), ERROR_PATH_NOT_FOUND);
}

} // namespace
