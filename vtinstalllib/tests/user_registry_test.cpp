/*
 * Checks which users CSetUserRegistry finds and where ApplyToUsers runs a change, using real hive
 * files loaded and unloaded through the registry calls. The fixture's helpers build hive files and
 * ProfileList entries, and the recording change leaves a call list in the fixture and a value in
 * each hive it reaches. The tests then compare three things: the calls, the values read back from
 * the files, and the trace log. A hive file can be loaded in one place at a time, so each test has
 * to unload a hive before it reads that file back.
 */
#include "vtinstalllib/user_registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/registry_privilege.h"
#include "platform/utf16.h"
#include "test_support.h"

using namespace vtinst_test;
namespace fs = std::filesystem;

namespace {

// Relative to HKEY_LOCAL_MACHINE; each subkey is one profile, normally named by the user's SID
// text.
constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// One invocation of the change. The defaulted comparison lets whole call lists be checked with a
// single EXPECT_EQ.
struct Call {
    HKEY root;
    std::wstring path;
    bool operator==(Call const&) const = default;
};

// SIDs and the names here are ASCII.
std::string Ascii(std::wstring const& text) { return std::string(text.begin(), text.end()); }

// Takes its argument by value, so the caller's list keeps its order. The tests use it wherever the
// enumeration order is not part of what they check.
std::vector<std::wstring> Sorted(std::vector<std::wstring> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

std::vector<std::wstring> SubKeys(HKEY root)
{
    std::vector<std::wstring> names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExW overwrites the length with that of the name it returned, so the full
        // buffer size has to be set again in each round. 256 characters hold the longest key name,
        // 255, and its terminator.
        DWORD length = 256;
        // Any failure ends the loop, not only the end of the list; the names gathered so far are
        // returned.
        if (RegEnumKeyExW(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    return Sorted(names);
}

// The value the change writes, or -1 when it is not there.
long long Applied(HKEY root, std::wstring const& path)
{
    HKEY key = nullptr;
    // A hive the change never reached has no Software\Velix key, because MakeHive creates only
    // Software. For such a hive the answer -1 comes from here.
    if (RegOpenKeyExW(root, (path + L"\\Software\\Velix").c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return -1;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    LSTATUS const status =
        RegQueryValueExW(key, L"Applied", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD ? value : -1;
}

// Fixture for tests that load hives. RegLoadKeyW and RegUnLoadKeyW need a privilege, so the
// fixture marks it as held for the length of each test.
class UserHives : public WorkFolder {
protected:
    void SetUp() override
    {
        WorkFolder::SetUp();
        // Read before it is changed, so that TearDown can put back the state found here.
        m_privilege = platform::RegistryPrivilegeHeld();
        platform::SetRegistryPrivilegeHeld(true);
    }
    void TearDown() override { platform::SetRegistryPrivilegeHeld(m_privilege); }

    // A real hive file holding one value of its own.
    static void MakeHive(std::wstring const& file)
    {
        // Only the folder is made here; the load below creates the hive file when there is none.
        fs::create_directories(fs::path(Host(file)).parent_path());
        // "Making" is a fixed mount name, so the hive must be unloaded again before the next call.
        // An ASSERT that fails here leaves this helper only; the calling test goes on.
        ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"Making", file.c_str()), ERROR_SUCCESS) << Host(file);
        std::vector<std::uint8_t> owner = platform::ToUtf16LeBytes(file);
        // The converted text has no terminator, so the two zero bytes add the one a REG_SZ value
        // should carry.
        owner.insert(owner.end(), {0, 0});
        // Creates the Software key along with the value. AppliedInFile later opens that key to see
        // that the hive kept its own content.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Making\\Software", L"Owner", REG_SZ, owner.data(),
                                  static_cast<DWORD>(owner.size())),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"Making"), ERROR_SUCCESS);
    }

    // The change's value in a hive file that is not loaded, read from the file.
    static long long AppliedInFile(std::wstring const& file)
    {
        // Needs the file to be loaded nowhere else, otherwise the load fails with a sharing
        // violation. EXPECT is used throughout because ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"Check", file.c_str()), ERROR_SUCCESS) << Host(file);
        long long const value = Applied(HKEY_LOCAL_MACHINE, L"Check");
        HKEY owner = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Check\\Software", 0, KEY_READ, &owner), ERROR_SUCCESS)
            << "the hive's own content stays";
        // Has to come before the unload, which fails while a key inside the hive is open.
        RegCloseKey(owner);
        EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"Check"), ERROR_SUCCESS);
        return value;
    }

