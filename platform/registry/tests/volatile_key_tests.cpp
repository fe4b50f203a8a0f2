#include <string>

#include "platform/registry.h"
#include "platform/registry_store.h"
#include "registry_fixture.h"

using namespace registry_tests;

namespace {

bool Exists(wchar_t const* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

TEST_F(Registry, VolatileKeysGoWhenTheMachineRestartsAndTheRestStays)
{
    HKEY key = nullptr;
    DWORD const one = 1;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Task", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"type", 0, REG_DWORD, reinterpret_cast<BYTE const*>(&one), sizeof one),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The volatile key, a key below it, and one made volatile with its parent in one call.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Task\\Pending", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Task\\Pending\\Below", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Run\\Once", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Opening an existing key volatile does not make it so.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Task", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    EXPECT_TRUE(Exists(L"SOFTWARE\\Velix\\Task\\Pending\\Below"));
    EXPECT_EQ(platform::DropVolatileKeys(), 2u) << "Pending and Run";
    EXPECT_FALSE(Exists(L"SOFTWARE\\Velix\\Task\\Pending"));
    EXPECT_FALSE(Exists(L"SOFTWARE\\Velix\\Task\\Pending\\Below"));
    EXPECT_FALSE(Exists(L"SOFTWARE\\Velix\\Run"));
    ASSERT_TRUE(Exists(L"SOFTWARE\\Velix\\Task"));
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Task", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"type", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(value, 1u) << "a key made non-volatile keeps its values";
    EXPECT_EQ(platform::DropVolatileKeys(), 0u);
}

} // namespace
