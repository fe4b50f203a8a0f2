// This program exports VtOutputDebugString, as the agent's host program does:
// the trace writer hands it every debugger line, and the break notice still
// goes to the debugger itself.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/vt_trace.h"
#include "platform/debug_output.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_exported;

} // namespace

extern "C" __attribute__((visibility("default"))) void VtOutputDebugString(char const* text)
{
    std::lock_guard lock(g_lock);
    g_exported.emplace_back(text);
}

namespace {

TEST(HostExport, DebuggerLinesGoToTheHostsExport)
{
    platform::ScopedMachineRoot root;
    std::vector<std::string> debugger;
    platform::SetDebugOutputSink([&](std::string_view text) { debugger.emplace_back(text); });
    wchar_t const key[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace\\Tovrin";
    DWORD const enable = 0x12;
    DWORD const params = 0x8;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"EnableMask", REG_DWORD, &enable, 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"ParamsMask", REG_DWORD, &params, 4), ERROR_SUCCESS);
    {
        VtBase::CVtTrace trace(L"Tovrin");
        trace.Trace(2, "to the host %d", 1);
        trace.Trace(16, L"stop");
    }
    platform::SetDebugOutputSink({});
    EXPECT_EQ(g_exported, (std::vector<std::string>{"to the host 1\r\n", "stop\r\n"}));
    EXPECT_EQ(debugger, (std::vector<std::string>{
                            "stop\r\n", "W> A break is requested after last output, but ommitted in release.\n"}));
}

} // namespace