    // A ProfileList entry; a null SID text leaves "Sid" out, an empty path
    // leaves "ProfileImagePath" out.
    static void AddProfile(std::wstring const& name, wchar_t const* sid, std::wstring const& path,
                           DWORD pathType = REG_EXPAND_SZ)
    {
        std::wstring const key = std::wstring(kProfileList) + L"\\" + name;
        DWORD const flags = 0;
        // Written for each entry, so the key exists even when both "Sid" and "ProfileImagePath"
        // are left out.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Flags", REG_DWORD, &flags, 4), ERROR_SUCCESS);
        if (sid) {
            // The registry holds the SID in binary form, so the text is converted first; an empty
            // result means the text did not parse.
            std::vector<BYTE> const bytes = platform::SidFromString(sid);
            ASSERT_FALSE(bytes.empty()) << sid;
            ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Sid", REG_BINARY, bytes.data(),
                                      static_cast<DWORD>(bytes.size())),
                      ERROR_SUCCESS);
        }
        if (!path.empty()) {
            std::vector<std::uint8_t> text = platform::ToUtf16LeBytes(path);
            text.insert(text.end(), {0, 0});
            ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", pathType, text.data(),
                                      static_cast<DWORD>(text.size())),
                      ERROR_SUCCESS);
        }
    }

    // A change that records where it was called and writes its value there.
    CSetUserRegistry::Change Recording()
    {
        // Captures the fixture, so the function must not outlive the test. The lambda returns
        // nothing, which ASSERT_EQ inside it requires.
        return [this](HKEY root, std::wstring const& path) {
            // Recorded before anything is written, so a call still counts when its write fails.
            m_calls.push_back({root, path});
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(root, (path + L"\\Software\\Velix").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            DWORD const one = 1;
            EXPECT_EQ(RegSetValueExW(key, L"Applied", 0, REG_DWORD, reinterpret_cast<BYTE const*>(&one), 4),
                      ERROR_SUCCESS);
            // An open key would keep ApplyToUsers from unloading the profile's hive.
            RegCloseKey(key);
        };
    }

    std::vector<Call> m_calls;

private:
    bool m_privilege = false;
};

