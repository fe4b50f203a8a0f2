#include "tovrin/agent_globals.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/structured_exception.h"
#include "ko/xml.h"
#include "ko/xml_parser.h"
#include "platform/builtin_module.h"
#include "platform/errors.h"
#include "platform/module.h"
#include "platform/exception_pointers.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "quornel/endpoint_address.h"
#include "quornel_shell/shell_trace.h"
#include "tovrin/agent_trace.h"
#include "tovrin/copy_filter.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/install_trace.h"
#include "vtinstalllib/runtime_packages.h"

namespace {

using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;

std::string ReadFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void SetTraceValue(std::wstring const& key, wchar_t const* name, DWORD type, std::vector<std::uint8_t> const& data)
{
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, type, data.data(),
                              static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
}

// Trace files below C:\traces for the sources, information level only.
void TraceToFiles(std::initializer_list<wchar_t const*> sources)
{
    std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    std::vector<std::uint8_t> path = platform::ToUtf16LeBytes(L"C:\\traces");
    path.insert(path.end(), {0, 0});
    SetTraceValue(key, L"TracePath", REG_SZ, path);
    for (wchar_t const* source : sources) {
        SetTraceValue(key + L"\\" + source, L"EnableMask", REG_DWORD, {2, 0, 0, 0});
        SetTraceValue(key + L"\\" + source, L"ParamsMask", REG_DWORD, {1, 0, 0, 0});
    }
}

// Writes an endpoint address as an object value and reads it back through
// the process's XML object factory.
SmartPtr<CEndpointAddress> RoundTrip(CEndpointAddress const& address)
{
    xml::pdocument doc;
    xml::pnode node = (doc << xml::element(L"root")) << xml::element(L"From");
    node.put_value(_value_t(SmartPtr<CEndpointAddress>(new CEndpointAddress(address))));
    return value_cast<SmartPtr<CEndpointAddress>>(node.get_value());
}

class AgentGlobals : public testing::Test {
protected:
    void SetUp() override
    {
        m_previous = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
    }
    void TearDown() override { xml::xml_register_factory(m_previous); }

    platform::ScopedMachineRoot m_root;

private:
    xml::factory_callback m_previous = nullptr;
};

TEST_F(AgentGlobals, TheTraceWritersWriteUnderTheirComponentNames)
{
    // The writers are made once a process and read their settings then, so
    // this runs in a process of its own, started afresh, whatever ran before.
    std::string const style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TraceToFiles({L"Tovrin", L"VtInstallLib", L"QuornelShell"});
            Tovrin::CAgentGlobals const globals;
            Tovrin::Trace().Trace(2, "agent");
            VtInstallLib::Trace().Trace(2, "installer");
            qox::ShellTraceService()->WriteTrace(qe::ITraceService::Information, L"shell");
            std::string const folder = m_root.Path() + "/c/traces/";
            std::string const texts = ReadFile(folder + "Tovrin.log") + "|" + ReadFile(folder + "VtInstallLib.log") +
                                      "|" + ReadFile(folder + "QuornelShell.log");
            bool const good = texts == "agent\r\n|installer\r\n|shell\r\n";
            std::fprintf(stderr, "traces: %s\n", good ? "as expected" : texts.c_str());
            std::fflush(stderr);
            std::_Exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "traces: as expected");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(AgentGlobals, TheFixedTablesHoldTheirValues)
{
    Tovrin::CAgentGlobals const globals;
    std::vector<CRuntimeEx> const& packages = RuntimePackages();
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0].m_resourceId, 20005);
    EXPECT_EQ(packages[0].m_installerFile, L"vcredist_x64.exe");
    EXPECT_EQ(packages[0].m_productCodes[0].first, L"{C874FB5A-1C85-460A-A4A9-CBCC3FAE7880}");
    EXPECT_EQ(packages[0].m_productCodes[0].second, L"{529D20E8-132A-4F1A-A25F-9211B8C943AC}");
    EXPECT_EQ(packages[1].m_resourceId, 20006);
    EXPECT_EQ(packages[1].m_installerFile, L"vcredist_x86.exe");
    EXPECT_EQ(packages[1].m_productCodes[0].first, L"{7D75664A-6C04-424C-82A1-EE88913E5F16}");
    EXPECT_EQ(packages[1].m_productCodes[0].second, L"{01FAEC41-B3BC-44F4-B185-5E8475AEB855}");
    for (CRuntimeEx const& package : packages)
        for (std::size_t i = 1; i < package.m_productCodes.size(); ++i)
            EXPECT_TRUE(package.m_productCodes[i].first.empty() && package.m_productCodes[i].second.empty());

    std::vector<std::wstring> const folders(std::begin(Tovrin::kCopyFilterFolders),
                                            std::end(Tovrin::kCopyFilterFolders));
    EXPECT_EQ(folders, (std::vector<std::wstring>{L"tools\\brelmont\\patches", L"tools\\microsoft\\prerequisites",
                                                  L"setup\\client\\x64"}));
    EXPECT_STREQ(FsUtils::kTemporaryFolderMarker, L".vttemp.");
}

