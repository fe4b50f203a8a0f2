/*
 * Tests UNC paths that are mapped to host folders by a table of network shares. The fixture
 * registers one share in its own machine root; tests then translate paths directly, or send
 * ordinary file calls through the share and check the host folder. Cutting and restoring a share's
 * network is done by a separate command-line program, so those tests also show that a change made
 * by another process takes effect here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "file_test_support.h"
#include "platform/errors.h"
#include "platform/find_file.h"
#include "platform/machine_root.h"
#include "platform/net_share.h"

using namespace file_test;

namespace {

class Shares : public FileTest {
protected:
    void SetUp() override
    {
        FileTest::SetUp();
        // The folder is made on the host, directly under the machine root, so it has no drive
        // letter and is reached through the share.
        m_folder = platform::MachineRoot() + "/exported";
        ASSERT_EQ(0, ::mkdir(m_folder.c_str(), 0755));
        ASSERT_TRUE(platform::AddNetworkShare(L"\\\\srv\\Dist", m_folder));
    }

    static int Netctl(std::string const& arguments)
    {
        // VELIX_ROOT points the program at this test's root, so both work on the same shares.
        // VELIX_NETCTL is a string literal joined in by the compiler. Arguments holding
        // backslashes must come in single quotes, or the shell would consume them.
        std::string const command = "VELIX_ROOT='" + platform::MachineRoot() + "' " VELIX_NETCTL " " + arguments;
        // Returns the wait status from std::system, not the exit code: 0 can be compared directly,
        // other values need WEXITSTATUS.
        return std::system(command.c_str());
    }

    std::string m_folder;
};

struct UncCase {
    wchar_t const* path;
    char const* below; // below the share's folder; null: fails with 53
};

TEST_F(Shares, UncPathsReachTheSharesFolder)
{
    // Server and share are compared without regard to case, and doubled separators or "." parts
    // vanish. Climbing stops at the share, so "..\..\etc\passwd" becomes "/etc/passwd" below its
    // folder and not on the host. A server without a share, an unknown share and a device path all
    // fail.
    UncCase const cases[] = {
        {L"\\\\srv\\Dist", ""},
        {L"\\\\SRV\\dist\\", ""},
        {L"\\\\srv\\dist\\tools\\a.txt", "/tools/a.txt"},
        {L"//srv/dist/tools//./b.txt", "/tools/b.txt"},
        {L"\\\\srv\\dist\\..\\..\\etc\\passwd", "/etc/passwd"}, // ".." stays within the share
        {L"\\\\?\\UNC\\srv\\dist\\x", "/x"},
        {L"\\\\srv\\other\\x", nullptr},
        {L"\\\\elsewhere\\dist\\x", nullptr},
        {L"\\\\srv", nullptr},
        {L"\\\\.\\pipe\\x", nullptr},
    };
    for (UncCase const& c : cases) {
        DWORD error = 0;
        std::string const host = platform::HostPathFromUnc(c.path, error);
        if (c.below) {
            EXPECT_EQ(host, m_folder + c.below) << "case " << (&c - cases);
            EXPECT_EQ(error, 0u);
        } else {
            EXPECT_EQ(host, "") << "case " << (&c - cases);
            EXPECT_EQ(error, ERROR_BAD_NETPATH);
        }
    }
}

TEST_F(Shares, RefusesMalformedEntries)
{
    // An entry needs exactly a server and a share on the left and an absolute folder without ".."
    // on the right.
    EXPECT_FALSE(platform::AddNetworkShare(L"\\\\srv", m_folder));
    EXPECT_FALSE(platform::AddNetworkShare(L"\\\\srv\\a\\b", m_folder));
    EXPECT_FALSE(platform::AddNetworkShare(L"srv\\a", m_folder));
    EXPECT_FALSE(platform::AddNetworkShare(L"\\\\srv\\a", "relative/folder"));
    EXPECT_FALSE(platform::AddNetworkShare(L"\\\\srv\\a", m_folder + "/../elsewhere"));
    // A share that was never added cannot be switched, and the refusals leave the one from SetUp
    // up.
    EXPECT_FALSE(platform::SetShareNetwork(L"\\\\srv\\missing", false));
    EXPECT_TRUE(platform::AllSharesUp());
}

TEST_F(Shares, FileCallsGoThroughTheShareUntilItsNetworkIsCut)
{
    WriteHostFile(L"C:\\work\\seed", "payload");
    ASSERT_EQ(0, ::mkdir((m_folder + "/sub").c_str(), 0755));
    // TRUE makes the copy fail if the target already exists.
    ASSERT_TRUE(CopyFileW(L"C:\\work\\seed", L"\\\\srv\\dist\\sub\\file.bin", TRUE)) << GetLastError();
    EXPECT_EQ(ReadHostFile(L"C:\\work\\seed"), "payload");
    {
        Handle file(Open(L"\\\\SRV\\DIST\\sub\\file.bin", GENERIC_READ, SR, OPEN_EXISTING));
        ASSERT_TRUE(file.Valid()) << GetLastError();
        EXPECT_EQ(ReadAll(file), "payload");
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(L"\\\\srv\\dist\\sub\\*.bin", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(found.cFileName, L"file.bin");
    FindClose(search);
    DWORD flags = 0;
    EXPECT_TRUE(IsNetworkAlive(&flags));
    EXPECT_EQ(flags, NETWORK_ALIVE_LAN);

    // A handle opened before the cut keeps working, as an open file on a
    // share does until the connection times out.
    Handle early(Open(L"\\\\srv\\dist\\sub\\file.bin", GENERIC_READ, SR, OPEN_EXISTING));
    ASSERT_TRUE(early.Valid());
    ASSERT_EQ(0, Netctl("down '\\\\srv\\dist'"));
    // One share is registered, so cutting it leaves no live network.
    EXPECT_FALSE(IsNetworkAlive(&flags));
    EXPECT_FALSE(platform::AllSharesUp());
    // Clears the last error so that the code checked next can come from nowhere but the search.
    SetLastError(0);
    EXPECT_EQ(FindFirstFileW(L"\\\\srv\\dist\\*.*", &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
    EXPECT_EQ(Open(L"\\\\srv\\dist\\sub\\file.bin", GENERIC_READ, SR, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
    EXPECT_EQ(GetFileAttributesW(L"\\\\srv\\dist\\sub"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
    EXPECT_FALSE(CopyFileW(L"\\\\srv\\dist\\sub\\file.bin", L"C:\\work\\back", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
    // Nothing had been read through this handle before the cut, so its position is still 0 and the
    // whole content comes back.
    EXPECT_EQ(ReadAll(early), "payload");

    ASSERT_EQ(0, Netctl("up '\\\\srv\\dist'"));
    // The flags pointer may be null when just the answer is wanted.
    EXPECT_TRUE(IsNetworkAlive(nullptr));
    EXPECT_TRUE(CopyFileW(L"\\\\srv\\dist\\sub\\file.bin", L"C:\\work\\back", FALSE)) << GetLastError();
    EXPECT_EQ(ReadHostFile(L"C:\\work\\back"), "payload");
}

TEST_F(Shares, NetctlAddsAndListsShares)
{
    // The second share's folder lies inside the first one's, which is allowed; the copied file is
    // then looked up by its host path.
    ASSERT_EQ(0, ::mkdir((m_folder + "/second").c_str(), 0755));
    ASSERT_EQ(0, Netctl("add '\\\\host2\\pub' '" + m_folder + "/second'"));
    WriteHostFile(L"C:\\work\\seed", "x");
    EXPECT_TRUE(CopyFileW(L"C:\\work\\seed", L"\\\\host2\\pub\\f", FALSE)) << GetLastError();
    struct stat st{};
    EXPECT_EQ(0, ::stat((m_folder + "/second/f").c_str(), &st));
    // The program exits with 1 for a share it does not know and with 2 for an unknown command. Its
    // error output is discarded to keep the test log readable.
    EXPECT_EQ(1, WEXITSTATUS(Netctl("down '\\\\host2\\missing' 2>/dev/null")));
    EXPECT_EQ(2, WEXITSTATUS(Netctl("sideways 2>/dev/null")));
}

TEST(NetworkPath, TellsUncPathsFromOthers)
{
    struct Case {
        wchar_t const* path;
        BOOL network;
    } const cases[] = {
        {L"\\\\server\\share", TRUE},    {L"\\\\server\\share\\dir\\f.txt", TRUE}, {L"//server/share", TRUE},
        {L"\\\\?\\UNC\\server\\s", TRUE}, {L"C:\\Windows", FALSE},                  {L"\\\\.\\pipe\\Tovrin", FALSE},
        {L"\\\\?\\C:\\x", FALSE},         {L"relative\\x", FALSE},                  {L"", FALSE},
        {nullptr, FALSE},
    };
    for (Case const& c : cases)
        EXPECT_EQ(PathIsNetworkPathW(c.path), c.network) << "case " << (&c - cases);
}

} // namespace
