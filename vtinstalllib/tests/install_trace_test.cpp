#include "vtinstalllib/install_trace.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/file_security.h"
#include "platform/registry.h"
#include "platform/security_descriptor.h"
#include "platform/sid_string.h"
#include "platform/local_memory.h"
#include "platform/utf16.h"
#include "test_support.h"
#include "vtinstalllib/fs_utils.h"

using namespace vtinst_test;

namespace {

std::wstring const kRoot = kTraceRootKey;

// The value's type and bytes, or nothing when the key or value is missing.
std::optional<std::pair<DWORD, std::vector<std::uint8_t>>> Raw(std::wstring const& key, wchar_t const* name)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != 0)
        return std::nullopt;
    std::vector<std::uint8_t> data(1024);
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    LONG const status = RegQueryValueExW(handle, name, nullptr, &type, data.data(), &size);
    RegCloseKey(handle);
    if (status != 0)
        return std::nullopt;
    data.resize(size);
    return std::pair{type, data};
}

std::optional<DWORD> Dword(std::wstring const& key, wchar_t const* name)
{
    auto const raw = Raw(key, name);
    if (!raw || raw->first != REG_DWORD || raw->second.size() != 4)
        return std::nullopt;
    DWORD value = 0;
    std::memcpy(&value, raw->second.data(), 4);
    return value;
}

std::optional<std::wstring> Text(std::wstring const& key, wchar_t const* name)
{
    auto const raw = Raw(key, name);
    if (!raw || raw->first != REG_SZ)
        return std::nullopt;
    std::wstring text = platform::FromUtf16LeBytes(raw->second.data(), raw->second.size());
    if (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

void SetDword(std::wstring const& key, wchar_t const* name, DWORD value)
{
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, 4), 0);
}

void SetText(std::wstring const& key, wchar_t const* name, std::wstring const& text)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(text);
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, bytes.data(),
                              static_cast<DWORD>(bytes.size())),
              0);
}

void MakeKey(std::wstring const& key)
{
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              0);
    RegCloseKey(handle);
}

bool KeyExists(std::wstring const& key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != 0)
        return false;
    RegCloseKey(handle);
    return true;
}

TraceSettings RootRecord(std::wstring const& path)
{
    TraceSettings settings{};
    settings.EnableMask = 2;
    settings.ForceEnableMask = settings.ForceParamsMask = settings.ForceCommonFileFlag = kTraceAbsent;
    settings.ParamsMask = 1;
    settings.CommonFileFlag = kTraceAbsent;
    path.copy(settings.TracePath, path.size());
    settings.TracePath[path.size()] = L'\0';
    return settings;
}

// The folder's list as (SID, mask) pairs, and whether it is protected.
std::vector<std::pair<std::wstring, DWORD>> FolderList(std::wstring const& folder, bool& isProtected)
{
    std::vector<unsigned char> descriptor(4096);
    DWORD needed = 0;
    std::vector<std::pair<std::wstring, DWORD>> entries;
    EXPECT_TRUE(GetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), 4096, &needed));
    WORD control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor.data(), &control, &revision);
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted) || !present)
        return entries;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        GetAce(dacl, i, &raw);
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        wchar_t* text = nullptr;
        ConvertSidToStringSidW(&ace->SidStart, &text);
        entries.emplace_back(text ? text : L"?", ace->Mask);
        LocalFree(text);
    }
    return entries;
}

class InstallTrace : public WorkFolder {};

