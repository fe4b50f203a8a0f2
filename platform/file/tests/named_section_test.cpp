#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "file_test_support.h"
#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/named_objects.h"
#include "platform/sync.h"

using namespace file_test;

namespace {

using NamedSection = FileTest;

long long ShmSize(std::string const& name)
{
    struct stat st{};
    return ::stat(("/dev/shm" + name).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST_F(NamedSection, HasExactlyItsSizeAndIsSharedByNameUntilTheLastHandle)
{
    wchar_t const* const name = L"Global\\VelixSectionTest";
    std::string const memory = platform::kernel::NamedSectionShmName(name);
    ASSERT_FALSE(memory.empty());
    {
        Handle created(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 202, name));
        ASSERT_NE(created.get(), nullptr) << GetLastError();
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(ShmSize(memory), 202) << "the memory is exactly the size asked for, not a page";

        auto* written = static_cast<char*>(MapViewOfFile(created, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(written, nullptr) << GetLastError();
        std::memcpy(written, "abc", 3);
        EXPECT_EQ(MapViewOfFile(created, FILE_MAP_READ, 0, 0, 203), nullptr) << "no view past the section";
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

        Handle opened(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"VelixSectionTest"));
        ASSERT_NE(opened.get(), nullptr) << "Global\\ and a plain name are one namespace: " << GetLastError();
        auto* read = static_cast<char const*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read, 3), "abc");
        MEMORY_BASIC_INFORMATION info{};
        ASSERT_EQ(VirtualQuery(read + 10, &info, sizeof info), sizeof info);
        EXPECT_EQ(info.BaseAddress, read);
        EXPECT_EQ(info.RegionSize, 4096u) << "a view's region is whole pages";
        int notAView = 0;
        EXPECT_EQ(VirtualQuery(&notAView, &info, sizeof info), 0u);

        Handle again(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name));
        ASSERT_NE(again.get(), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 4096), nullptr) << "it keeps its own size";

        EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, name), nullptr) << "a section holds the name";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_TRUE(UnmapViewOfFile(written));
        EXPECT_TRUE(UnmapViewOfFile(read));
    }
    EXPECT_EQ(ShmSize(memory), -1) << "the memory goes with the last handle";
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedSection, RefusesWhatWindowsRefuses)
{
    struct Case {
        wchar_t const* name;
        DWORD size;
        DWORD error;
    } const cases[] = {
        {L"Global\\VelixEmptySection", 0, ERROR_INVALID_PARAMETER},
        {L"Global\\Velix\\Sub", 16, ERROR_PATH_NOT_FOUND},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size);
        EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.size, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    Handle event(CreateEventW(nullptr, FALSE, FALSE, L"Global\\VelixEventName"));
    ASSERT_NE(event.get(), nullptr);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\VelixEventName"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
