/*
 * Exercises the wide-character stream opener and the 64-bit seek and tell calls on Windows paths
 * backed by a host folder. Tests build a ScopedMachineRoot and lay out folders under its Path(),
 * where /c/dir is what the calls see as C:\dir. Failures show as a null stream with the Win32 last
 * error set, successes as bytes read back and the size the host reports. Streams that open are
 * held in File, so a block's end closes them before the next step touches the same file.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/crt_file.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/net_share.h"
#include "platform/scoped_machine_root.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

TEST(CrtFile, OpenFailuresLeaveTheWin32Error)
{
    platform::ScopedMachineRoot root;
    // C:\dir exists and C:\nofolder does not, which separates the two not-found codes below: a
    // missing name in a present folder against a missing folder.
    std::filesystem::create_directories(root.Path() + "/c/dir");
    struct Case {
        wchar_t const* path;
        wchar_t const* mode;
        DWORD error;
    };
    Case const cases[] = {
        {L"C:\\dir\\missing.bin", L"rb", ERROR_FILE_NOT_FOUND},
        {L"C:\\nofolder\\missing.bin", L"rb", ERROR_PATH_NOT_FOUND},
        {L"C:\\nofolder\\new.bin", L"wb+", ERROR_PATH_NOT_FOUND},
        {L"C:\\dir", L"rb", ERROR_ACCESS_DENIED},
        {L"C:\\dir", L"wb+", ERROR_ACCESS_DENIED},
        {L"\\\\server\\share\\x", L"rb", ERROR_BAD_NETPATH}, // no such share
        {L"C:\\dir\\x", L"r\u00E9", ERROR_INVALID_PARAMETER},
    };
    for (Case const& c : cases) {
        // Reset for each row, since some neighbouring rows expect the same code and a leftover
        // value would pass for a fresh one.
        SetLastError(0);
        errno = 0;
        EXPECT_EQ(_wfopen(c.path, c.mode), nullptr) << static_cast<void const*>(c.path);
        EXPECT_EQ(GetLastError(), c.error) << std::filesystem::path(c.path).string() << " " << errno;
        EXPECT_NE(errno, 0);
    }
    EXPECT_EQ(_wfopen(nullptr, L"rb"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A share's file opens as the file calls open it, and not while its network
// is down.
TEST(CrtFile, OpensAShareFileWhileItsNetworkIsUp)
{
    platform::ScopedMachineRoot root;
    std::string const folder = root.Path() + "/exported";
    std::filesystem::create_directories(folder);
    std::FILE* const written = std::fopen((folder + "/Info.xml").c_str(), "wb");
    ASSERT_NE(written, nullptr);
    std::fputs("<x/>", written);
    std::fclose(written);
    ASSERT_TRUE(platform::AddNetworkShare(L"\\\\srv\\dist", folder));
    {
        File const f(_wfopen(L"\\\\SRV\\dist\\Info.xml", L"rb"));
        ASSERT_TRUE(f);
        // One byte more than is read, and zeroed, so the four bytes end as a C string.
        char text[5] = {};
        EXPECT_EQ(std::fread(text, 1, 4, f.get()), 4u);
        EXPECT_STREQ(text, "<x/>");
    }
    ASSERT_TRUE(platform::SetShareNetwork(L"\\\\srv\\dist", false));
    // The file still lies in the host folder, so this refusal comes from the network state alone.
    EXPECT_EQ(_wfopen(L"\\\\srv\\dist\\Info.xml", L"rb"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
}

TEST(CrtFile, WritesReadsAndSeeksBeyondFourGibibytes)
{
    platform::ScopedMachineRoot root;
    std::filesystem::create_directories(root.Path() + "/c/data");
    // 5 * 2^30 + 3 is 5368709123; cut to 32 bits it would be 1073741827, so a narrowed offset
    // shows up in the checks.
    std::int64_t const far = (std::int64_t{5} << 30) + 3; // above 2^32, odd on purpose
    {
        File const f(_wfopen(L"C:\\data\\sparse.bin", L"wb+"));
        ASSERT_TRUE(f);
        ASSERT_EQ(std::setvbuf(f.get(), nullptr, _IONBF, 0), 0);
        ASSERT_EQ(std::fwrite("head", 1, 4, f.get()), 4u);
        ASSERT_EQ(_fseeki64(f.get(), far, SEEK_SET), 0);
        EXPECT_EQ(_ftelli64(f.get()), far);
        ASSERT_EQ(std::fwrite("tail", 1, 4, f.get()), 4u);
        EXPECT_EQ(_ftelli64(f.get()), far + 4);
        // The same file reads back through the same handle ("+").
        ASSERT_EQ(_fseeki64(f.get(), -8, SEEK_CUR), 0);
        // The write ended at far + 4, so going back 8 lands on far - 4, inside the hole left by
        // the seek. The ones make sure the zeros come from the file.
        char gap[4] = {1, 1, 1, 1};
        ASSERT_EQ(std::fread(gap, 1, 4, f.get()), 4u);
        EXPECT_EQ(std::string(gap, 4), std::string(4, '\0'));
        ASSERT_EQ(_fseeki64(f.get(), 0, SEEK_END), 0);
        EXPECT_EQ(_ftelli64(f.get()), far + 4);
    }
    struct stat info{};
    ASSERT_EQ(::stat((root.Path() + "/c/data/sparse.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, far + 4);
    {
        File const f(_wfopen(L"c:/DATA/../data/sparse.bin", L"rb"));
        ASSERT_TRUE(f);
        char bytes[8] = {};
        ASSERT_EQ(_fseeki64(f.get(), far, SEEK_SET), 0);
        EXPECT_EQ(std::fread(bytes, 1, 8, f.get()), 4u) << "the read stops at the end";
        EXPECT_EQ(std::string(bytes, 4), "tail");
        ASSERT_EQ(_fseeki64(f.get(), 0, SEEK_SET), 0);
        EXPECT_EQ(std::fread(bytes, 1, 4, f.get()), 4u);
        EXPECT_EQ(std::string(bytes, 4), "head");
        // Reading "head" left the position at 4, and a target before the start must not move it.
        EXPECT_EQ(_fseeki64(f.get(), -1, SEEK_SET), -1);
        EXPECT_EQ(_ftelli64(f.get()), 4) << "a failed seek keeps the position";
        // A read-only file takes no bytes.
        EXPECT_EQ(std::fwrite("x", 1, 1, f.get()), 0u);
    }
    // "wb+" empties an existing file.
    File const again(_wfopen(L"C:\\data\\sparse.bin", L"wb+"));
    ASSERT_TRUE(again);
    ASSERT_EQ(_fseeki64(again.get(), 0, SEEK_END), 0);
    EXPECT_EQ(_ftelli64(again.get()), 0);
    EXPECT_EQ(_ftelli64(nullptr), -1);
    EXPECT_EQ(_fseeki64(nullptr, 0, SEEK_SET), -1);
}

} // namespace
