#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/threads.h"
#include "platform/tlhelp32.h"

TEST(Toolhelp, SnapshotListsTheModulesOfThisProcess)
{
    HANDLE const snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);

    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry - 1;
    EXPECT_FALSE(Module32FirstW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);

    entry.dwSize = sizeof entry;
    std::set<std::wstring> names;
    ASSERT_TRUE(Module32FirstW(snapshot, &entry));
    EXPECT_EQ(entry.hModule, GetModuleHandleW(nullptr));
    EXPECT_EQ(entry.modBaseAddr, reinterpret_cast<BYTE*>(entry.hModule));
    EXPECT_EQ(entry.th32ProcessID, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(std::wstring(entry.szModule), L"platform_dbghelp_tests");
    do {
        names.insert(entry.szModule);
        EXPECT_EQ(entry.szExePath[0], L'/');
    } while (Module32NextW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(names.count(L"libc.so.6"));
    // First starts over.
    ASSERT_TRUE(Module32FirstW(snapshot, &entry));
    EXPECT_EQ(entry.hModule, GetModuleHandleW(nullptr));

    EXPECT_TRUE(CloseHandle(snapshot));
    EXPECT_FALSE(CloseHandle(snapshot));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(Module32NextW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Toolhelp, RefusesWhatItCannotTake)
{
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, static_cast<DWORD>(::getpid()) + 1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE const own = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, static_cast<DWORD>(::getpid()));
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(own));
    // Other kernel objects are no snapshots.
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    EXPECT_FALSE(Module32FirstW(GetCurrentThread(), &entry));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Toolhelp, FoundInKernel32)
{
    HMODULE const kernel32 = GetModuleHandleW(L"kernel32.dll");
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel32, "CreateToolhelp32Snapshot")),
              reinterpret_cast<void*>(&CreateToolhelp32Snapshot));
    EXPECT_NE(GetProcAddress(kernel32, "Module32NextW"), nullptr);
}
