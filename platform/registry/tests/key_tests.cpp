/*
 * Exercises keys through the public calls: making, opening, enumerating, measuring, deleting and
 * copying them, and the state of handles whose key or store has gone. Most tests build a small
 * tree below SOFTWARE\Velix, act on it and compare both the status and what is left. Access is
 * tested by opening the same key again with fewer rights, since the rights belong to the handle
 * and not to the key. Three failures are kept apart throughout: a name that is not there, a key
 * deleted under an open handle, and a handle that is no longer valid.
 */
#include <string>
#include <vector>

#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/systime.h"
#include "registry_fixture.h"

using namespace registry_tests;

namespace {

std::vector<std::wstring> SubKeys(HKEY key)
{
    std::vector<std::wstring> names;
    // Has no upper bound: the first call that does not succeed ends it, and any status but
    // ERROR_NO_MORE_ITEMS is reported as a failure.
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Set again in each round, because the call replaces it with the length of the name found.
        // 256 holds the longest name, 255 units, and its terminator.
        DWORD length = 256;
        LSTATUS const status = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) {
            EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
            return names;
        }
        names.emplace_back(name, length);
    }
}

TEST_F(Registry, CreateReportsWhetherTheKeyIsNewAndNamesIgnoreCase)
{
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software", 0, KEY_ALL_ACCESS, &software), ERROR_SUCCESS);
    Keep(software);
    DWORD disposition = 0;
    HKEY key = nullptr;
    // One call makes both missing parts. The single separator at the end is allowed, while a
    // leading or doubled one is refused further down.
    ASSERT_EQ(RegCreateKeyExW(software, L"Velix\\MixedCase\\", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr,
                              &key, &disposition),
              ERROR_SUCCESS);
    Keep(key);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(RegCreateKeyExW(software, L"VELIX\\mixedcase", 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    Keep(key);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    HKEY velix = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\velix", 0, KEY_READ, &velix), ERROR_SUCCESS);
    Keep(velix);
    EXPECT_EQ(SubKeys(velix), std::vector<std::wstring>{L"MixedCase"}) << "the first spelling stays";

    HKEY missing = nullptr;
    EXPECT_EQ(RegOpenKeyExW(software, L"Velix\\Nothing", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
    // A failed open leaves the caller's variable as it was.
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(RegOpenKeyExW(software, L"\\Velix", 0, KEY_READ, &missing), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExW(software, L"Velix\\\\MixedCase", 0, KEY_READ, &missing), ERROR_BAD_PATHNAME);
    std::wstring const tooLong(256, L'k');
    EXPECT_EQ(RegCreateKeyExW(software, tooLong.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &missing, nullptr),
              ERROR_INVALID_PARAMETER);
    // Dropping one character gives 255, the longest name accepted; 256 is refused above.
    EXPECT_EQ(RegCreateKeyExW(software, tooLong.substr(1).c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    Keep(key);
}

TEST_F(Registry, PredefinedRootsAndHandles)
{
    // HKLM and HKU hold only hives; the user's tree takes keys of its own.
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Direct", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Velix", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    Keep(key);

    // HKEY_CLASSES_ROOT is the machine's SOFTWARE\Classes.
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, L".velix", &key), ERROR_SUCCESS);
    Keep(key);
    HKEY same = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\.VELIX", 0, KEY_READ, &same), ERROR_SUCCESS);
    Keep(same);

    // An empty sub-key gives back a predefined key itself, a new handle otherwise.
    HKEY opened = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &opened), ERROR_SUCCESS);
    EXPECT_EQ(opened, HKEY_LOCAL_MACHINE);
    ASSERT_EQ(RegOpenKeyExW(same, L"", 0, KEY_READ, &opened), ERROR_SUCCESS);
    // A second handle to the same key, which can be closed without closing the first.
    EXPECT_NE(opened, same);
    EXPECT_EQ(RegCloseKey(opened), ERROR_SUCCESS);

    // Closing a predefined key succeeds, unlike closing null or a handle closed before.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(opened), ERROR_INVALID_HANDLE) << "closed already";
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    // Here opened still holds the handle closed above, so the query fails on the handle before it
    // looks for a value.
    EXPECT_EQ(RegQueryValueExW(opened, L"x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_PERFORMANCE_DATA, L"x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"x", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, EnumeratesSubKeysInNameOrder)
{
    HKEY const key = Make(L"Velix\\Enum");
    // Made out of order and in mixed case: a plain comparison of characters would put GAMMA before
    // beta, so the expected order shows that case is ignored.
    for (wchar_t const* name : {L"beta", L"Alpha", L"GAMMA", L"delta"}) {
        Make(name, KEY_READ, key);
    }
    EXPECT_EQ(SubKeys(key), (std::vector<std::wstring>{L"Alpha", L"beta", L"delta", L"GAMMA"}));

    wchar_t name[8];
    DWORD length = 5; // "Alpha" and its terminator need 6
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // The same limit through the shorter call: 5 is too small for "Alpha", 6 is just enough.
    EXPECT_EQ(RegEnumKeyW(key, 0, name, 5), ERROR_MORE_DATA);
    ASSERT_EQ(RegEnumKeyW(key, 0, name, 6), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), L"Alpha");
    // Four sub-keys have the indexes 0 to 3, so 4 is the first past the end.
    EXPECT_EQ(RegEnumKeyW(key, 4, name, 8), ERROR_NO_MORE_ITEMS);

    HKEY noEnum = nullptr;
    // With no sub-key named this opens the same key again, with the right to query but not to
    // enumerate.
    ASSERT_EQ(RegOpenKeyExW(key, nullptr, 0, KEY_QUERY_VALUE, &noEnum), ERROR_SUCCESS);
    Keep(noEnum);
    EXPECT_EQ(RegEnumKeyW(noEnum, 0, name, 8), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, QueryInfoCountsAndMaximumLengths)
{
    HKEY key = nullptr;
    HKEY software = Make(L"Velix");
    ASSERT_EQ(RegCreateKeyExW(software, L"Info", 0, L"VelixClass", 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    Keep(key);
    Make(L"abc", KEY_READ, key);
    Make(L"with\U0001F600", KEY_READ, key); // 5 characters, 6 UTF-16 units
    Set(key, L"ValueName", REG_BINARY, Bytes(10, 1));
    // 16 characters and a terminator make 17 units, or 34 bytes, the longest data of the key.
    Set(key, L"V", REG_SZ, Text(L"much longer data"));

    DWORD subKeys = 0, maxSubKey = 0, maxClass = 0, values = 0, maxValueName = 0, maxValue = 0, security = 7;
    wchar_t cls[16];
    DWORD clsLength = 16;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyW(key, cls, &clsLength, nullptr, &subKeys, &maxSubKey, &maxClass, &values, &maxValueName,
                               &maxValue, &security, &written),
              ERROR_SUCCESS);
    // The length given back is 10, without the terminator.
    EXPECT_EQ(std::wstring(cls, clsLength), L"VelixClass");
    EXPECT_EQ(subKeys, 2u);
    // Lengths are in UTF-16 units, so the name of 5 characters outside "abc" counts as 6.
    EXPECT_EQ(maxSubKey, 6u);
    // Concerns the classes of sub-keys, which have none here; the key's own VelixClass does not
    // count.
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxValueName, 9u);
    EXPECT_EQ(maxValue, 34u);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    EXPECT_NE(written.dwHighDateTime, 0u);
    // Only the high halves are compared. One step of them is 2^32 units of 100 ns, about 7
    // minutes, so this bounds the time roughly.
    EXPECT_LE(written.dwHighDateTime, now.dwHighDateTime);

    // Too small for the 10 characters of the class, so the call must refuse instead of cutting the
    // text.
    clsLength = 4;
    EXPECT_EQ(RegQueryInfoKeyW(key, cls, &clsLength, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_MORE_DATA);

    HKEY empty = Make(L"Empty", KEY_READ, key);
    ASSERT_EQ(RegQueryInfoKeyW(empty, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values,
                               &maxValueName, &maxValue, nullptr, nullptr),
              ERROR_SUCCESS);
    // One sum covers all five: it is 0 when each of them is, which also shows that the calls
    // overwrite the numbers left from above.
    EXPECT_EQ(subKeys + maxSubKey + values + maxValueName + maxValue, 0u);
}

TEST_F(Registry, DeleteRules)
{
    HKEY const key = Make(L"Velix\\Delete");
    Make(L"Parent\\Child", KEY_READ, key);
    // Make is called for a key that exists already, and here serves to get a handle that may set
    // values.
    Set(Make(L"Parent", KEY_ALL_ACCESS, key), L"v", REG_BINARY, {1});

    EXPECT_EQ(RegDeleteKeyW(key, L"Parent"), ERROR_ACCESS_DENIED) << "it has a sub-key";
    EXPECT_EQ(RegDeleteKeyW(key, L"Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(key, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteKeyExW(key, L"parent\\CHILD", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
    // Parent still holds the value v: only sub-keys prevent a plain delete, values go with the
    // key.
    EXPECT_EQ(RegDeleteKeyW(key, L"Parent"), ERROR_SUCCESS);

    // The machine's hives and the roots stay.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM"), ERROR_ACCESS_DENIED);

    // A tree goes at once; without a sub-key only what the key holds goes.
    Make(L"Tree\\A\\B\\C", KEY_READ, key);
    HKEY const tree = Make(L"Tree", KEY_ALL_ACCESS, key);
    Set(tree, L"v", REG_BINARY, {1});
    // Null stands for the handle's own key, which is emptied but stays. The query below therefore
    // gives ERROR_FILE_NOT_FOUND and not ERROR_KEY_DELETED.
    ASSERT_EQ(RegDeleteTreeW(tree, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(tree).empty());
    EXPECT_EQ(RegQueryValueExW(tree, L"v", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    // Filled again, so that SHDeleteKeyW also has a tree to remove and not just an empty key.
    Make(L"Tree\\A\\B", KEY_READ, key);
    ASSERT_EQ(SHDeleteKeyW(key, L"tree"), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(key).empty());
    EXPECT_EQ(RegDeleteTreeW(key, L"tree"), ERROR_FILE_NOT_FOUND);

    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key, nullptr, 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    Keep(readOnly);
    // Emptying a key is refused through a handle with read rights only, even though the key has
    // nothing left to delete.
    EXPECT_EQ(RegDeleteTreeW(readOnly, nullptr), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, KeysDeletedWhileOpen)
{
    HKEY const key = Make(L"Velix\\Doomed\\Inner");
    HKEY const parent = Make(L"Velix");
    // An open handle further down does not prevent the delete. It stays a known handle, so later
    // calls on it give ERROR_KEY_DELETED and not ERROR_INVALID_HANDLE.
    ASSERT_EQ(RegDeleteTreeW(parent, L"Doomed"), ERROR_SUCCESS);
    Bytes const data{1};
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(key, L"x", 0, REG_BINARY, data.data(), 1), ERROR_KEY_DELETED);
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key, L"c", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), ERROR_KEY_DELETED);
    wchar_t name[8];
    EXPECT_EQ(RegEnumKeyW(key, 0, name, 8), ERROR_KEY_DELETED);

    // A key made again under the same name is another key.
    Make(L"Velix\\Doomed\\Inner");
    // A handle is tied to the id of its key, not to its path, so it does not come back to life
    // with the name.
    EXPECT_EQ(RegQueryValueExW(key, L"x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
}

TEST_F(Registry, CopiesKeysIntoOthers)
{
    HKEY const source = Make(L"Velix\\Source");
    Set(source, L"Top", REG_SZ, Text(L"t"));
    Set(Make(L"Sub\\Deep", KEY_ALL_ACCESS, source), L"Leaf", REG_DWORD, {7, 0, 0, 0});
    HKEY const target = Make(L"Velix\\Target");
    // Differs from the source's Top only in case, so the copy has to replace this value and not
    // add a second one. Other has no counterpart and must survive.
    Set(target, L"top", REG_SZ, Text(L"old"));
    Set(target, L"Other", REG_SZ, Text(L"kept"));

    // What Source holds goes straight into target: Deep is found as Sub\Deep there, with no Source
    // level between.
    ASSERT_EQ(SHCopyKeyW(Make(L"Velix"), L"Source", target, 0), ERROR_SUCCESS);
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Get(target, L"TOP", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, Text(L"t"));
    ASSERT_EQ(Get(target, L"Other", type, data), ERROR_SUCCESS);
    HKEY deep = nullptr;
    ASSERT_EQ(RegOpenKeyExW(target, L"Sub\\Deep", 0, KEY_READ, &deep), ERROR_SUCCESS);
    Keep(deep);
    ASSERT_EQ(Get(deep, L"Leaf", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(SHCopyKeyW(source, L"Missing", target, 0), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, TheStoreOutlivesTheProcessState)
{
    HKEY const key = Make(L"Velix\\Kept");
    Set(key, L"v", REG_BINARY, {1, 2, 3});

    // Reading the root again opens the store afresh: handles of before are gone.
    platform::ReloadMachineRoot();
    DWORD size = 0;
    // ERROR_INVALID_HANDLE and not ERROR_KEY_DELETED: the key is still stored, only the handle is
    // unknown now.
    EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    HKEY again = nullptr;
    // Opened by its full path from a predefined root, since no handle from before the reload can
    // be used.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Kept", 0, KEY_READ, &again), ERROR_SUCCESS);
    Keep(again);
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Get(again, L"v", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{1, 2, 3}));
}

} // namespace