// Sets up one profile for each reason to accept or skip it, plus hives that are already loaded,
// then runs the change once. Three calls are expected: the stored profile through
// HKEY_LOCAL_MACHINE, then the two logged-on users through HKEY_USERS.
TEST_F(UserHives, EveryUserAccountGetsTheChangeOnceInItsOwnHive)
{
    // Must come first: CurrentDomain is dereferenced on the next line, and the accounts' SIDs are
    // built from the domain's SID.
    ASSERT_EQ(platform::JoinDomain(L"CORP", L"corp.example"), ERROR_SUCCESS);
    std::wstring const domain = platform::SidToString(platform::CurrentDomain()->sid.data());
    ASSERT_EQ(platform::AddDomainAccount({L"bob", 1105, {}}), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddDomainAccount({L"X$", 1106, {}}), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddDomainAccount({L"carol", 1107, {}}), ERROR_SUCCESS);
    std::wstring const local = platform::SidToString(platform::UserSid(::getuid()).data());
    std::wstring const bob = domain + L"-1105";
    std::wstring const computer = domain + L"-1106";
    std::wstring const carol = domain + L"-1107";
    std::wstring const ghost = domain + L"-4242"; // a deleted account
    std::wstring const noSid = domain + L"-1500";
    // Another logged-on user whose profile entry is gone.
    std::wstring const visitor = L"S-1-5-21-7-7-7-1001";

    std::wstring const system = L"C:\\Windows\\System32\\config\\systemprofile";
    struct Profile {
        std::wstring name;
        std::wstring sid;
        std::wstring path;
        DWORD type;
    };
    // An empty sid or path stands for a value left out of the entry. The entry without "Sid" still
    // has a SID as its key name, so its absence from the result shows that the name alone is not
    // enough. The trailing backslash on one path checks that no second one is added before
    // ntuser.dat.
    Profile const profiles[] = {
        {L"S-1-5-18", L"S-1-5-18", L"%SystemRoot%\\System32\\config\\systemprofile", REG_EXPAND_SZ},
        {local, local, L"%SystemDrive%\\Users\\anna", REG_EXPAND_SZ},
        {bob, bob, L"C:\\Users\\bob\\", REG_SZ},
        {computer, computer, L"C:\\Users\\X$", REG_EXPAND_SZ},
        {ghost, ghost, L"C:\\Users\\ghost", REG_EXPAND_SZ},
        {noSid, L"", L"C:\\Users\\nosid", REG_EXPAND_SZ},
        {carol, carol, L"", REG_EXPAND_SZ},
    };
    for (Profile const& p : profiles)
        AddProfile(p.name, p.sid.empty() ? nullptr : p.sid.c_str(), p.path, p.type);
    // A left-over entry whose "Sid" lacks the last sub-authority it counts.
    std::wstring const backup = std::wstring(kProfileList) + L"\\" + bob + L".bak";
    // Points to a folder that another entry already names; were this entry accepted, that
    // ntuser.dat would be listed twice.
    AddProfile(bob + L".bak", bob.c_str(), L"C:\\Users\\bob");
    std::vector<BYTE> cut = platform::SidFromString(bob);
    // A sub-authority takes 4 bytes. The count inside the SID stays as it was, so the data is now
    // 4 bytes shorter than the SID claims.
    cut.resize(cut.size() - 4);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, backup.c_str(), L"Sid", REG_BINARY, cut.data(),
                              static_cast<DWORD>(cut.size())),
              ERROR_SUCCESS);
    for (wchar_t const* folder : {L"C:\\Users\\anna", L"C:\\Users\\bob", L"C:\\Users\\X$", L"C:\\Users\\ghost",
                                  L"C:\\Users\\nosid", system.c_str()})
        MakeHive(std::wstring(folder) + L"\\ntuser.dat");

    // What the system holds loaded: its own accounts, the default user, the
    // logged-on users and their classes.
    std::wstring const bobClasses = L"C:\\Users\\bob\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat";
    std::vector<std::pair<std::wstring, std::wstring>> const loaded = {
        {L"S-1-5-18", system + L"\\ntuser.dat"},
        {L"S-1-5-19", L"C:\\Windows\\ServiceProfiles\\LocalService\\NTUSER.DAT"},
        {L"S-1-5-20", L"C:\\Windows\\ServiceProfiles\\NetworkService\\NTUSER.DAT"},
        {bob, L"C:\\Users\\bob\\ntuser.dat"},
        {bob + L"_Classes", bobClasses},
        {visitor, L"C:\\Users\\visitor\\NTUSER.DAT"},
    };
    for (auto const& [name, file] : loaded) {
        // Files made by the loop above are kept; the service accounts, the classes and the visitor
        // get theirs here. The hive must be made before the load below, since MakeHive loads the
        // same file.
        if (!fs::exists(Host(file)))
            MakeHive(file);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, name.c_str(), file.c_str()), ERROR_SUCCESS) << file;
    }
    // Taken after the helper mounts are gone and before the change runs, so that any key left over
    // later comes from ApplyToUsers.
    std::vector<std::wstring> const machineKeys = SubKeys(HKEY_LOCAL_MACHINE);

    CSetUserRegistry users;
    std::vector<std::wstring> files;
    users.EnumerateUserProfileFiles(files);
    // The logged-on user's file is listed although its hive is loaded. ApplyToUsers then fails to
    // load it and reaches that user through HKEY_USERS instead, which is how the change runs once
    // and not twice.
    EXPECT_EQ(Sorted(files), (std::vector<std::wstring>{L"C:\\Users\\anna\\ntuser.dat", L"C:\\Users\\bob\\ntuser.dat"}))
        << "variables expanded, one backslash; no system, computer, unknown or SID-less profile";
    std::vector<std::wstring> keys;
    users.EnumerateUsersKeys(keys);
    EXPECT_EQ(Sorted(keys), Sorted({bob, visitor}));

    // Created after the two direct enumerations, so the lines checked below belong to
    // ApplyToUsers, which does its own enumeration.
    LibraryTraceToFile const trace;
    users.ApplyToUsers(Recording());

    // The stored profile under a fresh GUID name below HKLM; the logged-on
    // user's hive, which the system holds, through HKEY_USERS only.
    ASSERT_EQ(m_calls.size(), 3u);
    EXPECT_EQ(m_calls[0].root, HKEY_LOCAL_MACHINE);
    std::wstring const& guid = m_calls[0].path;
    // A GUID in braces: 32 hex digits, 4 hyphens and 2 braces make 38 characters. The first hyphen
    // follows the opening brace and 8 digits, at index 9.
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_TRUE(guid.front() == L'{' && guid.back() == L'}' && guid[9] == L'-') << guid;
    std::vector<Call> rest(m_calls.begin() + 1, m_calls.end());
    // The order among loaded hives is not fixed by the test, so they are sorted. The expected list
    // is written out with the domain user first, which needs the domain's SID text to sort before
    // the visitor's.
    std::sort(rest.begin(), rest.end(), [](Call const& a, Call const& b) { return a.path < b.path; });
    EXPECT_EQ(rest, (std::vector<Call>{{HKEY_USERS, bob}, {HKEY_USERS, visitor}}));
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE), machineKeys) << "the profile hive is unloaded again";

    // Read back from the hive files themselves.
    EXPECT_EQ(AppliedInFile(L"C:\\Users\\anna\\ntuser.dat"), 1);
    EXPECT_EQ(Applied(HKEY_USERS, bob), 1);
    EXPECT_EQ(Applied(HKEY_USERS, visitor), 1);
    // The files can be loaded for reading only once HKEY_USERS has let go of them.
    for (auto const& [name, file] : loaded)
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, name.c_str()), ERROR_SUCCESS) << name;
    EXPECT_EQ(AppliedInFile(L"C:\\Users\\bob\\ntuser.dat"), 1);
    EXPECT_EQ(AppliedInFile(L"C:\\Users\\visitor\\NTUSER.DAT"), 1);
    std::vector<std::wstring> const untouchedFiles = {
        L"C:\\Users\\X$\\ntuser.dat", L"C:\\Users\\ghost\\ntuser.dat", L"C:\\Users\\nosid\\ntuser.dat",
        system + L"\\ntuser.dat", L"C:\\Windows\\ServiceProfiles\\LocalService\\NTUSER.DAT", bobClasses};
    for (std::wstring const& untouched : untouchedFiles)
        EXPECT_EQ(AppliedInFile(untouched), -1) << Host(untouched);

    std::string const log = LibraryTraceToFile::Log();
    // The numbers are Windows error codes: 32 is a sharing violation on the hive already loaded,
    // 1332 a SID with no account, 1337 an invalid SID, and 2 a missing value. The computer account
    // logs the same (1) as an ordinary user, so that number does not tell the two apart. Lines may
    // appear anywhere in the log.
    std::vector<std::string> expected = {
        "RegLoadKey:32",
        "CORP\\bob (1)",
        "CORP\\X$ (1)",
        " 1332",
        "Profile found for " + Ascii(bob) + ".bak\r\n  1337",
        "ProfileImagePath:2",
        "Not user:.DEFAULT",
        "Not user:" + Ascii(bob) + "_Classes",
        "User:S-1-5-18",
        "User:S-1-5-20",
        "C:\\Users\\anna\\ntuser.dat",
    };
    // Skipped profiles are traced as found too, so a line is expected for each entry.
    for (Profile const& p : profiles)
        expected.push_back("Profile found for " + Ascii(p.name));
    for (std::string const& line : expected)
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(UserHives, OnlyNamesOfUserSidsBelowHkeyUsersCount)
{
    struct Case {
        wchar_t const* name;
        bool user;
    };
    // The SID prefix decides, not a complete account SID: S-1-5-21 alone counts while the shorter
    // S-1-5 does not. The _Classes name starts like a user's and is still refused.
    Case const cases[] = {
        {L"S-1-5-18", false},
        {L"S-1-5-19", false},
        {L"S-1-5-20", false},
        {L"S-1-5-21", true},
        {L"S-1-5-21-1-2-3-500", true},
        {L"S-1-5-21-1-2-3-500_Classes", false},
        {L"S-1-5", false},
        {L"Offline", false},
    };
    std::vector<std::wstring> expected;
    int n = 0;
    for (Case const& c : cases) {
        // Each hive gets its own file, because a file already loaded cannot be loaded under a
        // second name.
        std::wstring const file = At(L"hive" + std::to_wstring(n++) + L".dat");
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, c.name, file.c_str()), ERROR_SUCCESS) << c.name;
        if (c.user)
            expected.push_back(c.name);
    }
    CSetUserRegistry users;
    std::vector<std::wstring> keys;
    users.EnumerateUsersKeys(keys);
    EXPECT_EQ(Sorted(keys), Sorted(expected));
    for (Case const& c : cases)
        EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, c.name), ERROR_SUCCESS) << c.name;

    // Without any profile list nothing is found and nothing fails.
    std::vector<std::wstring> files;
    users.EnumerateUserProfileFiles(files);
    EXPECT_TRUE(files.empty());
}

