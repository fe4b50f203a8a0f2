#include "vtbase/registry_key.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/privilege.h"
#include "platform/registry_privilege.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "vtbase/privilege.h"

namespace {

using VtBase::CRegistryKey;
using VtBase::CRegistryValue;

using Bytes = std::vector<unsigned char>;

Bytes Utf16(std::wstring const& text) { return platform::ToUtf16LeBytes(text); }

// Records what is offered to the error handler and answers as told.
class RecordingKey : public CRegistryKey {
public:
    using CRegistryKey::CRegistryKey;
    using Offer = std::tuple<LONG, int, std::wstring>;

    std::vector<Offer> offers;
    int retries = 0;               // how many failures to answer with a retry
    std::function<void()> beforeRetry;

protected:
    int OnError(LONG status, int operation, std::wstring const& text) override
    {
        offers.emplace_back(status, operation, text);
        if (retries == 0)
            return CRegistryKey::OnError(status, operation, text);
        --retries;
        if (beforeRetry)
            beforeRetry();
        return Retry;
    }
};

class RegistryKey : public ::testing::Test {
protected:
    // HKLM\SOFTWARE\Test, created afresh below this test's machine root.
    void Make(CRegistryKey& key)
    {
        CRegistryKey machine(3);
        ASSERT_EQ(key.Open(machine, L"SOFTWARE\\Test", true, KEY_ALL_ACCESS), ERROR_SUCCESS);
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(RegistryKey, RootsAndPaths)
{
    struct Case {
        int index;
        bool open;
        wchar_t const* path;
    } const cases[] = {{0, false, L"NONE"}, {1, true, L"HKCR"}, {2, true, L"HKCU"},  {3, true, L"HKLM"}, {4, true, L"HKU"},
                       {5, true, L"HKCC"},  {6, true, L"HKDD"}, {7, false, L""},     {-1, false, L""}};
    for (Case const& c : cases) {
        CRegistryKey key(c.index);
        EXPECT_EQ(key.IsOpen(), c.open) << c.index;
        EXPECT_EQ(key.Path(), c.path) << c.index;
    }
    EXPECT_EQ(CRegistryKey(HKEY_LOCAL_MACHINE).Path(), L"HKLM");
    EXPECT_EQ(CRegistryKey(HKEY_USERS).Handle(), HKEY_USERS);
    CRegistryKey performance(HKEY_PERFORMANCE_DATA);
    EXPECT_FALSE(performance.IsOpen());
    EXPECT_EQ(performance.Path(), L"");

    CRegistryKey machine(3);
    CRegistryKey software(3);
    ASSERT_EQ(software.Open(machine, L"SOFTWARE\\Microsoft", true, KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(software.Path(), L"HKLM\\SOFTWARE\\Microsoft");
    ASSERT_EQ(software.Open(L"Windows", true, KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(software.Path(), L"HKLM\\SOFTWARE\\Microsoft\\Windows");
    // A key may open below itself.
    ASSERT_EQ(software.Open(software, L"CurrentVersion", true, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(software.Path(), L"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
}

TEST_F(RegistryKey, ArgumentChecksAndFailedOpens)
{
    CRegistryKey none(7);
    CRegistryKey child(3);
    EXPECT_EQ(child.Open(none, L"SOFTWARE", false, KEY_READ), E_UNEXPECTED);
    EXPECT_EQ(CRegistryKey(HKEY_PERFORMANCE_DATA).Open(L"x", false, KEY_READ), E_INVALIDARG);
    CRegistryKey machine(3);
    EXPECT_EQ(child.Open(machine, nullptr, false, KEY_READ), E_INVALIDARG);
    EXPECT_EQ(machine.Open(nullptr, false, KEY_READ), E_INVALIDARG);

    CRegistryValue value;
    EXPECT_EQ(none.QueryValue(L"x", value), E_INVALIDARG);
    EXPECT_EQ(machine.QueryValue(nullptr, value), E_INVALIDARG);
    EXPECT_EQ(none.SetValue(value), E_INVALIDARG);
    std::vector<std::wstring> names;
    EXPECT_EQ(none.EnumKeys(names), E_INVALIDARG);
    EXPECT_EQ(machine.LoadHive(L"x", nullptr), E_INVALIDARG);
    EXPECT_EQ(machine.LoadHive(nullptr, L"C:\\h.dat"), E_INVALIDARG);

    // The first form closes its key before opening: a failure leaves none.
    ASSERT_EQ(child.Open(machine, L"SOFTWARE", false, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(child.Open(machine, L"Missing", false, KEY_READ), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(child.IsOpen());
    EXPECT_EQ(child.Path(), L"HKLM\\SOFTWARE");
    // The second form keeps the key it had.
    ASSERT_EQ(child.Open(machine, L"SOFTWARE", false, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(child.Open(L"Missing", false, KEY_READ), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(child.IsOpen());
    EXPECT_EQ(child.Path(), L"HKLM\\SOFTWARE");
}

TEST_F(RegistryKey, TypedValuesRoundTrip)
{
    CRegistryKey key(3);
    Make(key);
    DWORD const number = 0x12345678;
    ASSERT_EQ(key.SetDWORD(L"Number", &number), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"Text", L"caf\u00E9 \U0001F600", REG_SZ), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"Expand", L"%SystemRoot%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);

    DWORD read = 0;
    EXPECT_EQ(key.GetDWORD(L"Number", &read, 7), ERROR_SUCCESS);
    EXPECT_EQ(read, number);
    std::wstring text;
    EXPECT_EQ(key.GetString(L"Text", text, L"default"), ERROR_SUCCESS);
    EXPECT_EQ(text, L"caf\u00E9 \U0001F600");
    EXPECT_EQ(key.GetString(L"Expand", text, L"default"), ERROR_SUCCESS);
    EXPECT_EQ(text, L"%SystemRoot%\\x"); // nothing expanded

    CRegistryValue raw;
    ASSERT_EQ(key.QueryValue(L"Text", raw), ERROR_SUCCESS);
    EXPECT_EQ(raw.name, L"Text");
    EXPECT_EQ(raw.type, REG_SZ);
    Bytes expected = Utf16(L"caf\u00E9 \U0001F600");
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(raw.data, expected); // 2 x (length + 1) bytes in UTF-16
    ASSERT_EQ(key.QueryValue(L"Number", raw), ERROR_SUCCESS);
    EXPECT_EQ(raw.data, (Bytes{0x78, 0x56, 0x34, 0x12}));

    // Raw values of any type, the empty one included.
    ASSERT_EQ(key.SetValue(CRegistryValue(L"Blob", "\x01\x02\x03", 3, REG_BINARY)), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(CRegistryValue(L"Empty", nullptr, 0, REG_BINARY)), ERROR_SUCCESS);
    ASSERT_EQ(key.QueryValue(L"Blob", raw), ERROR_SUCCESS);
    EXPECT_EQ(raw.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(raw.type, REG_BINARY);
    ASSERT_EQ(key.QueryValue(L"Empty", raw), ERROR_SUCCESS);
    EXPECT_TRUE(raw.data.empty());
    EXPECT_EQ(raw.type, REG_BINARY);
}

TEST_F(RegistryKey, TypedReadsFallBackOnTheirDefaults)
{
    CRegistryKey key(3);
    Make(key);
    DWORD const number = 1;
    ASSERT_EQ(key.SetDWORD(L"Number", &number), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"Text", L"12", REG_SZ), ERROR_SUCCESS);
    Bytes const bare = Utf16(L"abc");
    ASSERT_EQ(key.SetValue(CRegistryValue(L"Bare", bare.data(), bare.size(), REG_SZ)), ERROR_SUCCESS);
    Bytes const inner = Utf16(std::wstring(L"ab\0cd", 5));
    ASSERT_EQ(key.SetValue(CRegistryValue(L"Inner", inner.data(), inner.size(), REG_SZ)), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(CRegistryValue(L"EmptyText", nullptr, 0, REG_SZ)), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(CRegistryValue(L"Short", "\x05\x00", 2, REG_DWORD)), ERROR_SUCCESS);

    std::wstring text;
    EXPECT_EQ(key.GetString(L"Number", text, L"dflt"), ERROR_SUCCESS);
    EXPECT_EQ(text, L"dflt");
    EXPECT_EQ(key.GetString(L"Missing", text, L"dflt"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(text, L"dflt");
    EXPECT_EQ(key.GetString(L"EmptyText", text, L"dflt"), ERROR_SUCCESS);
    EXPECT_EQ(text, L"dflt");
    EXPECT_EQ(key.GetString(L"Bare", text, L"dflt"), ERROR_SUCCESS);
    EXPECT_EQ(text, L"abc"); // no terminator stored: exactly the characters
    EXPECT_EQ(key.GetString(L"Inner", text, L"dflt"), ERROR_SUCCESS);
    EXPECT_EQ(text, L"ab");

    DWORD read = 0;
    EXPECT_EQ(key.GetDWORD(L"Text", &read, 9), ERROR_SUCCESS);
    EXPECT_EQ(read, 9u);
    EXPECT_EQ(key.GetDWORD(L"Missing", &read, 8), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(read, 8u);
    EXPECT_EQ(key.GetDWORD(L"Short", &read, 7), ERROR_SUCCESS);
    EXPECT_EQ(read, 7u);
    EXPECT_EQ(key.GetDWORD(L"Number", nullptr, 7), E_INVALIDARG);
    EXPECT_EQ(key.SetDWORD(L"Number", nullptr), E_INVALIDARG);
}

TEST_F(RegistryKey, MultiStringLayout)
{
    CRegistryKey key(3);
    Make(key);
    struct Case {
        std::vector<std::wstring> items;
        std::wstring layout; // the characters stored
        std::vector<std::wstring> readBack;
    } const cases[] = {
        {{}, std::wstring(1, L'\0'), {}},
        {{L"a", L"b"}, std::wstring(L"a\0b\0\0", 5), {L"a", L"b"}},
        {{L"a", L"", L"b"}, std::wstring(L"a\0\0b\0\0", 6), {L"a", L"", L"b"}},
        {{L""}, std::wstring(L"\0\0", 2), {L""}},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(key.SetMultiString(L"List", c.items), ERROR_SUCCESS);
        CRegistryValue raw;
        ASSERT_EQ(key.QueryValue(L"List", raw), ERROR_SUCCESS);
        EXPECT_EQ(raw.type, REG_MULTI_SZ);
        EXPECT_EQ(raw.data, Utf16(c.layout)) << c.items.size();
        std::vector<std::wstring> items = {L"old"};
        EXPECT_EQ(key.GetMultiString(L"List", items), ERROR_SUCCESS);
        EXPECT_EQ(items, c.readBack) << c.items.size();
    }

    // Data others wrote: a single closing null, characters after the last null,
    // an odd last byte.
    struct Foreign {
        Bytes data;
        std::vector<std::wstring> items;
    } const foreign[] = {
        {Utf16(std::wstring(L"a\0b\0", 4)), {L"a", L"b"}},
        {Utf16(std::wstring(L"a\0bc", 4)), {L"a"}},
        {[] { Bytes b = Utf16(std::wstring(L"a\0\0", 3)); b.push_back(0x41); return b; }(), {L"a"}},
    };
    for (Foreign const& f : foreign) {
        ASSERT_EQ(key.SetValue(CRegistryValue(L"Foreign", f.data.data(), f.data.size(), REG_MULTI_SZ)), ERROR_SUCCESS);
        std::vector<std::wstring> items;
        EXPECT_EQ(key.GetMultiString(L"Foreign", items), ERROR_SUCCESS);
        EXPECT_EQ(items, f.items);
    }

    // Other types and empty data leave the list alone.
    std::vector<std::wstring> items = {L"kept"};
    ASSERT_EQ(key.SetString(L"Text", L"x", REG_SZ), ERROR_SUCCESS);
    EXPECT_EQ(key.GetMultiString(L"Text", items), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(CRegistryValue(L"None", nullptr, 0, REG_MULTI_SZ)), ERROR_SUCCESS);
    EXPECT_EQ(key.GetMultiString(L"None", items), ERROR_SUCCESS);
    EXPECT_EQ(key.GetMultiString(L"Missing", items), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(items, std::vector<std::wstring>{L"kept"});
}

TEST_F(RegistryKey, EnumeratesSubKeys)
{
    CRegistryKey key(3);
    Make(key);
    std::vector<std::wstring> names = {L"stale"};
    EXPECT_EQ(key.EnumKeys(names), ERROR_SUCCESS);
    EXPECT_TRUE(names.empty());
    for (wchar_t const* name : {L"Beta", L"alpha", L"A much longer name of a key"}) {
        CRegistryKey child(3);
        ASSERT_EQ(child.Open(key, name, true, KEY_ALL_ACCESS), ERROR_SUCCESS);
    }
    EXPECT_EQ(key.EnumKeys(names), ERROR_SUCCESS);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"A much longer name of a key", L"Beta", L"alpha"}));
}

TEST_F(RegistryKey, FailuresAreOfferedWithTheirOperationAndText)
{
    CRegistryKey machine(3);
    {
        CRegistryKey test(3);
        Make(test);
        CRegistryKey sub(3);
        ASSERT_EQ(sub.Open(test, L"Sub", true, KEY_ALL_ACCESS), ERROR_SUCCESS);
    }
    RecordingKey readOnly(3);
    ASSERT_EQ(readOnly.Open(machine, L"SOFTWARE\\Test", false, KEY_QUERY_VALUE), ERROR_SUCCESS);
    DWORD const number = 1;
    CRegistryValue value;
    std::vector<std::wstring> names;
    EXPECT_EQ(readOnly.QueryValue(L"Missing", value), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(readOnly.SetDWORD(L"Number", &number), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(readOnly.EnumKeys(names), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(readOnly.Open(L"New", true, KEY_READ), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(readOnly.Open(L"Missing", false, KEY_READ), static_cast<LONG>(ERROR_FILE_NOT_FOUND));

    platform::SetRegistryPrivilegeHeld(false);
    RecordingKey hives(3);
    EXPECT_EQ(hives.LoadHive(L"Offline", L"C:\\hives\\a.dat"), static_cast<LONG>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(hives.UnloadHive(L"Offline"), static_cast<LONG>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(hives.UnloadHive(nullptr), static_cast<LONG>(ERROR_INVALID_PARAMETER));

    using Offer = RecordingKey::Offer;
    LONG const missing = ERROR_FILE_NOT_FOUND;
    LONG const denied = ERROR_ACCESS_DENIED;
    LONG const privilege = ERROR_PRIVILEGE_NOT_HELD;
    std::vector<Offer> const expected = {
        {missing, 6, L"HKLM\\SOFTWARE\\Test\"Missing\""},
        {denied, 7, L"HKLM\\SOFTWARE\\Test\\Number"},
        {denied, 12, L"HKLM\\SOFTWARE\\Test"},
        {denied, 3, L"HKLM\\SOFTWARE\\Test\\New"},
        {missing, 4, L"HKLM\\SOFTWARE\\Test\\Missing"},
    };
    EXPECT_EQ(readOnly.offers, expected);
    std::vector<Offer> const hiveOffers = {
        {privilege, 14, L"File C:\\hives\\a.dat into regkey HKLM\\Offline"},
        {privilege, 15, L"HKLM\\Offline"},
        {static_cast<LONG>(ERROR_INVALID_PARAMETER), 15, L"HKLM"},
    };
    EXPECT_EQ(hives.offers, hiveOffers);

    // Counting needs the right to query, listing the right to enumerate.
    RecordingKey listing(3);
    ASSERT_EQ(listing.Open(machine, L"SOFTWARE", false, KEY_ENUMERATE_SUB_KEYS), ERROR_SUCCESS);
    EXPECT_EQ(listing.EnumKeys(names), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(listing.offers, (std::vector<Offer>{{denied, 11, L"HKLM\\SOFTWARE"}}));
    RecordingKey both(3);
    ASSERT_EQ(both.Open(machine, L"SOFTWARE", false, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS), ERROR_SUCCESS);
    EXPECT_EQ(both.EnumKeys(names), ERROR_SUCCESS);
    EXPECT_EQ(names, std::vector<std::wstring>{L"Test"});
    EXPECT_TRUE(both.offers.empty()); // the end of the list is no failure

    // Closing a root the registry does not know.
    auto closing = std::make_unique<RecordingKey>(6);
    closing->Close();
    EXPECT_EQ(closing->offers, (std::vector<Offer>{{static_cast<LONG>(ERROR_INVALID_HANDLE), 5, L"HKDD"}}));
    EXPECT_FALSE(closing->IsOpen());
}

TEST_F(RegistryKey, ARetryRunsTheCallAgain)
{
    CRegistryKey machine(3);
    RecordingKey key(3);
    // The handler makes the missing key and asks for the open once more.
    key.retries = 1;
    key.beforeRetry = [] {
        CRegistryKey maker(3);
        CRegistryKey root(3);
        EXPECT_EQ(maker.Open(root, L"SOFTWARE\\Late", true, KEY_ALL_ACCESS), ERROR_SUCCESS);
    };
    EXPECT_EQ(key.Open(machine, L"SOFTWARE\\Late", false, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(key.offers.size(), 1u);
    EXPECT_EQ(key.Path(), L"HKLM\\SOFTWARE\\Late");

    // A failure that stays is repeated as often as the handler asks.
    key.offers.clear();
    key.retries = 3;
    key.beforeRetry = nullptr;
    CRegistryValue value;
    EXPECT_EQ(key.QueryValue(L"Missing", value), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(key.offers.size(), 4u);
}

TEST_F(RegistryKey, HivesLoadAndUnloadWithThePrivilege)
{
    platform::SetRegistryPrivilegeHeld(true);
    ASSERT_TRUE(std::filesystem::create_directories(m_root.Path() + "/c/hives"));
    CRegistryKey machine(3);
    ASSERT_EQ(machine.LoadHive(L"Offline", L"C:\\hives\\offline.dat"), ERROR_SUCCESS);
    {
        CRegistryKey offline(3);
        ASSERT_EQ(offline.Open(machine, L"Offline\\Config", true, KEY_ALL_ACCESS), ERROR_SUCCESS);
        ASSERT_EQ(offline.SetMultiString(L"Items", {L"x", L"y"}), ERROR_SUCCESS);
        // Unloading refuses while a key of the hive is open.
        EXPECT_NE(machine.UnloadHive(L"Offline"), ERROR_SUCCESS);
    }
    ASSERT_EQ(machine.UnloadHive(L"Offline"), ERROR_SUCCESS);
    CRegistryKey gone(3);
    EXPECT_EQ(gone.Open(machine, L"Offline\\Config", false, KEY_READ), static_cast<LONG>(ERROR_FILE_NOT_FOUND));

    // Loaded again from its file, the hive has what was written.
    ASSERT_EQ(machine.LoadHive(L"Again", L"C:\\hives\\offline.dat"), ERROR_SUCCESS);
    {
        CRegistryKey again(3);
        ASSERT_EQ(again.Open(machine, L"Again\\Config", false, KEY_READ), ERROR_SUCCESS);
        std::vector<std::wstring> items;
        EXPECT_EQ(again.GetMultiString(L"Items", items), ERROR_SUCCESS);
        EXPECT_EQ(items, (std::vector<std::wstring>{L"x", L"y"}));
    }
    EXPECT_EQ(machine.UnloadHive(L"Again"), ERROR_SUCCESS);
    platform::SetRegistryPrivilegeHeld(false);
    EXPECT_EQ(machine.LoadHive(L"Offline", L"C:\\hives\\offline.dat"), static_cast<LONG>(ERROR_PRIVILEGE_NOT_HELD));
}

LUID PrivilegeId(wchar_t const* name)
{
    LUID id{};
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &id));
    return id;
}

TEST_F(RegistryKey, APrivilegeIsSwitchedOnTheThreadsTokenOrElseTheProcesss)
{
    LUID const shutdown = PrivilegeId(L"SeShutdownPrivilege");
    ASSERT_FALSE(platform::PrivilegeEnabled(shutdown));

    // A thread that acts for someone changes its own token only.
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    SetLastError(ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(VtBase::EnablePrivilege(L"seshutdownprivilege", true));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(platform::PrivilegeEnabled(shutdown));
    ASSERT_TRUE(RevertToSelf());
    EXPECT_FALSE(platform::PrivilegeEnabled(shutdown)) << "the process token was left alone";

    // Without a thread token the process token is adjusted, both ways.
    EXPECT_TRUE(VtBase::EnablePrivilege(L"SeShutdownPrivilege", true));
    EXPECT_TRUE(platform::PrivilegeEnabled(shutdown));
    EXPECT_TRUE(VtBase::EnablePrivilege(L"SeShutdownPrivilege", false));
    EXPECT_FALSE(platform::PrivilegeEnabled(shutdown));

    SetLastError(0);
    EXPECT_FALSE(VtBase::EnablePrivilege(L"SeMadeUpPrivilege", true));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_FALSE(VtBase::EnablePrivilege(nullptr, true));
}

TEST_F(RegistryKey, EnablingAPrivilegeTheAccountLacksSucceedsWithoutGrantingIt)
{
    // An ordinary account holds no restore privilege.
    std::vector<BYTE> const user = platform::SidFromString(L"S-1-5-21-1-2-3-1001");
    HANDLE const account = platform::CreateAccountToken(const_cast<BYTE*>(user.data()));
    ASSERT_NE(account, nullptr);
    ASSERT_TRUE(ImpersonateLoggedOnUser(account));
    SetLastError(0);
    EXPECT_TRUE(VtBase::EnablePrivilege(L"SeRestorePrivilege", true));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(platform::PrivilegeEnabled(PrivilegeId(L"SeRestorePrivilege")));
    ASSERT_TRUE(RevertToSelf());
    CloseHandle(account);
}

TEST_F(RegistryKey, TwoProcessesWritingOneKeyAtOnce)
{
    {
        CRegistryKey key(3);
        Make(key);
    }
    constexpr int kRounds = 60;
    // Each process writes its own values and a shared list, and reads the
    // shared list back whole, whoever wrote it last.
    auto work = [](wchar_t const* who) {
        CRegistryKey machine(3);
        CRegistryKey key(3);
        if (key.Open(machine, L"SOFTWARE\\Test", false, KEY_ALL_ACCESS) != ERROR_SUCCESS)
            return false;
        std::vector<std::wstring> const mine = {who, std::wstring(200, who[0]), L"end"};
        for (int i = 0; i < kRounds; ++i) {
            DWORD const n = static_cast<DWORD>(i);
            std::wstring const name = std::wstring(who) + std::to_wstring(i);
            if (key.SetDWORD(name.c_str(), &n) != ERROR_SUCCESS || key.SetMultiString(L"Shared", mine) != ERROR_SUCCESS)
                return false;
            std::vector<std::wstring> seen;
            if (key.GetMultiString(L"Shared", seen) != ERROR_SUCCESS || seen.size() != 3 || seen[2] != L"end" ||
                seen[1] != std::wstring(200, seen[0][0]))
                return false;
        }
        return true;
    };
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(work(L"child") ? 0 : 1);
    bool const parentOk = work(L"parent");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(parentOk);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    CRegistryKey key(3);
    Make(key);
    for (wchar_t const* who : {L"child", L"parent"}) {
        for (int i = 0; i < kRounds; ++i) {
            DWORD read = 0xFFFF;
            EXPECT_EQ(key.GetDWORD((std::wstring(who) + std::to_wstring(i)).c_str(), &read, 0xFFFF), ERROR_SUCCESS);
            EXPECT_EQ(read, static_cast<DWORD>(i));
        }
    }
}

} // namespace