TEST_F(InstallTrace, EnableTraceWritesTheFixedSettingsAndDisableTakesThemAway)
{
    ASSERT_EQ(CInstallTrace::EnableTrace(), 0u);
    struct Case {
        wchar_t const* component;
        wchar_t const* name;
        std::optional<DWORD> value;
    } const cases[] = {
        {nullptr, L"EnableMask", 0xF},         {nullptr, L"ParamsMask", 0xFF09},
        {nullptr, L"CommonFileFlag", 0},       {nullptr, L"DisableContextFlag", 0},
        {nullptr, L"ForceEnableMask", {}},     {nullptr, L"ForceParamsMask", {}},
        {L"VtDC", L"EnableMask", 0xF},         {L"VtDC", L"ParamsMask", 0xFF08},
        {L"VtDC", L"CommonFileFlag", 0},       {L"VtDC", L"ContextMask", 0},
        {L"VtControl", L"ParamsMask", 0xFB08}, {L"VtControl", L"DisableContextFlag", {}},
    };
    for (auto const& c : cases) {
        std::wstring const key = c.component ? kRoot + L"\\" + c.component : kRoot;
        EXPECT_EQ(Dword(key, c.name), c.value) << std::string(key.begin(), key.end()) << " "
                                               << std::wstring_view(c.name).size();
    }
    EXPECT_EQ(Text(kRoot, L"TracePath"), GetLogsFolder());
    EXPECT_EQ(Dword(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Debug Print Filter", L"Default"),
              0xFFFFFFFFu);
    EXPECT_TRUE(CInstallTrace::IsEnabled());

    CInstallTrace::DisableTrace();
    EXPECT_FALSE(KeyExists(kRoot));
    EXPECT_EQ(DeleteTraceSettings(nullptr), 2u) << "nothing left to delete";
    EXPECT_FALSE(CInstallTrace::IsEnabled());
}

TEST_F(InstallTrace, WhatCountsAsEnabled)
{
    EXPECT_FALSE(CInstallTrace::IsEnabled()) << "no root key";
    MakeKey(kRoot);
    TraceSettings settings{};
    EXPECT_EQ(ReadTraceSettings(nullptr, &settings), 0u);
    EXPECT_EQ(settings.EnableMask, 0u) << "a root key without values reads as mask 0";
    EXPECT_TRUE(CInstallTrace::IsEnabled()) << "and counts as enabled";
    SetDword(kRoot, L"EnableMask", 0xFFFFFFFF);
    SetDword(kRoot, L"ParamsMask", 1);
    EXPECT_FALSE(CInstallTrace::IsEnabled()) << "the absent marker switches it off";
    EXPECT_EQ(ReadTraceSettings(nullptr, nullptr), 87u);
    EXPECT_EQ(ReadTraceSettings(L"Missing", &settings), 2u);
}

TEST_F(InstallTrace, AnOlderDriversSettingsAreTakenOver)
{
    std::wstring const driver = L"SYSTEM\\CurrentControlSet\\Services\\vtcc0\\Trace";
    SetText(driver, L"TracePath", L"C:\\LOGS\\");
    SetDword(driver, L"EnableMask", 2);
    SetDword(driver, L"ParamsMask", 1);
    EXPECT_TRUE(CInstallTrace::IsEnabled());
    EXPECT_EQ(Dword(kRoot, L"EnableMask"), 2u) << "copied";
    EXPECT_EQ(Text(kRoot, L"TracePath"), GetLogsFolder()) << "c:\\logs moves to the logs folder";
}

TEST_F(InstallTrace, TracePaths)
{
    EXPECT_EQ(GetTracePath(), GetLogsFolder()) << "no root key";
    EXPECT_NE(GetLogsFolder().find(L"\\Brelmont\\Vantorel\\Logs"), std::wstring::npos);
    MakeKey(kRoot);
    EXPECT_EQ(GetTracePath(), L"") << "a root key without TracePath";

    TraceSettings plain = RootRecord(L"C:\\work\\t%TEMP%x");
    ASSERT_EQ(WriteTraceSettings(nullptr, &plain), 0u);
    EXPECT_EQ(GetTracePath(), L"C:\\work\\t%TEMP%x") << "not expanded unless it begins with %";

    TraceSettings expanded = RootRecord(L"%ProgramData%\\traces");
    ASSERT_EQ(WriteTraceSettings(nullptr, &expanded), 0u);
    wchar_t buffer[520];
    ExpandEnvironmentStringsW(L"%ProgramData%\\traces", buffer, 520);
    EXPECT_EQ(GetTracePath(), buffer);
    EXPECT_EQ(Dword(kRoot, L"CommonFileFlag"), std::nullopt) << "an absent field deletes its value";

    ASSERT_EQ(WriteTraceSettings(nullptr, nullptr), 0u) << "no record deletes";
    EXPECT_FALSE(KeyExists(kRoot));
}

TEST_F(InstallTrace, OnlyTheProductsFoldersGetItsList)
{
    ASSERT_TRUE(CreateDirectoryW(L"C:\\admins", nullptr));
    TraceSettings existing = RootRecord(L"C:\\admins");
    ASSERT_EQ(WriteTraceSettings(nullptr, &existing), 0u);
    bool isProtected = true;
    EXPECT_TRUE(FolderList(L"C:\\admins", isProtected).empty()) << "an existing folder elsewhere is left alone";
    EXPECT_FALSE(isProtected);

    std::vector<std::pair<std::wstring, DWORD>> const expected = {
        {L"S-1-5-18", 0x1F01FF}, {L"S-1-5-32-544", 0x1F01FF}, {L"S-1-1-0", 0x1200A9},
        {L"S-1-15-2-1", 0x1200A9}, {L"S-1-15-2-2", 0x1200A9},
    };
    TraceSettings made = RootRecord(L"C:\\work\\new\\traces");
    ASSERT_EQ(WriteTraceSettings(nullptr, &made), 0u);
    EXPECT_EQ(FolderList(L"C:\\work\\new\\traces", isProtected), expected) << "write for System and Administrators only";
    EXPECT_TRUE(isProtected);

    std::wstring const logs = GetLogsFolder();
    ASSERT_EQ(CreateFolderTree(logs.c_str(), false), 0u);
    TraceSettings own = RootRecord(logs);
    ASSERT_EQ(WriteTraceSettings(nullptr, &own), 0u);
    EXPECT_EQ(FolderList(logs, isProtected), expected) << "the product's own logs folder gets its list";

    TraceSettings component = RootRecord(L"");
    std::wstring const file = L"C:\\work\\new\\traces\\common.log";
    file.copy(component.CommonFileName, file.size());
    component.CommonFileName[file.size()] = L'\0';
    ASSERT_EQ(WriteTraceSettings(L"VtDC", &component), 0u);
    EXPECT_EQ(FolderList(file, isProtected),
              (std::vector<std::pair<std::wstring, DWORD>>{{L"S-1-5-18", 0x1F01FF},
                                                           {L"S-1-5-32-544", 0x1F01FF},
                                                           {L"S-1-1-0", 0x120089},
                                                           {L"S-1-15-2-1", 0x120089},
                                                           {L"S-1-15-2-2", 0x120089}}))
        << "the common file is made, readable by all";
    EXPECT_EQ(Text(kRoot + L"\\VtDC", L"CommonFileName"), file);
}

TEST_F(InstallTrace, TheScopeObjectTakesAwayOnlyWhatItAdded)
{
    SetText(kRoot, L"TracePath", L"C:\\mine");
    SetDword(kRoot, L"EnableMask", 0xFFFFFFFF);
    SetDword(kRoot + L"\\Other", L"EnableMask", 4);
    {
        CInstallTrace const trace(&VtInstallLib::Trace(), false);
        EXPECT_TRUE(CInstallTrace::IsEnabled());
        EXPECT_TRUE(KeyExists(kRoot + L"\\VtDC"));
        EXPECT_EQ(Dword(kRoot + L"\\Other", L"EnableMask"), 4u) << "other components' keys stay";
        SetDword(kRoot + L"\\Later", L"EnableMask", 8);
    }
    EXPECT_FALSE(KeyExists(kRoot + L"\\VtDC"));
    EXPECT_FALSE(KeyExists(kRoot + L"\\VtControl"));
    EXPECT_EQ(Dword(kRoot + L"\\Other", L"EnableMask"), 4u);
    EXPECT_EQ(Dword(kRoot + L"\\Later", L"EnableMask"), 8u) << "a key another program made meanwhile stays";
    EXPECT_EQ(Text(kRoot, L"TracePath"), L"C:\\mine") << "the root's values come back";
    EXPECT_EQ(Dword(kRoot, L"EnableMask"), 0xFFFFFFFFu);
    EXPECT_EQ(Dword(kRoot, L"ParamsMask"), std::nullopt);
    EXPECT_FALSE(CInstallTrace::IsEnabled());

    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kRoot.c_str()), 0);
    { CInstallTrace const trace(nullptr, false); }
    EXPECT_FALSE(KeyExists(kRoot)) << "a root key it made goes with it";

    MakeKey(kRoot);
    {
        CInstallTrace const already(nullptr, false);
    }
    EXPECT_TRUE(KeyExists(kRoot)) << "when tracing was on it changes nothing";
}

} // namespace
