#include "tovrin/agent_globals.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/structured_exception.h"
#include "ko/xml.h"
#include "ko/xml_parser.h"
#include "platform/errors.h"
#include "platform/module.h"
#include "platform/exception_pointers.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "platform/vectored_handler.h"
#include "quornel/endpoint_address.h"
#include "quornel_shell/shell_trace.h"
#include "tovrin/agent_trace.h"
#include "tovrin/copy_filter.h"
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

// The writers are made once for the process by the first globals, with the
// settings found then; so the test runs in a process of its own (which also
// makes its own machine root), whose first globals meet the settings it wrote.
TEST(AgentGlobalsDeathTest, TheTraceWritersWriteUnderTheirComponentNames)
{
    std::string const style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string lines;
            {
                platform::ScopedMachineRoot const root;
                TraceToFiles({L"Tovrin", L"VtInstallLib", L"QuornelShell"});
                Tovrin::CAgentGlobals const globals;
                Tovrin::Trace().Trace(2, "agent");
                VtInstallLib::Trace().Trace(2, "installer");
                qox::ShellTraceService()->WriteTrace(qe::ITraceService::Information, L"shell");
                std::string const folder = root.Path() + "/c/traces/";
                lines = ReadFile(folder + "Tovrin.log") + "|" + ReadFile(folder + "VtInstallLib.log") + "|" +
                        ReadFile(folder + "QuornelShell.log");
            }
            std::fputs(lines.c_str(), stderr);
            std::exit(lines == "agent\r\n|installer\r\n|shell\r\n" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(AgentGlobals, TheFixedTablesHaveTheirShape)
{
    Tovrin::CAgentGlobals const globals;
    std::vector<CRuntimeEx> const& packages = RuntimePackages();
    ASSERT_EQ(packages.size(), 2u);
    // A product code that is not a braced upper-case GUID is never found installed.
    std::wregex const guid(L"\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    for (CRuntimeEx const& package : packages) {
        ASSERT_FALSE(package.m_productCodes.empty());
        EXPECT_TRUE(std::regex_match(package.m_productCodes[0].first, guid)) << package.m_resourceId;
        EXPECT_TRUE(std::regex_match(package.m_productCodes[0].second, guid)) << package.m_resourceId;
        for (std::size_t i = 1; i < package.m_productCodes.size(); ++i)
            EXPECT_TRUE(package.m_productCodes[i].first.empty() && package.m_productCodes[i].second.empty());
    }
    // The copy job compares lower-cased paths: a capital letter would never match.
    for (wchar_t const* folder : Tovrin::kCopyFilterFolders)
        EXPECT_EQ(strlower(std::wstring(folder)), folder);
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

LONG AnotherHandler(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

// kernel32 offers vectored handlers: the handler is registered once, in front
// of those there already, and removed at the end. Throw sites are not told
// that a handler does their work, since vectored handlers here hear of faults
// only.
TEST_F(AgentGlobals, TheFirstChanceHandlerIsRegisteredOnceFirstAndRemovedAtTheEnd)
{
    void* const another = AddVectoredExceptionHandler(1, &AnotherHandler);
    ASSERT_NE(another, nullptr);
    {
        Tovrin::CAgentGlobals const globals;
        EXPECT_NE(globals.FirstChanceHandler(), nullptr);
        EXPECT_EQ(platform::VectoredExceptionHandlers(),
                  (std::vector<PVECTORED_EXCEPTION_HANDLER>{&ko::first_chance_handler, &AnotherHandler}));
        EXPECT_FALSE(ko::first_chance_handler_registered());
    }
    EXPECT_EQ(platform::VectoredExceptionHandlers(), std::vector<PVECTORED_EXCEPTION_HANDLER>{&AnotherHandler});
    EXPECT_EQ(RemoveVectoredExceptionHandler(another), 1u);
}

} // namespace
