/*
 * Exercises CreateFileMappingW and MapViewOfFile against files written from the host side and
 * against memory with no file behind it. A test opens a file, wraps it in a section, maps views of
 * the section and compares the bytes seen through them, or the error left by a refused call, with
 * what Windows gives. Handle closes files and sections at the end of a scope, but views are plain
 * pointers that a test unmaps itself. GetLastError is read straight after the call it belongs to,
 * before another call can replace it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "file_test_support.h"
#include "platform/errors.h"
#include "platform/file_errors.h"
#include "platform/file_mapping.h"
#include "platform/system_info.h"

using namespace file_test;

namespace {

// Offsets passed to MapViewOfFile must be multiples of this value, 65536, and the file contents
// are laid out in the same unit, so a view's first byte tells which unit it starts in.
constexpr DWORD kGranularity = 64 * 1024;

class Mapping : public FileTest {
protected:
    // A file of three and a half allocation units, each filled with its number.
    void MakeFile(std::wstring const& path)
    {
        // The loop stops before '3', so three whole units are followed by half a unit: 3 * 65536 +
        // 32768 = 229376 bytes. The short last unit lets a test tell the end of the file from a
        // unit boundary.
        std::string content;
        for (char unit = '0'; unit < '3'; ++unit)
            content.append(kGranularity, unit);
        content.append(kGranularity / 2, '3');
        WriteHostFile(path, content);
    }
};

TEST(SystemInfo, ReportsTheWindowsGranularity)
{
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwAllocationGranularity, kGranularity);
    EXPECT_EQ(info.dwPageSize, 4096u);
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
    EXPECT_NE(info.dwActiveProcessorMask, 0u);
}

TEST_F(Mapping, ViewsBeginAtMultiplesOfTheGranularity)
{
    MakeFile(At(L"big"));
    Handle file(Open(At(L"big"), GENERIC_READ, 0, OPEN_EXISTING));
    ASSERT_TRUE(file.Valid());
    Handle section(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
    ASSERT_NE(section.get(), nullptr) << GetLastError();

    // The offset is passed as a high and a low half. Here it is 0 and 65536, so byte 0 of the view
    // is the first '1' of the file.
    auto const* second = static_cast<char const*>(MapViewOfFile(section, FILE_MAP_READ, 0, kGranularity, kGranularity));
    ASSERT_NE(second, nullptr) << GetLastError();
    EXPECT_EQ(second[0], '1');
    EXPECT_EQ(second[kGranularity - 1], '1');
    // With a length of 0 the view runs from 196608 to the end of the section, which is 32768
    // bytes; index 32767 is therefore its last byte of file data.
    auto const* tail = static_cast<char const*>(MapViewOfFile(section, FILE_MAP_READ, 0, 3 * kGranularity, 0));
    ASSERT_NE(tail, nullptr) << "0 bytes maps to the end";
    EXPECT_EQ(tail[kGranularity / 2 - 1], '3');

    // 4096 is a multiple of the page size but not of 65536, so the offset itself is refused.
    EXPECT_EQ(MapViewOfFile(section, FILE_MAP_READ, 0, 4096, 4096), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT) << "a page is not enough";
    // The offset is aligned, but 196608 + 65536 = 262144 lies beyond the section's 229376 bytes.
    EXPECT_EQ(MapViewOfFile(section, FILE_MAP_READ, 0, 3 * kGranularity, kGranularity), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a view past the end of the mapping";
    // 262144 is aligned too, so this gets past the alignment rule and fails on range, even though
    // the length is left open.
    EXPECT_EQ(MapViewOfFile(section, FILE_MAP_READ, 0, 4 * kGranularity, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a read-only mapping has no writable view";

    // A view outlives the handles of its mapping and its file.
    section.Close();
    file.Close();
    EXPECT_EQ(second[10], '1');
    EXPECT_TRUE(UnmapViewOfFile(second));
    EXPECT_TRUE(UnmapViewOfFile(tail));
    // The first unmapping ended the view, so the same address no longer names one.
    EXPECT_FALSE(UnmapViewOfFile(second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_F(Mapping, SizesFollowTheFileAndItsProtection)
{
    WriteHostFile(At(L"empty"), "");
    Handle empty(Open(At(L"empty"), GENERIC_READ, 0, OPEN_EXISTING));
    // A failed CreateFileMappingW returns null, not INVALID_HANDLE_VALUE as CreateFileW does, so
    // the comparison is with nullptr.
    EXPECT_EQ(CreateFileMappingW(empty, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID) << "an empty file cannot be mapped";

    WriteHostFile(At(L"small"), "abc");
    // Sharing both reading and writing matters: this handle is still open when the writer opens
    // the same file below, and a narrower share would make that open fail.
    Handle reader(Open(At(L"small"), GENERIC_READ, SR | SW, OPEN_EXISTING));
    // A read-only section cannot make its file longer, so asking for 100 bytes of a 3-byte file
    // fails.
    EXPECT_EQ(CreateFileMappingW(reader, nullptr, PAGE_READONLY, 0, 100, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateFileMappingW(reader, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "writing needs a handle that writes";
    EXPECT_EQ(CreateFileMappingW(reader, nullptr, PAGE_READONLY, 0, 0, L"Named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    Handle writer(Open(At(L"small"), GENERIC_READ | GENERIC_WRITE, SR | SW, OPEN_EXISTING));
    Handle section(CreateFileMappingW(writer, nullptr, PAGE_READWRITE, 0, 2 * kGranularity, nullptr));
    ASSERT_NE(section.get(), nullptr) << GetLastError();
    EXPECT_EQ(SizeOf(writer), 2u * kGranularity) << "a writable mapping extends its file";
    auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // Bytes 1 and 2 change, 'a' stays, and byte 3 comes from the extension and is zero. The
    // expected string is built with an explicit length of 4 because its last character is that
    // zero.
    std::memcpy(view + 1, "XY", 2);
    EXPECT_EQ(ReadHostFile(At(L"small")).substr(0, 4), std::string("aXY\0", 4));

    // The failed SetEndOfFile leaves the pointer at 10, so the later call cuts there without
    // another seek.
    SetFilePointer(writer, 10, nullptr, FILE_BEGIN);
    EXPECT_FALSE(SetEndOfFile(writer));
    EXPECT_EQ(GetLastError(), ERROR_USER_MAPPED_FILE) << "no cutting below a live mapping";
    ASSERT_TRUE(UnmapViewOfFile(view));
    section.Close();
    EXPECT_TRUE(SetEndOfFile(writer));
    EXPECT_EQ(SizeOf(writer), 10u);
}

TEST_F(Mapping, CopyOnWriteViewsAndAnonymousMappings)
{
    WriteHostFile(At(L"cow"), std::string(100, 'o'));
    Handle file(Open(At(L"cow"), GENERIC_READ, SR, OPEN_EXISTING));
    // PAGE_WRITECOPY needs no write access to the file, which is why a handle opened with
    // GENERIC_READ is enough.
    Handle section(CreateFileMappingW(file, nullptr, PAGE_WRITECOPY, 0, 0, nullptr));
    ASSERT_NE(section.get(), nullptr);
    auto* copy = static_cast<char*>(MapViewOfFile(section, FILE_MAP_COPY, 0, 0, 0));
    ASSERT_NE(copy, nullptr);
    copy[0] = 'X';
    EXPECT_EQ(ReadHostFile(At(L"cow"))[0], 'o') << "a copy-on-write view keeps its changes to itself";
    UnmapViewOfFile(copy);

    // With no file to take a size from, a size of 0 is an error.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    Handle memory(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * kGranularity, nullptr));
    ASSERT_NE(memory.get(), nullptr);
    // This view starts 65536 bytes into the section and the next one starts at 0, so the same byte
    // is one[0] and two[kGranularity].
    auto* one = static_cast<char*>(MapViewOfFile(memory, FILE_MAP_ALL_ACCESS, 0, kGranularity, 0));
    auto* two = static_cast<char*>(MapViewOfFile(memory, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    std::strcpy(one, "shared");
    EXPECT_STREQ(two + kGranularity, "shared") << "two views of one mapping see the same memory";
    UnmapViewOfFile(one);
    UnmapViewOfFile(two);
}

} // namespace