// Covers a change that throws, a change that blocks the unload, and no change at all. The first
// leaves a hive loaded, which the test must unload itself before the second can run.
TEST_F(UserHives, AFailingChangeLeavesAtOnceAndTheHiveStaysLoaded)
{
    std::wstring const local = platform::SidToString(platform::UserSid(::getuid()).data());
    AddProfile(local, local.c_str(), L"C:\\Users\\anna");
    MakeHive(L"C:\\Users\\anna\\ntuser.dat");
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, L"S-1-5-21-7-7-7-1001", At(L"visitor.dat").c_str()), ERROR_SUCCESS);
    std::vector<std::wstring> const machineKeys = SubKeys(HKEY_LOCAL_MACHINE);

    CSetUserRegistry users;
    int calls = 0;
    // The exception has to come through ApplyToUsers with its own type. The stored profile is
    // handled first, so the visitor's loaded hive is what the single call leaves out.
    EXPECT_THROW(users.ApplyToUsers([&](HKEY, std::wstring const&) {
        ++calls;
        throw std::runtime_error("change failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1) << "the loaded hives are not reached";
    EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE).size(), machineKeys.size() + 1) << "the profile's hive stays loaded";
    // Loading the file a second time fails, which shows that the extra key is this profile's hive.
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"Again", L"C:\\Users\\anna\\ntuser.dat"), ERROR_SHARING_VIOLATION);

    // A change that keeps a key of the profile's hive open: the unload fails,
    // is traced, and the loaded hives still get the change.
    std::vector<std::wstring> const machine = SubKeys(HKEY_LOCAL_MACHINE);
    // The mount name is a fresh GUID unknown to the test, so it is found by its opening brace.
    auto const left = std::find_if(machine.begin(), machine.end(), [](auto const& k) { return k.front() == L'{'; });
    ASSERT_NE(left, machine.end());
    // Without this unload the next ApplyToUsers could not load the file, and the change would
    // reach only the visitor's hive.
    ASSERT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, left->c_str()), ERROR_SUCCESS);
    HKEY kept = nullptr;
    std::vector<std::wstring> reached;
    {
        LibraryTraceToFile const trace;
        // The same object is used again after the exception; the new change takes the place of the
        // one that threw.
        users.ApplyToUsers([&](HKEY root, std::wstring const& path) {
            reached.push_back(path);
            if (root == HKEY_LOCAL_MACHINE) {
                // Left open on purpose and closed only after ApplyToUsers returns. The unload then
                // fails with error 5, access denied, as the log check expects.
                EXPECT_EQ(RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &kept), ERROR_SUCCESS);
            }
        });
        std::string const log = LibraryTraceToFile::Log();
        EXPECT_NE(log.find("RegUnLoadKey:5"), std::string::npos) << log;
    }
    EXPECT_EQ(reached.size(), 2u);
    // Being last shows that the loaded hives come after the stored profiles, even when an unload
    // has failed.
    EXPECT_EQ(reached.back(), L"S-1-5-21-7-7-7-1001");
    RegCloseKey(kept);

    // No change stored: the standard library's error for an empty function.
    CSetUserRegistry empty;
    EXPECT_THROW(empty.SetLoadedHive(L"S-1-5-21-7-7-7-1001"), std::bad_function_call);
}

} // namespace
