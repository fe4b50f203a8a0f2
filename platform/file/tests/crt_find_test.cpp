/*
 * Checks walking a folder by mask and the separate mask test. _wfindfirst64i32 gives a handle and
 * already fills in the first entry, _wfindnext64i32 refills the same record until it fails with
 * ENOENT, and _findclose ends the walk.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "platform/crt_find.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/handles.h"
#include "platform/scoped_machine_root.h"

namespace {

// Leaves an empty file behind. The assertion returns from this helper only, so the calling test
// runs on after a failure here.
void Touch(std::wstring const& path)
{
    HANDLE const h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST(CrtFind, WalksAFolderWithAttributesAndTimes)
{
    platform::ScopedMachineRoot root;
    ASSERT_TRUE(CreateDirectoryW(L"C:\\sweep", nullptr));
    __time64_t const before = _time64(nullptr);
    Touch(L"C:\\sweep\\a.vtlog");
    Touch(L"C:\\sweep\\B.TMP");
    ASSERT_TRUE(CreateDirectoryW(L"C:\\sweep\\x.tmp", nullptr));
    __time64_t const after = _time64(nullptr);
    _wfinddata64i32_t data{};
    // The first entry is in data already, so the loop handles it before asking for the next.
    std::intptr_t const h = _wfindfirst64i32(L"C:\\sweep\\*.*", &data);
    ASSERT_NE(h, -1);
    std::set<std::wstring> files, folders;
    do {
        (data.attrib & _A_SUBDIR ? folders : files).insert(data.name);
        if (!(data.attrib & _A_SUBDIR)) {
            // Made between the two readings; the file system's clock ticks
            // coarsely and may stand a second behind.
            EXPECT_GE(data.time_create, before - 1);
            EXPECT_LE(data.time_create, after);
        }
    } while (_wfindnext64i32(h, &data) == 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_findclose(h), 0);
    EXPECT_EQ(files, (std::set<std::wstring>{L"a.vtlog", L"B.TMP"}));
    // The mask takes in the dot entries too, and they come back marked as folders.
    EXPECT_EQ(folders, (std::set<std::wstring>{L".", L"..", L"x.tmp"}));
    EXPECT_EQ(_wfindfirst64i32(L"C:\\missing\\*.*", &data), -1);
}

TEST(CrtFind, MaskTestIgnoresCase)
{
    EXPECT_TRUE(PathMatchSpecW(L"B.TMP", L"*.tmp"));
    EXPECT_TRUE(PathMatchSpecW(L"a.vtzlib", L"*.vtzlib"));
    EXPECT_FALSE(PathMatchSpecW(L"c.txt", L"*.tmp"));
    EXPECT_FALSE(PathMatchSpecW(nullptr, L"*"));
}

} // namespace