TEST_F(AgentGlobals, EndpointAddressesAreReadBackOnlyWhileTheGlobalsLive)
{
    CEndpointAddress const address(CEndpointComponent(L"Service", L"Agent", L"HOST1", L"42"));
    {
        Tovrin::CAgentGlobals const globals;
        SmartPtr<CEndpointAddress> const back = RoundTrip(address);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->GetComponent().GetName(), L"HOST1");
        EXPECT_EQ(back->GetComponent().GetID(), L"42");
    }
    EXPECT_THROW(RoundTrip(address), EGeneric);
}

// This platform's kernel32 offers no vectored handlers, so the start-up
// registers none and throw sites keep doing the handler's work.
TEST_F(AgentGlobals, WithoutVectoredHandlersNoneIsRegistered)
{
    // Built-in exports stay for the life of the process: after the test below
    // in the same process, kernel32 has the functions.
    if (HMODULE const kernel32 = GetModuleHandleW(L"kernel32.dll");
        kernel32 && GetProcAddress(kernel32, "AddVectoredExceptionHandler"))
        GTEST_SKIP() << "a test before this one in this process gave kernel32 vectored handlers";
    Tovrin::CAgentGlobals const globals;
    EXPECT_EQ(globals.FirstChanceHandler(), nullptr);
    EXPECT_FALSE(ko::first_chance_handler_registered());
}

// Where kernel32 has them (here two functions added to it that record their
// calls), the handler is registered once, first, and removed at the end.
struct VectoredCalls {
    std::vector<std::pair<ULONG, PVECTORED_EXCEPTION_HANDLER>> added;
    std::vector<void*> removed;
} g_calls;
int g_handle;

void* RecordAdd(ULONG first, PVECTORED_EXCEPTION_HANDLER handler)
{
    g_calls.added.emplace_back(first, handler);
    return &g_handle;
}

ULONG RecordRemove(void* handle)
{
    g_calls.removed.push_back(handle);
    return 1;
}

TEST_F(AgentGlobals, TheFirstChanceHandlerIsRegisteredOnceFirstAndRemovedAtTheEnd)
{
    ASSERT_TRUE(platform::RegisterBuiltinModule(
        L"kernel32.dll", {{"AddVectoredExceptionHandler", reinterpret_cast<void*>(&RecordAdd)},
                          {"RemoveVectoredExceptionHandler", reinterpret_cast<void*>(&RecordRemove)}}));
    {
        Tovrin::CAgentGlobals const globals;
        ASSERT_EQ(g_calls.added.size(), 1u);
        EXPECT_EQ(g_calls.added[0].first, 1u);
        EXPECT_EQ(g_calls.added[0].second, &ko::first_chance_handler);
        EXPECT_EQ(globals.FirstChanceHandler(), &g_handle);
        EXPECT_TRUE(ko::first_chance_handler_registered());
        EXPECT_TRUE(g_calls.removed.empty());
    }
    EXPECT_EQ(g_calls.removed, std::vector<void*>{&g_handle});
    EXPECT_EQ(g_calls.added.size(), 1u);
    EXPECT_FALSE(ko::first_chance_handler_registered());
}

} // namespace
