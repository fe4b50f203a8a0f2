#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/com_call_context.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid_string.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "qe/win_api_wrappers.h"
#include "raised_errors.h"

namespace {

using qe_test::ErrorOf;
using qe_test::Function;

constexpr wchar_t kKey[] = L"SOFTWARE\\Velix\\Tests\\Wrappers";

void SetRaw(wchar_t const* name, DWORD type, std::vector<BYTE> const& data)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kKey, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}

std::vector<BYTE> Raw(HKEY root, wchar_t const* path, wchar_t const* name, DWORD* type = nullptr)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return {};
    }
    std::vector<BYTE> data(64);
    DWORD size = 64;
    DWORD kind = 0;
    LONG const status = RegQueryValueExW(key, name, nullptr, &kind, data.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return {};
    }
    if (type != nullptr) {
        *type = kind;
    }
    data.resize(size);
    return data;
}

TEST(RegistryKey, TypedReadsAndWrites)
{
    platform::ScopedMachineRoot root;
    qe::RegistryKey key(HKEY_LOCAL_MACHINE, kKey);
    key.WriteString(L"Text", L"abc");
    DWORD type = 0;
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, kKey, L"Text", &type).size(), 6u) << "no terminator";
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(key.ReadString(L"Text"), L"abc");
    key.WriteString(L"Empty", L"");
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, kKey, L"Empty").size(), 0u);
    EXPECT_EQ(key.ReadString(L"Empty"), L"");
    key.WriteString(L"Wide", L"\u00FC\U0001F600");
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, kKey, L"Wide").size(), 6u) << "UTF-16 units";
    EXPECT_EQ(key.ReadString(L"Wide"), L"\u00FC\U0001F600");
    key.WriteDword(L"Number", 0xDEADBEEF);
    EXPECT_EQ(key.ReadDword(L"Number"), 0xDEADBEEFu);

    // Written by another program with its terminator.
    SetRaw(L"Terminated", REG_SZ, {'a', 0, 'b', 0, 'c', 0, 0, 0});
    EXPECT_EQ(key.ReadString(L"Terminated"), L"abc");
    std::wstring const longText(5000, L'x');
    key.WriteString(L"Long", longText);
    EXPECT_EQ(key.ReadString(L"Long"), longText);

    struct Case {
        wchar_t const* name;
        DWORD type;
        std::vector<BYTE> data;
        bool dword; // else ReadString
        char const* kind;
        int code; // the system error, or -1
        wchar_t const* description;
    };
    Case const cases[] = {
        {L"ShortText", REG_SZ, {'a', 0}, true, "InvalidOperationException", -1, L"1"},
        {L"Quad", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}, true, "SystemException", 234, nullptr},
        {L"Expand", REG_EXPAND_SZ, {'%', 0, 'x', 0, '%', 0}, false, "InvalidOperationException", -1, L"2"},
        {L"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0}, false, "InvalidOperationException", -1, L"7"},
        {L"DwordAsText", REG_DWORD, {1, 0, 0, 0}, false, "InvalidOperationException", -1, L"4"},
    };
    for (Case const& c : cases) {
        SetRaw(c.name, c.type, c.data);
        EGeneric const e = ErrorOf([&] {
            if (c.dword) {
                key.ReadDword(c.name);
            } else {
                key.ReadString(c.name);
            }
        });
        std::string const name(c.name, c.name + std::wcslen(c.name));
        EXPECT_EQ(e.get_value("TypeName").as_string(), c.kind) << name;
        if (c.code >= 0) {
            EXPECT_EQ(e.get_value("Code").as_int(), c.code) << name;
        } else {
            EXPECT_EQ(e.get_value("Description").as_wstring(), c.description) << name;
            EXPECT_EQ(e.get_value("InvalidOperationName").as_string(),
                      c.dword ? "qe::RegistryKey::ReadDword" : "qe::RegistryKey::ReadString");
        }
        EXPECT_EQ(Function(e), c.dword ? "qe::RegistryKey::ReadDword" : "qe::RegistryKey::ReadString");
    }
    EGeneric const missing = ErrorOf([&] { key.ReadDword(L"Missing"); });
    EXPECT_EQ(missing.get_value("Code").as_int(), 2);
    EXPECT_EQ(ErrorOf([&] { key.ReadString(L"Missing"); }).get_value("Code").as_int(), 2);
    EXPECT_EQ(key.ReadString(L"Text"), L"abc") << "the key stays fit for use after a failure";
}

TEST(RegistryKey, ChildrenAndCreation)
{
    platform::ScopedMachineRoot root;
    std::wstring const path = std::wstring(kKey) + L"\\Deep\\Er";
    qe::RegistryKey key(HKEY_LOCAL_MACHINE, path);
    EXPECT_TRUE(key.GetChildrenKey().empty());
    qe::RegistryKey(HKEY_LOCAL_MACHINE, path + L"\\One");
    qe::RegistryKey(HKEY_LOCAL_MACHINE, path + L"\\Two\\Below");
    std::list<std::wstring> const children = key.GetChildrenKey();
    EXPECT_EQ(children, (std::list<std::wstring>{L"One", L"Two"}));

    EGeneric const e = ErrorOf([&] { qe::RegistryKey(reinterpret_cast<HKEY>(0x1234), L"x"); });
    EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(Function(e), "qe::RegistryKey::RegistryKey");
}

