/*
 * Exercises the file helpers: hashing with CreateHashWin, temporary names and files, private files
 * and the deleting guard CScopedFile. Every test gets a fresh fixture with its own machine root,
 * and names files by Windows paths that Host turns into host paths, so results can be checked from
 * outside through std::filesystem. Hashes are compared with those of the host's own command line
 * tools, which Tool runs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ko/exceptions.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/file_hash.h"
#include "qe/scoped_file.h"

namespace fs = std::filesystem;

namespace {

// The first word of a host tool's output for a file.
std::string Tool(char const* tool, std::string const& file)
{
    // popen hands the command to a shell. The quotes keep a path with blanks in one piece, so the
    // path itself must hold no single quote.
    std::string const command = std::string(tool) + " '" + file + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[512] = {};
    std::string const out = pipe && std::fgets(line, sizeof line, pipe) ? std::string(line) : std::string();
    if (pipe) {
        ::pclose(pipe);
    }
    // The tools print the hash, blanks, then the path: "ab12  /tmp/f" gives "ab12". Without a pipe
    // or any output the result is empty.
    return out.substr(0, out.find(' '));
}

class FileUtilities : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(Host(L"C:\\Files")); }

    static std::string Host(std::wstring const& path) { return platform::HostPathFromWindows(path); }

    static std::wstring Write(std::wstring const& name, std::string const& data)
    {
        std::wstring const path = L"C:\\Files\\" + name;
        // The stream is a temporary, closed at the end of this statement, so the data is written
        // out before the path is returned.
        std::ofstream(Host(path), std::ios::binary) << data;
        return path;
    }

    static bool Exists(std::wstring const& path) { return fs::exists(Host(path)); }

    // Constructed with the fixture, so it is in place before SetUp maps its first path.
    platform::ScopedMachineRoot m_root;
};

TEST_F(FileUtilities, HashesAgreeWithTheHostTools)
{
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(11);
    std::string big(5000, '\0');
    for (char& c : big) {
        c = static_cast<char>(random());
    }
    // The sizes are 0, 3, 1024, 1025 and 5000 bytes: nothing, a short text, a round size and one
    // past it, and several times 1024 with 904 left over.
    std::string const samples[] = {"", "abc", std::string(1024, 'z'), std::string(1025, 'y'), big};
    int index = 0;
    for (std::string const& data : samples) {
        std::wstring const path = Write(L"sample" + std::to_wstring(index++), data);
        // The hash must replace what the string held, not be appended to it.
        std::string out = "stale";
        ASSERT_TRUE(CreateHashWin(CALG_SHA1, PROV_RSA_FULL, path.c_str(), out));
        EXPECT_EQ(out, Tool("sha1sum", Host(path))) << data.size() << " bytes";
        ASSERT_TRUE(CreateHashWin(CALG_MD5, PROV_RSA_FULL, path.c_str(), out));
        EXPECT_EQ(out, Tool("md5sum", Host(path)));
        // SHA-256 needs the AES provider type; the failure test below asks PROV_RSA_FULL for it
        // and expects a refusal.
        ASSERT_TRUE(CreateHashWin(CALG_SHA_256, PROV_RSA_AES, path.c_str(), out));
        EXPECT_EQ(out, Tool("sha256sum", Host(path)));
    }
    std::string out;
    ASSERT_TRUE(CreateHashWin(CALG_SHA1, PROV_RSA_FULL, Write(L"empty", "").c_str(), out));
    // The known SHA-1 of empty input, written out so that this check does not depend on a host
    // tool.
    EXPECT_EQ(out, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(FileUtilities, FailuresLeaveTheResultEmpty)
{
    std::wstring const file = Write(L"data", "some data");
    fs::create_directories(Host(L"C:\\Files\\folder"));
    // A file whose reading fails: its hash must not pass for the hash of what
    // was read before the failure (here: nothing).
    fs::create_symlink("/proc/self/mem", Host(L"C:\\Files\\unreadable"));
    struct Case {
        ALG_ID algorithm;
        DWORD provType;
        std::wstring path;
    };
    // One row for each way to fail: no such file, an algorithm the provider lacks, another
    // provider type, a hash that needs a key, a file that opens but cannot be read, and a folder.
    Case const cases[] = {
        {CALG_SHA1, PROV_RSA_FULL, L"C:\\Files\\missing"},
        {CALG_SHA_256, PROV_RSA_FULL, file},
        {CALG_SHA1, PROV_FORTEZZA, file},
        {CALG_HMAC, PROV_RSA_FULL, file},
        {CALG_SHA1, PROV_RSA_FULL, L"C:\\Files\\unreadable"},
        {CALG_SHA1, PROV_RSA_FULL, L"C:\\Files\\folder"},
    };
    for (Case const& c : cases) {
        std::string out = "held text before";
        EXPECT_FALSE(CreateHashWin(c.algorithm, c.provType, c.path.c_str(), out))
            << std::string(c.path.begin(), c.path.end());
        EXPECT_TRUE(out.empty());
    }
    std::string out = "x";
    EXPECT_FALSE(CreateHashWin(CALG_SHA1, PROV_RSA_FULL, nullptr, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(FileUtilities, TemporaryNames)
{
    struct Case {
        std::wstring folder;
        std::wstring extension;
        std::wstring prefix;
        std::wstring suffix;
    };
    // A closing backslash is not doubled, but a closing slash does not count as a separator and
    // gets a backslash after it. An empty folder adds no separator, and an empty extension still
    // leaves the dot.
    Case const cases[] = {
        {L"C:\\Temp", L"tmp", L"C:\\Temp\\", L".tmp"},
        {L"C:\\Temp\\", L"tmp", L"C:\\Temp\\", L".tmp"},
        {L"C:/Temp/", L"dat", L"C:/Temp/\\", L".dat"},
        {L"", L"tmp", L"", L".tmp"},
        {L"D:\\x", L"", L"D:\\x\\", L"."},
    };
    for (Case const& c : cases) {
        std::wstring const name = qe::GetTempFileNameW(c.folder, c.extension);
        // For the first row 8 + 36 + 4 = 48 characters. Asserted, because the substr calls below
        // rely on this length.
        ASSERT_EQ(name.size(), c.prefix.size() + 36 + c.suffix.size());
        EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix);
        EXPECT_EQ(name.substr(name.size() - c.suffix.size()), c.suffix);
        std::wstring const guid = name.substr(c.prefix.size(), 36);
        for (std::size_t k = 0; k < guid.size(); ++k) {
            bool const dash = k == 8 || k == 13 || k == 18 || k == 23;
            // The && belongs to the second branch: a dash at 8, 13, 18 and 23, elsewhere a hex
            // digit that is not upper case.
            EXPECT_TRUE(dash ? guid[k] == L'-' : std::iswxdigit(guid[k]) && !std::iswupper(guid[k]))
                << std::string(guid.begin(), guid.end());
        }
    }
    EXPECT_NE(qe::GetTempFileNameW(L"C:\\", L"tmp"), qe::GetTempFileNameW(L"C:\\", L"tmp"));
    EXPECT_FALSE(Exists(qe::GetTempFileNameW(L"C:\\Files", L"tmp"))) << "no file is touched";

    std::wstring const made = qe::CreateTempFile(L"C:\\Files", L"tmp");
    EXPECT_TRUE(Exists(made));
    EXPECT_EQ(fs::file_size(Host(made)), 0u);
    try {
        qe::CreateTempFile(L"C:\\No\\Such\\Folder", L"tmp");
        ADD_FAILURE() << "a missing folder must raise";
    } catch (ESystemException const& e) {
        EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(ERROR_PATH_NOT_FOUND));
    }
}

// Files written for peers' data are the service's alone even in a folder
// that lets everyone in; a file that was there keeps its grant and is emptied.
TEST_F(FileUtilities, PrivateFilesAreTheOwnersAlone)
{
    // With the folder open to everyone and the mask at 0, neither can narrow the rights, so the
    // owner-only result must come from OpenPrivateFile itself.
    fs::permissions(Host(L"C:\\Files"), fs::perms::all);
    mode_t const mask = ::umask(0);
    std::FILE* const made = qe::OpenPrivateFile(L"C:\\Files\\new.bin");
    ::umask(mask);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::fwrite("abc", 1, 3, made), 3u);
    // C requires a reposition between writing to and reading from the same stream.
    std::rewind(made);
    char back[4] = {};
    EXPECT_EQ(std::fread(back, 1, 3, made), 3u) << "opened for reading too";
    EXPECT_STREQ(back, "abc");
    std::fclose(made);
    EXPECT_EQ(fs::status(Host(L"C:\\Files\\new.bin")).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    std::wstring const old = Write(L"old.bin", "old data");
    fs::permissions(Host(old), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::FILE* const reopened = qe::OpenPrivateFile(old);
    ASSERT_NE(reopened, nullptr);
    std::fclose(reopened);
    EXPECT_EQ(fs::file_size(Host(old)), 0u);
    EXPECT_EQ(fs::status(Host(old)).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Failure here is a null result plus the last error, unlike CreateTempFile, which throws. The
    // error is read at once, before another call can replace it.
    EXPECT_EQ(qe::OpenPrivateFile(L"C:\\No\\Such\\new.bin"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FileUtilities, ScopedFilesDeleteWhatTheyGuard)
{
    std::wstring const first = Write(L"first", "1");
    std::wstring const second = Write(L"second", "2");
    std::wstring const kept = Write(L"kept", "3");
    {
        qe::CScopedFile guard(first);
        EXPECT_EQ(guard.GetFileName(), first);
        EXPECT_TRUE(Exists(first)) << "construction touches nothing";
        // Attach drops the first name without deleting its file; the destructor then deletes the
        // second.
        guard.Attach(second);
    }
    EXPECT_TRUE(Exists(first)) << "let go by Attach";
    EXPECT_FALSE(Exists(second));
    {
        qe::CScopedFile guard(kept);
        EXPECT_EQ(guard.Detach(), kept);
        EXPECT_TRUE(guard.GetFileName().empty());
    }
    EXPECT_TRUE(Exists(kept));
    {
        // Nothing is expected explicitly: the test passes if both destructors end quietly with no
        // file to delete.
        qe::CScopedFile empty(L"");
        qe::CScopedFile gone(L"C:\\Files\\never-there");
    }
    // A file held open without delete sharing stays, and the guard says nothing.
    HANDLE const held = CreateFileW(first.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    {
        qe::CScopedFile guard(first);
    }
    // Checked while the handle is still open, since the open handle is what blocks the deletion.
    EXPECT_TRUE(Exists(first));
    CloseHandle(held);
}

TEST_F(FileUtilities, DefaultScopedFileIsANewFileBesideTheProgram)
{
    std::wstring path;
    {
        qe::CScopedFile guard;
        // Copied out, because the name was made by the guard and is needed after its destruction.
        path = guard.GetFileName();
        EXPECT_EQ(path.substr(path.size() - 4), L".tmp");
        DWORD const attributes = GetFileAttributesW(path.c_str());
        EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "made empty";
    }
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << "deleted at the end";
}

} // namespace
