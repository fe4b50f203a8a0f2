// Trace settings applied by the service must mean to the trace writers what
// they meant to the console: the writer is the judge of the registry bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "file_contents.h"
#include "ko/vt_trace.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "tiberan/trace_settings_service.h"

namespace {

using Tiberan::CTraceSettings;
using Tiberan::CTraceSettingsService;
using Item = CTraceSettings::CItem;
using tiberan_test::ReadText;

// An item as the XML reader makes it: every field it carries marked present.
Item Full(std::uint32_t useCommon, std::uint32_t events, std::uint32_t outputs, bool commonFile,
          std::wstring path)
{
    Item item;
    item.m_useCommon = useCommon;
    item.m_eventTypes = events;
    item.m_outputs = outputs;
    item.m_commonFile = commonFile;
    item.m_path = std::move(path);
    item.m_useCommonPresent = true;
    item.m_eventTypesPresent = 0xF;
    item.m_outputsPresent = 0xFD09 | 0x3000;
    item.m_commonFilePresent = true;
    item.m_pathPresent = true;
    return item;
}

struct RawValue {
    DWORD type = 0;
    std::vector<BYTE> bytes;
    bool present = false;
};

RawValue Raw(wchar_t const* subKey, wchar_t const* name)
{
    std::wstring key = CTraceSettingsService::TraceKey;
    if (subKey)
        key += std::wstring(L"\\") + subKey;
    RawValue value;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return value;
    DWORD size = 0;
    if (RegQueryValueExW(handle, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
        value.bytes.resize(size);
        RegQueryValueExW(handle, name, nullptr, &value.type, value.bytes.data(), &size);
        value.present = true;
    }
    RegCloseKey(handle);
    return value;
}

struct Expected {
    unsigned enableMask;
    bool time;
    bool milliseconds;
};

void ExpectWriterSees(wchar_t const* source, Expected const& expected)
{
    VtBase::CVtTrace trace(source);
    for (unsigned bit = 1; bit != 0 && bit <= 0x80000000u; bit <<= 1)
        EXPECT_EQ(trace.IsLevelEnabled(bit), (expected.enableMask & bit) != 0) << "bit " << bit;
    EXPECT_EQ(trace.IsTimeEnabled(), expected.time);
    EXPECT_EQ(trace.IsMillisecondsEnabled(), expected.milliseconds);
}

class TraceSettingsService : public ::testing::Test {
protected:
    void Apply(SmartPtr<CTraceSettings> const& settings)
    {
        m_service->SetTraceSettings(SmartPtr<CTraceSettings const>(settings));
        m_service->ApplyTraceSettings(true);
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<CTraceSettingsService> m_service{new CTraceSettingsService};
};

TEST_F(TraceSettingsService, WritersReadTheMasksAppliedForCommonAndOwnModules)
{
    SmartPtr<CTraceSettings> settings(new CTraceSettings);
    settings->m_common = Full(0, 0x8, 0x1 | 0x1000, false, L"C:\\traces");
    settings->AddModule(L"Own", Full(0, 0x2 | 0x4, 0x1 | 0x400 | 0x1000 | 0x8000, false, L""));
    settings->AddModule(L"Shared", Full(1, 0x1, 0x8, false, L""));
    settings->AddModule(L"OneFile", Full(0, 0x2, 0x1, true, L"C:\\logs\\all.txt"));
    Apply(settings);

    ExpectWriterSees(L"Own", {0x6, true, true});
    ExpectWriterSees(L"Shared", {0x8, true, false});
    ExpectWriterSees(L"Nobody", {0x8, true, false});
    ExpectWriterSees(L"OneFile", {0x2, false, false});

    {
        VtBase::CVtTrace own(L"Own");
        own.Trace(VtBase::TraceWarning, L"own line");
        VtBase::CVtTrace oneFile(L"OneFile");
        oneFile.Trace(VtBase::TraceInformation, L"shared line");
    }
    EXPECT_NE(ReadText(m_root.Path() + "/c/traces/Own.log").find("W> own line"), std::string::npos);
    EXPECT_NE(ReadText(m_root.Path() + "/c/logs/all.txt").find("shared line"), std::string::npos);

    // Byte layout: 4-byte DWORDs and terminated UTF-16LE text.
    RawValue const enable = Raw(nullptr, L"EnableMask");
    EXPECT_EQ(enable.type, REG_DWORD);
    EXPECT_EQ(enable.bytes, (std::vector<BYTE>{8, 0, 0, 0}));
    RawValue const path = Raw(nullptr, L"TracePath");
    EXPECT_EQ(path.type, REG_SZ);
    std::vector<BYTE> expectedPath;
    for (char const c : std::string("C:\\traces"))
        expectedPath.insert(expectedPath.end(), {static_cast<BYTE>(c), 0});
    expectedPath.insert(expectedPath.end(), {0, 0});
    EXPECT_EQ(path.bytes, expectedPath);
    EXPECT_FALSE(Raw(L"Shared", L"EnableMask").present);
    EXPECT_FALSE(Raw(nullptr, L"ForceEnableMask").present);
}

TEST_F(TraceSettingsService, ForcedCommonSettingsOverrideModulesUntilReleased)
{
    SmartPtr<CTraceSettings> settings(new CTraceSettings);
    settings->m_common = Full(1, 0x8, 0x1, false, L"C:\\traces");
    settings->AddModule(L"Own", Full(0, 0x2, 0x1 | 0x1000, false, L""));
    Apply(settings);
    ExpectWriterSees(L"Own", {0x8, false, false});
    EXPECT_EQ(Raw(nullptr, L"ForceEnableMask").bytes, (std::vector<BYTE>{8, 0, 0, 0}));

    settings->m_common.m_useCommon = 0;
    Apply(settings);
    ExpectWriterSees(L"Own", {0x2, true, false});
    EXPECT_FALSE(Raw(nullptr, L"ForceEnableMask").present);
    EXPECT_FALSE(Raw(nullptr, L"ForceParamsMask").present);
    EXPECT_FALSE(Raw(nullptr, L"ForceCommonFileFlag").present);
}

TEST_F(TraceSettingsService, ReadsBackWhatItAppliedAsFreshObjects)
{
    SmartPtr<CTraceSettings> settings(new CTraceSettings);
    settings->m_common = Full(0, 0xF, 0xFD09 | 0x3000, true, L"D:\\t");
    settings->AddModule(L"b", Full(0, 0x4, 0x8, false, L""));
    settings->AddModule(L"\U00010000", Full(1, 0, 0, false, L""));
    settings->AddModule(L"\xFF21", Full(0, 0x1, 0x1, true, L"C:\\x.log"));
    Apply(settings);

    SmartPtr<CTraceSettings> const back = m_service->GetTraceSettings();
    EXPECT_NE(back.get(), m_service->GetTraceSettings().get());
    EXPECT_EQ(back->m_common.m_eventTypes, 0xFu);
    EXPECT_EQ(back->m_common.m_outputs, 0xFD09u | 0x3000u);
    EXPECT_TRUE(back->m_common.m_commonFile);
    EXPECT_EQ(back->m_common.m_path, L"D:\\t");
    EXPECT_EQ(back->m_common.m_useCommon, 0u);
    std::vector<std::wstring> names;
    for (auto const& [name, item] : back->m_modules)
        names.push_back(name);
    // UTF-16 order: the surrogate pair of U+10000 comes before U+FF21.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"b", L"\U00010000", L"\xFF21"}));
    EXPECT_EQ(back->m_modules.at(L"b").m_eventTypes, 0x4u);
    EXPECT_EQ(back->m_modules.at(L"\U00010000").m_useCommon, 1u);
    EXPECT_EQ(back->m_modules.at(L"\xFF21").m_path, L"C:\\x.log");
    EXPECT_TRUE(back->m_modules.at(L"\xFF21").m_commonFile);

    // Read back and applied again, nothing changes.
    m_service->SetTraceSettings(SmartPtr<CTraceSettings const>(back));
    m_service->ApplyTraceSettings(true);
    EXPECT_EQ(m_service->GetTraceSettings()->m_modules.at(L"b").m_outputs, 0x8u);
}

TEST_F(TraceSettingsService, OnlyBitsAndFieldsMarkedPresentAreChanged)
{
    SmartPtr<CTraceSettings> settings(new CTraceSettings);
    settings->m_common = Full(0, 0x8 | 0x2, 0x1, false, L"C:\\traces");
    Apply(settings);

    SmartPtr<CTraceSettings> partial(new CTraceSettings);
    partial->m_common.m_eventTypes = 0x4;
    partial->m_common.m_eventTypesPresent = 0x6;
    Apply(partial);
    SmartPtr<CTraceSettings> const back = m_service->GetTraceSettings();
    EXPECT_EQ(back->m_common.m_eventTypes, 0x8u | 0x4u);
    EXPECT_EQ(back->m_common.m_outputs, 0x1u);
    EXPECT_EQ(back->m_common.m_path, L"C:\\traces");
}

TEST_F(TraceSettingsService, PendingSettingsWaitForApplyAndFalseDropsThem)
{
    SmartPtr<CTraceSettings> settings(new CTraceSettings);
    settings->m_common = Full(0, 0x8, 0x1, false, L"");
    m_service->SetTraceSettings(SmartPtr<CTraceSettings const>(settings));
    EXPECT_FALSE(Raw(nullptr, L"EnableMask").present);
    m_service->ApplyTraceSettings(false);
    m_service->ApplyTraceSettings(true);
    EXPECT_FALSE(Raw(nullptr, L"EnableMask").present);
    EXPECT_EQ(m_service->GetTraceSettings()->m_modules.size(), 0u);
}

TEST_F(TraceSettingsService, PathsOutsideTheLocalDrivesAndBadModuleNamesChangeNothing)
{
    std::wstring const longPath = L"C:\\" + std::wstring(517, L'a');
    for (std::wstring const path : {L"traces", L"..\\..\\etc", L"\\\\server\\share", L"\\\\.\\pipe\\x", L"C:rel",
                                    L"\\rooted", L"C:\\a\nb", L"C:\\a:stream", longPath.c_str()}) {
        SmartPtr<CTraceSettings> settings(new CTraceSettings);
        settings->m_common = Full(0, 0x8, 0x1, false, path);
        m_service->SetTraceSettings(SmartPtr<CTraceSettings const>(settings));
        EXPECT_THROW(m_service->ApplyTraceSettings(true), qe::Guard::CArgumentException);
        SmartPtr<CTraceSettings> module(new CTraceSettings);
        module->AddModule(L"m", Full(0, 0x8, 0x1, true, path));
        m_service->SetTraceSettings(SmartPtr<CTraceSettings const>(module));
        EXPECT_THROW(m_service->ApplyTraceSettings(true), qe::Guard::CArgumentException);
    }
    for (std::wstring const name : {L"a\\b", L""}) {
        SmartPtr<CTraceSettings> settings(new CTraceSettings);
        settings->AddModule(name, Full(0, 0x8, 0x1, false, L""));
        m_service->SetTraceSettings(SmartPtr<CTraceSettings const>(settings));
        EXPECT_THROW(m_service->ApplyTraceSettings(true), qe::Guard::CArgumentException);
    }
    EXPECT_FALSE(Raw(nullptr, L"EnableMask").present);
}

TEST(TraceSettings, ModulesKeepTheFirstItemOfAName)
{
    CTraceSettings settings;
    EXPECT_TRUE(settings.AddModule(L"m", Full(0, 1, 0, false, L"first")));
    EXPECT_FALSE(settings.AddModule(L"m", Full(0, 2, 0, false, L"second")));
    EXPECT_EQ(settings.m_modules.at(L"m").m_path, L"first");
    Item const fresh;
    EXPECT_EQ(fresh.m_outputs, 0u);
    EXPECT_FALSE(fresh.m_pathPresent);
}

TEST_F(TraceSettingsService, ManyThreadsSetApplyAndReadOneService)
{
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 6; ++t)
        threads.emplace_back([this, t] {
            for (unsigned i = 0; i < 20; ++i) {
                SmartPtr<CTraceSettings> settings(new CTraceSettings);
                settings->m_common = Full(0, 1u << (t % 4), 0x1, false, L"C:\\t");
                settings->AddModule(L"m" + std::to_wstring(t), Full(0, 0x2, 0x8, false, L""));
                m_service->SetTraceSettings(SmartPtr<CTraceSettings const>(settings));
                m_service->ApplyTraceSettings(true);
                EXPECT_EQ(m_service->GetTraceSettings()->m_common.m_path, L"C:\\t");
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(m_service->GetTraceSettings()->m_modules.size(), 6u);
}

} // namespace