constexpr wchar_t kLsa[] = L"SYSTEM\\CurrentControlSet\\Control\\Lsa";

// The cache size as stored, or -1 when the value is absent.
long long CacheSize()
{
    std::vector<BYTE> const data = Raw(HKEY_LOCAL_MACHINE, kLsa, L"LsaLookupCacheMaxSize");
    if (data.size() != 4) {
        return -1;
    }
    return data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<long long>(data[3]) << 24);
}

TEST(LsaCacheFlushScope, SwitchesTheCacheOffAndBack)
{
    platform::ScopedMachineRoot root;
    ASSERT_EQ(CacheSize(), -1);
    {
        qe::LsaCacheFlushScope scope;
        EXPECT_EQ(CacheSize(), 0);
    }
    EXPECT_EQ(CacheSize(), 128) << "absent before: 128 after";

    qe::RegistryKey(HKEY_LOCAL_MACHINE, kLsa).WriteDword(L"LsaLookupCacheMaxSize", 256);
    {
        qe::LsaCacheFlushScope scope;
        EXPECT_EQ(CacheSize(), 0);
    }
    EXPECT_EQ(CacheSize(), 256);

    // A value of the wrong type counts as unreadable.
    qe::RegistryKey(HKEY_LOCAL_MACHINE, kLsa).WriteString(L"LsaLookupCacheMaxSize", L"x");
    {
        qe::LsaCacheFlushScope scope;
        EXPECT_EQ(CacheSize(), 0);
    }
    EXPECT_EQ(CacheSize(), 128);
}

TEST(LsaCacheFlushScope, NestedAndOverlappingScopesRestoreOnceAtTheEnd)
{
    platform::ScopedMachineRoot root;
    qe::RegistryKey(HKEY_LOCAL_MACHINE, kLsa).WriteDword(L"LsaLookupCacheMaxSize", 300);
    {
        qe::LsaCacheFlushScope outer;
        {
            qe::LsaCacheFlushScope inner;
            EXPECT_EQ(CacheSize(), 0);
        }
        EXPECT_EQ(CacheSize(), 0) << "the inner scope must not switch the cache back on";
    }
    EXPECT_EQ(CacheSize(), 300);

    // Overlapping, ending in the order they began.
    auto* first = new qe::LsaCacheFlushScope;
    auto* second = new qe::LsaCacheFlushScope;
    delete first;
    EXPECT_EQ(CacheSize(), 0);
    delete second;
    EXPECT_EQ(CacheSize(), 300) << "not the 0 the second scope found";
}

TEST(CoImpersonationScope, ImpersonatesOnlyInsideACall)
{
    platform::ScopedMachineRoot root;
    qe::CNtSystemService service(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator));
    auto const threadUser = [&]() -> std::wstring {
        try {
            return service.GetThreadUserSid()->toString();
        } catch (EGeneric const& e) {
            return L"code " + std::to_wstring(e.get_value("Code").as_int());
        }
    };
    std::wstring const none = L"code " + std::to_wstring(ERROR_NO_TOKEN);
    {
        qe::CCoImpersonationScope nothing(false);
        EXPECT_EQ(threadUser(), none);
    }
    EGeneric const e = ErrorOf([] { qe::CCoImpersonationScope scope; });
    EXPECT_EQ(e.get_value("TypeName").as_string(), "InvalidOperationException");
    EXPECT_EQ(e.get_value("InvalidOperationName").as_wstring(),
              L"CoImpersonateClient failed with the result " + std::to_wstring(RPC_E_CALL_COMPLETE) + L".");
    EXPECT_EQ(Function(e), "qe::CCoImpersonationScope::CCoImpersonationScope");

    std::vector<BYTE> const client = platform::SidFromString(L"S-1-5-20");
    HANDLE const token = platform::CreateAccountToken(const_cast<BYTE*>(client.data()));
    {
        platform::ComCallScope call(token);
        {
            qe::CCoImpersonationScope scope;
            EXPECT_EQ(threadUser(), L"S-1-5-20");
        }
        EXPECT_EQ(threadUser(), none) << "reverted with the scope";
        qe::CCoImpersonationScope skipped(false);
        EXPECT_EQ(threadUser(), none);
    }
    CloseHandle(token);
}

TEST(IdnToPunycode, AsciiFormsOfHostNames)
{
    EXPECT_EQ(qe::IdnToPunycode(L"b\u00FCcher.example"), L"xn--bcher-kva.example");
    EXPECT_EQ(qe::IdnToPunycode(L"server.example.com"), L"server.example.com");
    EXPECT_EQ(qe::IdnToPunycode(L"Server.Example.COM"), L"Server.Example.COM");
    EXPECT_EQ(qe::IdnToPunycode(L"b\u00FCcher.example").size(), 21u) << "no terminator in the text";
    EGeneric const e = ErrorOf([] { qe::IdnToPunycode(L"a..b"); });
    EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(ERROR_INVALID_NAME));
    EXPECT_EQ(Function(e), "qe::IdnToPunycode");
}

} // namespace
