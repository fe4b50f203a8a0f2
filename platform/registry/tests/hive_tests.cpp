/*
 * Loads hive files under HKEY_USERS and HKEY_LOCAL_MACHINE, changes them, unloads them and loads
 * them again, to show what reaches the file and what is refused. The fixture grants the privilege
 * and makes the folder that the tests put their files in. Files are named by Windows path in
 * registry calls and by host path where a test looks at, copies or alters them directly. A hive
 * can be unloaded only after the keys opened in it are closed, which fixes the order of most
 * steps.
 */
#include <filesystem>
#include <fstream>

#include <sqlite3.h>

#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/registry_privilege.h"
#include "registry_fixture.h"

using namespace registry_tests;
namespace fs = std::filesystem;

namespace {

class Hive : public Registry {
protected:
    void SetUp() override
    {
        // Set for each test, because NeedsThePrivilege turns it off.
        platform::SetRegistryPrivilegeHeld(true);
        // Loading makes a missing file but not a missing folder, which gives ERROR_PATH_NOT_FOUND.
        fs::create_directories(platform::HostPathFromWindows(L"C:\\Hives"));
    }
};

TEST_F(Hive, NeedsThePrivilege)
{
    platform::SetRegistryPrivilegeHeld(false);
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"Offline", L"C:\\Hives\\user.dat"), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"Offline"), ERROR_PRIVILEGE_NOT_HELD);
    // Loading normally makes a missing file, so its absence shows that the privilege is checked
    // first.
    EXPECT_FALSE(fs::exists(platform::HostPathFromWindows(L"C:\\Hives\\user.dat")));
}

TEST_F(Hive, LoadsChangesAndWritesBack)
{
    std::string const file = platform::HostPathFromWindows(L"C:\\Hives\\user.dat");
    // Only the drive letter is free of case: host folders keep theirs.
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, L"Offline", L"c:\\Hives\\user.dat"), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(file)) << "a new hive is made";
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, L"offline\\Software\\Velix", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        // Text without its terminator, and below a type number of no meaning with no data: both
        // have to come back unchanged, as neither type nor content is checked.
        Set(key, L"Raw", REG_SZ, Text(L"no terminator", false));
        Set(key, L"Odd", 1234, {});
        EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, L"Offline"), ERROR_ACCESS_DENIED) << "a key of it is still open";
        ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, L"OFFLINE"), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, L"Offline", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, L"Offline"), ERROR_FILE_NOT_FOUND);

    // Loaded again elsewhere, under another name: all is there.
    ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"{5E1F}", L"C:\\Hives\\user.dat"), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"{5e1f}\\SOFTWARE\\velix", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Get(key, L"raw", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, Text(L"no terminator", false));
    ASSERT_EQ(Get(key, L"Odd", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, 1234u);
    EXPECT_TRUE(data.empty());
    wchar_t name[16];
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"{5E1F}", 0, KEY_READ, &software), ERROR_SUCCESS);
    // Enumerates from the hive's top, whose first sub-key still has the spelling it was made with,
    // although it was opened above as SOFTWARE.
    ASSERT_EQ(RegEnumKeyW(software, 0, name, 16), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), L"Software") << "spelling kept in the file";
    RegCloseKey(software);

    // The same file cannot be loaded twice; a hive top is not deleted as a key.
    EXPECT_EQ(RegLoadKeyW(HKEY_USERS, L"Twice", L"C:\\Hives\\user.dat"), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"{5E1F}"), ERROR_ACCESS_DENIED);

    // Flushing writes the file while the hive stays loaded.
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"{5E1F}\\Flushed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    RegCloseKey(key);
    // The original is still loaded and cannot be loaded a second time, so a copy is used to show
    // that the new key is already in the file.
    fs::copy_file(file, file + ".copy");
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, L"Copy", L"C:\\Hives\\user.dat.copy"), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, L"Copy\\Flushed", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, L"Copy"), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"{5E1F}"), ERROR_SUCCESS);
}

TEST_F(Hive, RefusesWhatIsNotAHive)
{
    // The stream is a temporary, so it is closed, and the text written out, before the load below.
    std::ofstream(platform::HostPathFromWindows(L"C:\\Hives\\junk.dat")) << "not a hive at all";
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"Junk", L"C:\\Hives\\junk.dat"), ERROR_BADDB);
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"Nowhere", L"C:\\NoSuchFolder\\x.dat"), ERROR_PATH_NOT_FOUND);
    // The refusals differ by cause: a root that takes no hives, a name of more than one part, a
    // name already in use, and no file at all.
    EXPECT_EQ(RegLoadKeyW(HKEY_CURRENT_USER, L"X", L"C:\\Hives\\x.dat"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"A\\B", L"C:\\Hives\\x.dat"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"C:\\Hives\\x.dat"), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"X", nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE"), ERROR_ACCESS_DENIED);
    // The refused load must not leave a key behind under its name.
    HKEY junk = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Junk", 0, KEY_READ, &junk), ERROR_FILE_NOT_FOUND);
}

// A key name with a separator or U+0000 could never be named again: a hive
// file holding one is refused whole.
TEST_F(Hive, RefusesKeyNamesNoPathCanName)
{
    std::string const file = platform::HostPathFromWindows(L"C:\\Hives\\names.dat");
    // The length 3 is given because the text would otherwise end at its U+0000 and be just "a".
    for (std::u16string const& name : {std::u16string(u"a\\b"), std::u16string(u"a\0b", 3)}) {
        // The file of the round before was left with a bad name and would itself be refused.
        fs::remove(file);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, L"Names", L"C:\\Hives\\names.dat"), ERROR_SUCCESS);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, L"Names\\Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // Unloaded before SQLite opens the file directly, so the registry no longer has it in use.
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, L"Names"), ERROR_SUCCESS);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* update = nullptr;
        // The hive's top has no parent, so only Child gets the bad name.
        ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE hive_keys SET name = ?1 WHERE parent IS NOT NULL", -1, &update, nullptr),
                  SQLITE_OK);
        // The size is in bytes, two for each UTF-16 unit: 6 for either name. SQLITE_TRANSIENT
        // makes SQLite take its own copy.
        sqlite3_bind_blob(update, 1, name.data(), static_cast<int>(name.size() * 2), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
        sqlite3_finalize(update);
        sqlite3_close(db);
        EXPECT_EQ(RegLoadKeyW(HKEY_USERS, L"Names", L"C:\\Hives\\names.dat"), ERROR_BADDB);
    }
}

} // namespace
