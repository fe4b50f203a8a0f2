/*
 * Exercises the Windows file calls against real files on the host, comparing returned values,
 * last-error codes and what ordinary host calls see. In the table-driven tests a loop gives each
 * row its own file, so that rows cannot disturb one another. The last error is read before another
 * file call can replace it. Two tests fork to show that sharing and appending hold between
 * processes. A small device and security descriptors built by hand cover opens that depend on more
 * than a path and a disposition.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "file_test_support.h"
#include "platform/errors.h"
#include "platform/io_object.h"
#include "platform/sync.h"
#include "platform/wait.h"

using namespace file_test;

namespace {

class CreateFile : public FileTest {};

// One row: what stands at the path before the call, which disposition is used, and what must
// follow. A successful open can still carry a code, as ERROR_ALREADY_EXISTS does, so opens and
// error are checked independently.
struct DispositionCase {
    char const* name;
    DWORD disposition;
    enum { Missing, Exists, NoFolder } state;
    bool opens;
    DWORD error;            // the last error after the call
    std::uint64_t size;     // the size of the file after a successful open
};

TEST_F(CreateFile, DispositionsGiveWindowsResultsAndCodes)
{
    DispositionCase const cases[] = {
        {"CREATE_NEW missing", CREATE_NEW, DispositionCase::Missing, true, ERROR_SUCCESS, 0},
        {"CREATE_NEW exists", CREATE_NEW, DispositionCase::Exists, false, ERROR_FILE_EXISTS, 0},
        {"CREATE_NEW no folder", CREATE_NEW, DispositionCase::NoFolder, false, ERROR_PATH_NOT_FOUND, 0},
        {"CREATE_ALWAYS missing", CREATE_ALWAYS, DispositionCase::Missing, true, ERROR_SUCCESS, 0},
        {"CREATE_ALWAYS exists", CREATE_ALWAYS, DispositionCase::Exists, true, ERROR_ALREADY_EXISTS, 0},
        {"CREATE_ALWAYS no folder", CREATE_ALWAYS, DispositionCase::NoFolder, false, ERROR_PATH_NOT_FOUND, 0},
        {"OPEN_EXISTING missing", OPEN_EXISTING, DispositionCase::Missing, false, ERROR_FILE_NOT_FOUND, 0},
        {"OPEN_EXISTING exists", OPEN_EXISTING, DispositionCase::Exists, true, ERROR_SUCCESS, 5},
        {"OPEN_EXISTING no folder", OPEN_EXISTING, DispositionCase::NoFolder, false, ERROR_PATH_NOT_FOUND, 0},
        {"OPEN_ALWAYS missing", OPEN_ALWAYS, DispositionCase::Missing, true, ERROR_SUCCESS, 0},
        {"OPEN_ALWAYS exists", OPEN_ALWAYS, DispositionCase::Exists, true, ERROR_ALREADY_EXISTS, 5},
        {"TRUNCATE_EXISTING missing", TRUNCATE_EXISTING, DispositionCase::Missing, false, ERROR_FILE_NOT_FOUND, 0},
        {"TRUNCATE_EXISTING exists", TRUNCATE_EXISTING, DispositionCase::Exists, true, ERROR_SUCCESS, 0},
        {"TRUNCATE_EXISTING no folder", TRUNCATE_EXISTING, DispositionCase::NoFolder, false, ERROR_PATH_NOT_FOUND, 0},
    };
    int n = 0;
    for (DispositionCase const& c : cases) {
        SCOPED_TRACE(c.name);
        // The number n keeps names apart, so a Missing row really starts without a file. For
        // NoFolder the path is none\f2 in the third row, and the folder none is not created in
        // this test.
        std::wstring const path = c.state == DispositionCase::NoFolder ? At(L"none\\f" + std::to_wstring(n))
                                                                        : At(L"f" + std::to_wstring(n));
        ++n;
        if (c.state == DispositionCase::Exists)
            WriteHostFile(path, "hello");
        // An odd value set beforehand shows that the call itself stores the code: a plain success
        // must turn 12345 into ERROR_SUCCESS, not leave it alone.
        SetLastError(12345);
        Handle file(Open(path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition));
        EXPECT_EQ(file.Valid(), c.opens);
        EXPECT_EQ(GetLastError(), c.error);
        if (file.Valid()) {
            EXPECT_EQ(SizeOf(file), c.size);
            EXPECT_TRUE(std::filesystem::exists(Host(path)));
        } else if (c.state == DispositionCase::Exists) {
            EXPECT_EQ(ReadHostFile(path), "hello");
        } else {
            EXPECT_FALSE(std::filesystem::exists(Host(path)));
        }
    }
}

// The name decides the host's execute bit: an .exe extension in either case sets it, while the
// bare name exe without a dot does not. The write bit is decided separately by the attribute, so
// locked.exe ends up executable yet not writable, although it was created through a GENERIC_WRITE
// handle.
TEST_F(CreateFile, ProgramFilesThatAreWrittenCanBeRun)
{
    struct Case {
        wchar_t const* name;
        DWORD attributes;
        bool runnable;
    };
    Case const cases[] = {
        {L"C:\\setup.exe", 0, true},
        {L"C:\\SETUP2.EXE", 0, true},
        {L"C:\\locked.exe", FILE_ATTRIBUTE_READONLY, true},
        {L"C:\\notes.txt", 0, false},
        {L"C:\\exe", 0, false},
    };
    for (Case const& c : cases) {
        HANDLE const file = CreateFileW(c.name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, c.attributes, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
        struct stat st{};
        ASSERT_EQ(::stat(Host(c.name).c_str(), &st), 0);
        EXPECT_EQ((st.st_mode & S_IXUSR) != 0, c.runnable) << std::string(Host(c.name));
        EXPECT_EQ((st.st_mode & S_IWUSR) != 0, c.attributes == 0) << "read-only stays read-only";
    }
}

TEST_F(CreateFile, RefusesBadArguments)
{
    for (DWORD const disposition : {DWORD{0}, DWORD{6}}) {
        EXPECT_EQ(Open(At(L"x"), GENERIC_READ, 0, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The file must exist here, or a missing file could be the reason for the failure.
    // TRUNCATE_EXISTING is refused because the access lacks GENERIC_WRITE.
    WriteHostFile(At(L"x"), "abc");
    EXPECT_EQ(Open(At(L"x"), GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Open(L"", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Open(L"\\\\server\\share\\x", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
}

struct ShareCase {
    DWORD firstAccess;
    DWORD firstShare;
    DWORD secondAccess;
    DWORD secondShare;
    bool secondOpens;
};

constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;

// Sharing is checked in both directions: the second access against what the first open shares, and
// the first access against what the second shares. In the row W, SR, R, SR the reader passes the
// first check, since the writer shares reading, but fails the other one because it does not share
// writing itself.
TEST_F(CreateFile, ShareModesDecideWhetherASecondOpenSucceeds)
{
    ShareCase const cases[] = {
        {R, SR, R, SR, true},
        {R, SR, W, SR | SW, false},       // the first does not share writing
        {R, SR | SW, W, SR | SW, true},
        {R, SR | SW, W, SW, false},       // the second refuses reading, which the first does
        {W, SR, R, SR, false},            // the second refuses writing, which the first does
        {W, SR | SW, R, SR | SW, true},
        {R, 0, R, SR | SW | SD, false},
        {FILE_READ_ATTRIBUTES, 0, R, 0, true}, // attribute access takes no part in sharing
        {R, 0, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, true},
        {SYNCHRONIZE | FILE_APPEND_DATA, SR | SW, SYNCHRONIZE | FILE_APPEND_DATA, SR | SW, true},
        {R, SR | SW, DELETE, SR | SW | SD, false}, // the first does not share deleting
        {R, SR | SW | SD, DELETE, SR | SW | SD, true},
        {DELETE, SR | SW | SD, R, SR | SW, false}, // the second refuses deleting, which the first does
    };
    int n = 0;
    for (ShareCase const& c : cases) {
        SCOPED_TRACE(n);
        std::wstring const path = At(L"s" + std::to_wstring(n++));
        WriteHostFile(path, "data");
        Handle first(Open(path, c.firstAccess, c.firstShare, OPEN_EXISTING));
        ASSERT_TRUE(first.Valid()) << GetLastError();
        Handle second(Open(path, c.secondAccess, c.secondShare, OPEN_EXISTING));
        EXPECT_EQ(second.Valid(), c.secondOpens);
        if (!c.secondOpens) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            // Trying again with the same arguments shows that the refusal came from the handle
            // then open and not from the arguments.
            first.Close();
            second = Open(path, c.secondAccess, c.secondShare, OPEN_EXISTING);
            EXPECT_TRUE(second.Valid()) << "free again once the first handle is closed";
        }
    }
}

// Eight threads each try 100 exclusive opens of one file. Losing a race is normal and just moves
// on to the next try; the property checked is that two successful opens never overlap.
TEST_F(CreateFile, RacingExclusiveOpensAdmitOneAtATime)
{
    WriteHostFile(At(L"race"), "r");
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                HANDLE const file = Open(At(L"race"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
                if (file == INVALID_HANDLE_VALUE)
                    continue;
                int const now = ++holders;
                int seen = most.load();
                // Raises most to now if now is larger. A failed exchange reloads seen with the
                // current value, so the loop ends once this thread has stored its number or
                // another has stored one at least as large.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++admitted;
                // Must come before CloseHandle. The other way round, another thread could open the
                // freed file and count itself while this one is still counted, and most would
                // reach 2 without an overlap.
                --holders;
                CloseHandle(file);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(most.load(), 1);
    // No exact number can be expected, since racing openers may refuse one another; one success is
    // enough to show that the check above was not empty.
    EXPECT_GT(admitted.load(), 0);
}

// The sharing check has to come before the file is cut. Both dispositions empty an existing file,
// but the reader shares reading alone, so the write access is refused and the 7 bytes must still
// be there.
TEST_F(CreateFile, ARefusedOpenLeavesTheContent)
{
    WriteHostFile(At(L"keep"), "content");
    Handle reader(Open(At(L"keep"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(reader.Valid());
    for (DWORD const disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        EXPECT_EQ(Open(At(L"keep"), GENERIC_WRITE, SR | SW, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(ReadHostFile(At(L"keep")), "content");
}

// DuplicateHandle yields a second handle to the same open, not a new open. The position is
// therefore common, and the refusal to share lasts while either handle remains.
TEST_F(CreateFile, DuplicatedHandlesShareOneOpen)
{
    Handle file(Open(At(L"dup"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(file.Valid());
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    Handle duplicate(copy);
    ASSERT_TRUE(WriteText(file, "abcdef"));
    EXPECT_EQ(SetFilePointer(duplicate, 0, nullptr, FILE_CURRENT), 6u) << "one position for both";
    file.Close();
    EXPECT_EQ(Open(At(L"dup"), GENERIC_READ, SR | SW | SD, OPEN_EXISTING), INVALID_HANDLE_VALUE)
        << "the duplicate still holds the file without sharing";
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
}

TEST_F(CreateFile, AppendOnlyHandlesWriteAtTheEnd)
{
    WriteHostFile(At(L"log"), "one\n");
    Handle append(Open(At(L"log"), SYNCHRONIZE | FILE_APPEND_DATA, SR | SW, OPEN_ALWAYS));
    ASSERT_TRUE(append.Valid());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The move itself succeeds and reports 0, so the following write proves the point: it lands at
    // offset 4, behind the existing line, although the pointer was put at 0.
    EXPECT_EQ(SetFilePointer(append, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_TRUE(WriteText(append, "two\n"));
    EXPECT_EQ(ReadHostFile(At(L"log")), "one\ntwo\n");
    char byte;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(append, &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // GENERIC_WRITE holds FILE_WRITE_DATA as well: it writes at the position.
    Handle writer(Open(At(L"log"), GENERIC_WRITE, SR | SW, OPEN_EXISTING));
    ASSERT_TRUE(writer.Valid());
    EXPECT_TRUE(WriteText(writer, "ONE"));
    EXPECT_EQ(ReadHostFile(At(L"log")), "ONE\ntwo\n");
}

TEST_F(CreateFile, PointerMovesPastTheEndAndWritesFillTheGap)
{
    Handle file(Open(At(L"p"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(WriteText(file, "abc"));
    EXPECT_EQ(SetFilePointer(file, 5, nullptr, FILE_END), 8u);
    EXPECT_EQ(SizeOf(file), 3u) << "moving alone does not grow the file";
    char buffer[4];
    DWORD got = 7;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 0u) << "reading past the end gives nothing, successfully";
    ASSERT_TRUE(WriteText(file, "Z"));
    // Offsets 3 to 7 read as zeros and Z stands at 8, 9 bytes in total. The length is passed
    // explicitly because a std::string built from the bare literal would stop at the first zero.
    EXPECT_EQ(ReadHostFile(At(L"p")), std::string("abc\0\0\0\0\0Z", 9));

    SetLastError(0);
    EXPECT_EQ(SetFilePointer(file, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 9u) << "a refused move leaves the position";
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The high half is both input and output: 1 and 16 together ask for 2^32 + 16, and the call
    // returns the low half while writing the high half back.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(file, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    LARGE_INTEGER where{};
    LARGE_INTEGER none{};
    EXPECT_TRUE(SetFilePointerEx(file, none, &where, FILE_CURRENT));
    EXPECT_EQ(where.QuadPart, (LONGLONG{1} << 32) + 16);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER)
        << "a 32-bit move cannot report a position beyond 4 GiB";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Moving to exactly 0xFFFFFFFF reports it with NO_ERROR.
    high = 0;
    // The returned low half 0xFFFFFFFF equals INVALID_SET_FILE_POINTER, so the last error is what
    // tells success from failure. Setting 77 first shows that the call clears it. With a high half
    // given, -1 is taken as an unsigned low half, not as a move backwards.
    SetLastError(77);
    EXPECT_EQ(SetFilePointer(file, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(GetLastError(), NO_ERROR);
}

TEST_F(CreateFile, SetEndOfFileCutsAndExtendsAtThePosition)
{
    Handle file(Open(At(L"t"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(WriteText(file, "0123456789"));
    // With the pointer at 4 the call drops 456789; with it at 6 the same call lengthens the 4-byte
    // file by two zero bytes.
    SetFilePointer(file, 4, nullptr, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(ReadHostFile(At(L"t")), "0123");
    SetFilePointer(file, 6, nullptr, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(ReadHostFile(At(L"t")), std::string("0123\0\0", 6));
    DWORD high = 9;
    EXPECT_EQ(GetFileSize(file, &high), 6u);
    EXPECT_EQ(high, 0u);

    Handle reader(Open(At(L"t"), GENERIC_READ, SR | SW, OPEN_EXISTING));
    EXPECT_FALSE(reader.Valid()) << "the first handle shares nothing";
    file.Close();
    reader = Open(At(L"t"), GENERIC_READ, SR | SW, OPEN_EXISTING);
    ASSERT_TRUE(reader.Valid());
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(CreateFile, OffsetReadsAndWritesThroughOverlapped)
{
    Handle file(Open(At(L"o"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(WriteText(file, "0123456789"));
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED at{};
    // Reading 4 bytes from offset 3 gives 3456 and leaves the position at 3 + 4 = 7, even though
    // the write had left it at 10.
    at.Offset = 3;
    at.hEvent = event;
    char buffer[4] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file, buffer, 4, &got, &at));
    EXPECT_EQ(std::string(buffer, got), "3456");
    EXPECT_EQ(at.InternalHigh, 4u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 7u) << "the position follows the offset";

    OVERLAPPED past{};
    past.Offset = 100;
    // With an offset given, a read that starts past the end fails with ERROR_HANDLE_EOF; without
    // one it succeeds with 0 bytes, as PointerMovesPastTheEndAndWritesFillTheGap shows.
    EXPECT_FALSE(ReadFile(file, buffer, 4, &got, &past));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

    OVERLAPPED end{};
    // Both halves all ones ask for a write at the end of the file, so the byte lands at offset 10.
    // The zeroed structure after it names offset 0, where one byte is replaced.
    end.Offset = 0xFFFFFFFF;
    end.OffsetHigh = 0xFFFFFFFF;
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(file, "!", 1, &put, &end));
    OVERLAPPED start{};
    ASSERT_TRUE(WriteFile(file, "#", 1, &put, &start));
    EXPECT_EQ(ReadHostFile(At(L"o")), "#123456789!");
}

// The name disappears when the handle opened with FILE_FLAG_DELETE_ON_CLOSE closes, even though
// the separately opened reader is still there and can go on reading the contents. Until then that
// handle counts as an open that deletes, so a newcomer must share deleting to get in.
TEST_F(CreateFile, DeleteOnCloseRemovesTheFileWithItsLastHandle)
{
    Handle file(Open(At(L"doc"), GENERIC_READ | GENERIC_WRITE, SR | SD, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE));
    ASSERT_TRUE(file.Valid()) << GetLastError();
    ASSERT_TRUE(WriteText(file, "temporary"));
    EXPECT_EQ(Open(At(L"doc"), GENERIC_READ, SR | SW, OPEN_EXISTING), INVALID_HANDLE_VALUE)
        << "later opens must share deleting";
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    Handle reader(Open(At(L"doc"), GENERIC_READ, SR | SW | SD, OPEN_EXISTING));
    ASSERT_TRUE(reader.Valid());
    file.Close();
    EXPECT_FALSE(std::filesystem::exists(Host(At(L"doc"))));
    EXPECT_EQ(ReadAll(reader), "temporary") << "an open handle keeps the data";

    // The file goes wherever it was renamed to.
    Handle moved(Open(At(L"doc2"), GENERIC_WRITE, SD, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE));
    ASSERT_TRUE(moved.Valid());
    // The rename passes while the handle is open because that handle shares deleting. A new file
    // then takes the old name, which shows that closing removes the renamed file and does not go
    // by the name used at opening.
    ASSERT_TRUE(MoveFileExW(At(L"doc2").c_str(), At(L"doc3").c_str(), 0)) << GetLastError();
    WriteHostFile(At(L"doc2"), "a new file of the old name");
    moved.Close();
    EXPECT_FALSE(std::filesystem::exists(Host(At(L"doc3"))));
    EXPECT_EQ(ReadHostFile(At(L"doc2")), "a new file of the old name");
}

TEST_F(CreateFile, ReadOnlyAndHiddenFilesRefuseWhatWindowsRefuses)
{
    WriteHostFile(At(L"ro"), "fixed");
    ASSERT_TRUE(SetFileAttributesW(At(L"ro").c_str(), FILE_ATTRIBUTE_READONLY));
    struct stat st{};
    ASSERT_EQ(::stat(Host(At(L"ro")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "other tools see the file read-only too";
    EXPECT_EQ(Open(At(L"ro"), GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The access is GENERIC_READ, so it is the disposition that is refused: CREATE_ALWAYS would
    // replace the contents. Delete-on-close is turned down below for the same file, while a plain
    // read still works.
    EXPECT_EQ(Open(At(L"ro"), GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open(At(L"ro"), GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Handle(Open(At(L"ro"), GENERIC_READ, 0, OPEN_EXISTING)).Valid());
    EXPECT_EQ(ReadHostFile(At(L"ro")), "fixed");

    // A read-only file made by CreateFileW is still writable through its own handle.
    Handle made(Open(At(L"ro2"), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY));
    // The attribute governs later opens, not the one that creates the file, so this handle keeps
    // the write access it asked for.
    ASSERT_TRUE(made.Valid());
    EXPECT_TRUE(WriteText(made, "x"));
    EXPECT_EQ(GetFileAttributesW(At(L"ro2").c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);

    Handle hidden(Open(At(L"h"), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(hidden.Valid());
    hidden.Close();
    EXPECT_EQ(GetFileAttributesW(At(L"h").c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(Open(At(L"h"), GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE)
        << "replacing a hidden file must ask for a hidden file";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Handle(Open(At(L"h"), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN)).Valid());
}

TEST_F(CreateFile, FoldersOpenOnlyWithBackupSemantics)
{
    EXPECT_EQ(Open(L"C:\\work", GENERIC_READ, SR | SW, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // CREATE_NEW is answered with ERROR_FILE_EXISTS and not ERROR_ACCESS_DENIED, so the name being
    // taken outranks its being a folder.
    EXPECT_EQ(Open(L"C:\\work", GENERIC_READ, SR | SW, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    Handle folder(Open(L"C:\\work", GENERIC_READ, SR | SW, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    ASSERT_TRUE(folder.Valid());
    char byte;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(folder, &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(GetFileType(folder), FILE_TYPE_DISK);
}

// The extension does not matter, so NUL.txt inside a folder still means the null device. Writes
// report success and keep nothing, reads end at once, and CREATE_ALWAYS leaves no file behind.
TEST_F(CreateFile, NulIsTheNullDeviceInAnyFolder)
{
    Handle nul(Open(At(L"NUL.txt"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS));
    ASSERT_TRUE(nul.Valid());
    EXPECT_TRUE(WriteText(nul, "nothing"));
    EXPECT_EQ(ReadAll(nul), "");
    EXPECT_EQ(GetFileType(nul), FILE_TYPE_CHAR);
    EXPECT_TRUE(FlushFileBuffers(nul));
    EXPECT_FALSE(std::filesystem::exists(Host(At(L"NUL.txt"))));
}

// Two checks are told apart by their codes: a file handle without the needed right gives
// ERROR_ACCESS_DENIED, while a handle of another kind or one already closed gives
// ERROR_INVALID_HANDLE. Flushing needs write access too.
TEST_F(CreateFile, HandlesCheckAccessAndKind)
{
    Handle file(Open(At(L"a"), GENERIC_READ, 0, CREATE_NEW));
    ASSERT_TRUE(file.Valid());
    EXPECT_FALSE(WriteText(file, "x"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(FlushFileBuffers(file));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);

    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_FALSE(WriteText(event, "x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileSize(event, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE const closed = Open(At(L"b"), GENERIC_READ, 0, CREATE_NEW);
    ASSERT_TRUE(CloseHandle(closed));
    char byte;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(closed, &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(CreateFile, TimesComeFromTheHostAndCanBeSet)
{
    FILETIME before{};
    GetSystemTimeAsFileTime(&before);
    Handle file(Open(At(L"time"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(file.Valid());
    // Joins the two 32-bit halves into one count of 100-nanosecond units, so that times can be
    // compared and subtracted as plain integers.
    auto const ticks = [](FILETIME const& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    FILETIME after{};
    GetSystemTimeAsFileTime(&after);
    FILETIME created{};
    FILETIME accessed{};
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(file, &created, &accessed, &written));
    constexpr std::uint64_t kSecond = 10'000'000;
    // Made between the two readings of the clock; the file system's clock
    // ticks coarsely and may stand a little behind.
    EXPECT_LE(ticks(before) - kSecond, ticks(created));
    EXPECT_LE(ticks(created), ticks(after));

    // The fields are year, month, day of week, day, then the time, so this is 1 January at 12:00.
    // The third field is 0 though that day was a Monday; the conversion ignores it.
    SYSTEMTIME const y2k{2001, 1, 0, 1, 12, 0, 0, 0};
    FILETIME old{};
    ASSERT_TRUE(SystemTimeToFileTime(&y2k, &old));
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &old));
    FILETIME again{};
    FILETIME createdAgain{};
    ASSERT_TRUE(GetFileTime(file, &createdAgain, nullptr, &again));
    EXPECT_EQ(ticks(again), ticks(old));
    struct stat st{};
    ASSERT_EQ(::stat(Host(At(L"time")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 978350400) << "2001-01-01 12:00 UTC";
    // The creation time is the birth time where the file system keeps one.
    struct statx sx{};
    // Asks the host whether this file system records a birth time. If it does, setting the write
    // time must not move the creation time; if not, the reported creation time follows the write
    // time.
    ASSERT_EQ(::statx(AT_FDCWD, Host(At(L"time")).c_str(), 0, STATX_BTIME, &sx), 0);
    if (sx.stx_mask & STATX_BTIME)
        EXPECT_EQ(ticks(createdAgain), ticks(created));
    else
        EXPECT_EQ(ticks(createdAgain), ticks(old));
}

TEST_F(CreateFile, WhatWriteFileWritesOtherToolsRead)
{
    Handle file(Open(At(L"shared.txt"), GENERIC_WRITE, SR, CREATE_ALWAYS));
    ASSERT_TRUE(WriteText(file, "first line\r\nsecond line\r\n"));
    ASSERT_TRUE(FlushFileBuffers(file));
    std::ifstream in(Host(At(L"shared.txt")), std::ios::binary);
    std::string line;
    // std::getline removes the newline alone, so the carriage return left at the end shows that
    // the text was written without conversion.
    std::getline(in, line);
    EXPECT_EQ(line, "first line\r");
    std::string const command = "cat '" + Host(At(L"shared.txt")) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string read;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        read.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(read, "first line\r\nsecond line\r\n");
}

// A device of another stand-in: it keeps what is written and reads it back.
class EchoDevice final : public platform::IoObject {
public:
    DWORD Read(void* buffer, DWORD size, DWORD& done, OVERLAPPED const*) override
    {
        // Hands out at most what is stored and removes it, so a second read goes on where the
        // first stopped. With nothing stored it succeeds with 0 bytes.
        done = static_cast<DWORD>(std::min<std::size_t>(size, m_data.size()));
        std::copy_n(m_data.begin(), done, static_cast<char*>(buffer));
        m_data.erase(0, done);
        return ERROR_SUCCESS;
    }
    DWORD Write(void const* data, DWORD size, DWORD& done, OVERLAPPED const*) override
    {
        m_data.append(static_cast<char const*>(data), size);
        done = size;
        return ERROR_SUCCESS;
    }
    DWORD FileType() const override { return FILE_TYPE_PIPE; }

private:
    std::string m_data;
};

// The unnamed arguments are ignored: each open gets a new device, so data written through one open
// is not seen through another. The requested access goes with the handle.
HANDLE OpenEcho(wchar_t const*, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD)
{
    return platform::kernel::InsertHandle(std::make_shared<EchoDevice>(), access, false);
}

TEST_F(CreateFile, DeviceNamesGoToTheirStandIn)
{
    // Registered in lower case and opened as ECHO, so the prefix is matched without regard to
    // case. The prefix used at the end has no opener, and that open gives ERROR_FILE_NOT_FOUND.
    platform::RegisterDeviceNamespace(L"\\\\.\\echo\\", &OpenEcho);
    Handle echo(Open(L"\\\\.\\ECHO\\one", FILE_READ_DATA | FILE_WRITE_DATA, 0, OPEN_EXISTING));
    ASSERT_TRUE(echo.Valid());
    EXPECT_EQ(GetFileType(echo), FILE_TYPE_PIPE);
    EXPECT_TRUE(WriteText(echo, "ping"));
    char buffer[8];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(echo, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "ping");
    EXPECT_EQ(SetFilePointer(echo, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "positions belong to files";
    EXPECT_EQ(Open(L"\\\\.\\other\\x", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The child's result reaches the parent as its exit status.
int WaitChild(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit status; 100 stands for that and differs from the 0
    // and 1 the children here return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(CreateFile, ShareModesHoldAcrossProcesses)
{
    WriteHostFile(At(L"cross"), "held");
    // Two pipes keep the processes in step: the child writes to ready once it has tried its open,
    // then blocks on release until the parent has finished its checks.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Forking comes before the open, so the child's handle is an open of its own. An open file
    // description inherited across fork would belong to both processes, and its locks would not
    // conflict with the parent's use of it.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE const held = Open(At(L"cross"), GENERIC_READ, 0, OPEN_EXISTING);
        char signal = held != INVALID_HANDLE_VALUE ? 'y' : 'n';
        [[maybe_unused]] ssize_t r = ::write(ready[1], &signal, 1);
        r = ::read(release[0], &signal, 1);
        ::_exit(0);
    }
    char signal = 0;
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    EXPECT_EQ(signal, 'y');
    EXPECT_EQ(Open(At(L"cross"), GENERIC_READ, SR | SW | SD, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileW(At(L"cross").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    ASSERT_EQ(::write(release[1], "go", 1), 1);
    // Waiting first makes sure the child's handle is gone; otherwise the open below could still
    // meet its claim.
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_TRUE(Handle(Open(At(L"cross"), GENERIC_READ, 0, OPEN_EXISTING)).Valid());
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

TEST_F(CreateFile, TwoProcessesAppendWholeLines)
{
    constexpr int kLines = 200;
    // Runs in both processes and reports failure by its result, because a failed expectation in
    // the child would not reach the parent.
    auto const appendLines = [&](char const* who) {
        for (int i = 0; i < kLines; ++i) {
            // As the trace writer does: open, one write, close, for each line.
            HANDLE const log = Open(At(L"both.log"), SYNCHRONIZE | FILE_APPEND_DATA, SR | SW, OPEN_ALWAYS);
            if (log == INVALID_HANDLE_VALUE)
                return false;
            std::string const line = std::string(who) + " line " + std::to_string(i) + " of the test\r\n";
            bool const ok = WriteText(log, line);
            CloseHandle(log);
            if (!ok)
                return false;
        }
        return true;
    };
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(appendLines("child") ? 0 : 1);
    EXPECT_TRUE(appendLines("parent"));
    EXPECT_EQ(WaitChild(child), 0);

    std::istringstream lines(ReadHostFile(At(L"both.log")));
    int parent = 0;
    int fromChild = 0;
    std::string line;
    while (std::getline(lines, line)) {
        // A whole line ends with the 12 characters of its closing words, leading blank included,
        // and the carriage return, hence the 13. If writes were mixed or overwritten, the words
        // would be missing or found earlier, or the two counts at the end would not both be 200.
        bool const whole = line.size() > 1 && line.back() == '\r' && line.find("line") != std::string::npos &&
                           line.find(" of the test") == line.size() - 13;
        EXPECT_TRUE(whole) << line;
        (line.rfind("parent", 0) == 0 ? parent : fromChild)++;
    }
    EXPECT_EQ(parent, kLines);
    EXPECT_EQ(fromChild, kLines);
}

} // namespace

namespace {

// A self-relative descriptor by hand: owner, then a DACL of the given ACEs
// (type, flags, SID bytes), each granting FILE_ALL_ACCESS.
struct AceSpec {
    unsigned char type;
    unsigned char flags;
    std::vector<unsigned char> sid;
};
std::vector<unsigned char> const kSystem{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
std::vector<unsigned char> const kEveryone{1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
std::vector<unsigned char> const kCreatorOwner{1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};

// Offsets are counted from the first byte of the result. With a 12-byte owner the header takes
// bytes 0 to 19, the owner 20 to 31, and the DACL starts at 32. One entry with a 12-byte SID takes
// 20 bytes, so the list's size is 8 + 20 = 28 and the whole is 60 bytes. With daclPresent false
// the list is still appended, but its flag is clear and its offset is 0.
std::vector<unsigned char> Descriptor(std::vector<unsigned char> const& owner, std::vector<AceSpec> const& aces,
                                      bool daclPresent = true)
{
    auto put16 = [](std::vector<unsigned char>& b, std::size_t at, unsigned v) {
        b[at] = static_cast<unsigned char>(v);
        b[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    auto put32 = [&](std::vector<unsigned char>& b, std::size_t at, unsigned v) {
        put16(b, at, v & 0xFFFF);
        put16(b, at + 2, v >> 16);
    };
    std::vector<unsigned char> b(20, 0);
    b[0] = 1;
    put16(b, 2, 0x8000 | (daclPresent ? 0x0004 : 0));
    put32(b, 4, 20);
    b.insert(b.end(), owner.begin(), owner.end());
    std::size_t const dacl = b.size();
    put32(b, 16, daclPresent ? static_cast<unsigned>(dacl) : 0);
    b.resize(dacl + 8, 0);
    b[dacl] = 2;
    for (AceSpec const& ace : aces) {
        // Kept as an index and not a pointer, since growing the vector may move its storage.
        std::size_t const at = b.size();
        b.resize(at + 8, 0);
        b[at] = ace.type;
        b[at + 1] = ace.flags;
        put16(b, at + 2, static_cast<unsigned>(8 + ace.sid.size()));
        put32(b, at + 4, FILE_ALL_ACCESS);
        b.insert(b.end(), ace.sid.begin(), ace.sid.end());
    }
    // The size goes in last because it is known only when the entries are in place; it includes
    // the list's own 8-byte header.
    put16(b, dacl + 2, static_cast<unsigned>(b.size() - dacl));
    put16(b, dacl + 4, static_cast<unsigned>(aces.size()));
    return b;
}

} // namespace

// The owner-only mode is expected when the entries that apply grant access to the owner alone,
// named directly or as CREATOR OWNER. An inherit-only entry does not count, as it does not apply
// to the file itself. Forms that are not mapped, such as a deny entry or an empty list, still let
// the open succeed and leave the file readable by others.
TEST_F(CreateFile, ADescriptorGrantingOnlyTheOwnerMakesAnOwnerOnlyFile)
{
    struct Case {
        char const* what;
        std::vector<unsigned char> descriptor; // empty: no descriptor at all
        bool ownerOnly;
    } const cases[] = {
        {"no descriptor", {}, false},
        {"the owner alone", Descriptor(kSystem, {{0, 0, kSystem}}), true},
        {"CREATOR OWNER alone", Descriptor(kSystem, {{0, 0, kCreatorOwner}}), true},
        {"the owner and an inherit-only entry for others", Descriptor(kSystem, {{0, 0, kSystem}, {0, 0x0B, kEveryone}}),
         true},
        {"the owner and everyone", Descriptor(kSystem, {{0, 0, kSystem}, {0, 0, kEveryone}}), false},
        {"a deny entry is not mapped", Descriptor(kSystem, {{1, 0, kEveryone}, {0, 0, kSystem}}), false},
        {"an empty DACL is not mapped", Descriptor(kSystem, {}), false},
        {"a NULL DACL lets everyone in", Descriptor(kSystem, {{0, 0, kSystem}}, false), false},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy is needed because cases is const, while the descriptor pointer in
        // SECURITY_ATTRIBUTES is not a pointer to const.
        std::vector<unsigned char> descriptor = c.descriptor;
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.empty() ? nullptr : descriptor.data(),
                                       FALSE};
        std::wstring const path = At(L"mode" + std::to_wstring(n++));
        Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(file.Valid()) << GetLastError();
        struct stat st{};
        ASSERT_EQ(0, ::stat(Host(path).c_str(), &st));
        // The owner-only mode must match exactly. Otherwise one read bit for group or others is
        // enough: 0640 masked with 0044 gives 0040 and passes.
        if (c.ownerOnly)
            EXPECT_EQ(0600u, st.st_mode & 0777u);
        else
            EXPECT_NE(0u, st.st_mode & 0044u) << "others may read";
    }
}
