/*
 * Checks TFile on files below a machine root that each test sets up for itself: opening, sharing,
 * reading, writing, size and closing. Two helpers turn a raised ESystemException into its system
 * error number, with 0 for success, so failures compare as plain codes. Each test creates the
 * root, then the data directory through its host path, and only then opens files by their Windows
 * names.
 */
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

// The file is a local of the try block, so a successful open is closed again before 0 is returned
// and the probe leaves no handle behind. The disposition still takes effect on disk.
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
    // Declared first, so it is destroyed last, after the files opened in the test are closed.
    platform::ScopedMachineRoot root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Data"));
    wchar_t const* const name = L"C:\\Data\\file.tmp";
    {
        TFile file(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
        EXPECT_TRUE(file.IsValidHandle());
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
        // The holder shares nothing, so this open fails although it offers read sharing itself.
        EXPECT_EQ(CodeOf(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), static_cast<int>(ERROR_SHARING_VIOLATION))
            << "open without sharing while the object lives";
    }
    EXPECT_EQ(CodeOf(name, GENERIC_READ, 0, OPEN_EXISTING), 0) << "the object closed its handle";
    EXPECT_EQ(std::filesystem::file_size(platform::HostPathFromWindows(name)), 3u);
    EXPECT_EQ(CodeOf(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW), static_cast<int>(ERROR_FILE_EXISTS));
    // A missing directory is reported as a missing path, not as a missing file.
    EXPECT_EQ(CodeOf(L"C:\\Missing\\file.tmp", GENERIC_WRITE, 0, CREATE_NEW), static_cast<int>(ERROR_PATH_NOT_FOUND));
}

// Translates only ESystemException; anything else escapes and fails the calling test.
template <class F>
int CodeRaised(F f)
{
    try {
        f();
    } catch (ESystemException const& e) {
        return e.get_value("Code").as_int();
    }
    return 0;
}

TEST(TFile, OpensLaterReadsWritesAndTellsItsSize)
{
    platform::ScopedMachineRoot root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Data"));
    wchar_t const* const first = L"C:\\Data\\first.bin";
    wchar_t const* const second = L"C:\\Data\\second.bin";

    TFile file;
    EXPECT_FALSE(file.IsValidHandle());
    // An object without a handle raises on use and does not report size 0.
    EXPECT_EQ(CodeRaised([&] { file.GetFileSize(); }), static_cast<int>(ERROR_INVALID_HANDLE));
    file.CreateFileW(first, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    EXPECT_EQ(file.WriteFile("hello world", 11), 11u);
    EXPECT_EQ(file.GetFileSize(), 11u);

    // Opening another file closes the first; a failing open keeps the one held.
    file.CreateFileW(second, GENERIC_WRITE, 0, CREATE_NEW);
    // This probe asks for exclusive access, so it succeeds only if the first file's handle is
    // really closed.
    EXPECT_EQ(CodeOf(first, GENERIC_READ, 0, OPEN_EXISTING), 0);
    EXPECT_EQ(CodeRaised([&] { file.CreateFileW(L"C:\\Missing\\x.bin", GENERIC_WRITE, 0, CREATE_NEW); }),
              static_cast<int>(ERROR_PATH_NOT_FOUND));
    // The probe allows all reading and writing by others, so the refusal comes from the handle
    // still held on the second file.
    EXPECT_EQ(CodeOf(second, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
              static_cast<int>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(file.WriteFile("xy", 2), 2u);
    EXPECT_EQ(file.GetFileSize(), 2u);

    // Reads give what is there, then 0 at the end; a handle opened without
    // the right refuses with the system's error.
    TFile reader(first, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    char buffer[32] = {};
    // Asking for 32 bytes of an 11-byte file is no error; the count returned tells how much of the
    // buffer is filled.
    EXPECT_EQ(reader.ReadFile(buffer, sizeof buffer), 11u);
    EXPECT_EQ(std::string(buffer, 11), "hello world");
    EXPECT_EQ(reader.ReadFile(buffer, sizeof buffer), 0u);
    EXPECT_EQ(CodeRaised([&] { reader.WriteFile("z", 1); }), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CodeRaised([&] { file.ReadFile(buffer, 1); }), static_cast<int>(ERROR_ACCESS_DENIED));
}

TEST(TFile, SizeAboveFourGigabytes)
{
    platform::ScopedMachineRoot root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Data"));
    wchar_t const* const name = L"C:\\Data\\sparse.bin";
    // 5368709123 bytes does not fit in 32 bits: the low half alone would read as 1073741827, so
    // the result shows that both halves are combined.
    unsigned long long const size = (5ull << 30) + 3; // sparse: nothing is written
    // Creates the empty file first, because resize_file needs an existing one.
    std::ofstream(platform::HostPathFromWindows(name)).close();
    std::filesystem::resize_file(platform::HostPathFromWindows(name), size);
    TFile const file(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_EQ(file.GetFileSize(), size);
}

} // namespace
