// The installer library's service control over the platform's service
// manager, with a real service process (the platform's test service).

#include "vtinstalllib/service_control.h"

#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/service_manager.h"
#include "platform/sync.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/registry_key.h"
#include "vtbase/vt_error.h"

namespace service_control_test {

constexpr DWORD kFail = static_cast<DWORD>(E_FAIL);
constexpr wchar_t kGroupOrder[] = L"SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder";

// Keeps the lines the library traces.
class KeptTrace : public VtBase::CVtTrace {
public:
    KeptTrace() : CVtTrace(L"ServiceControlTest") {}
    void TraceV(unsigned, wchar_t const* format, va_list args) override
    {
        std::wstring line = platform::VFormatW(format, args);
        line.erase(0, line.find_first_not_of(L' '));
        lines.push_back(line);
    }
    bool IsEnabled() override { return true; }
    bool IsLevelEnabled(unsigned) override { return true; }
    bool Has(std::wstring const& line) const
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<std::wstring> lines;
};

std::wstring Wide(std::string const& text)
{
    return std::wstring(text.begin(), text.end());
}

class ServiceControlTest : public testing::Test {
protected:
    void SetUp() override
    {
        VtBase::SetModuleTrace(&m_trace);
    }
    void TearDown() override
    {
        if (m_daemon) {
            m_daemon->Stop();
            m_thread.join();
        }
        VtBase::SetModuleTrace(nullptr);
    }
    void StartDaemon()
    {
        m_daemon = std::make_unique<platform::ServiceManager>();
        m_thread = std::thread([this] { m_daemon->Run(); });
    }
    // No arguments: the whole path is quoted as one program name. The test
    // service logs to the machine root then.
    static std::wstring ServicePath() { return Wide(VELIX_TEST_SERVICE); }
    DWORD Create(wchar_t const* name, DWORD type, DWORD start, std::wstring const& path)
    {
        return CreateDriver(name, name, SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    static std::wstring Text(wchar_t const* name, wchar_t const* value)
    {
        VtBase::CRegistryKey key(HKEY_LOCAL_MACHINE);
        std::wstring text;
        key.Open((std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + name).c_str(), false, KEY_READ);
        key.GetString(value, text, L"");
        return text;
    }
    static DWORD Number(wchar_t const* name, wchar_t const* value)
    {
        VtBase::CRegistryKey key(HKEY_LOCAL_MACHINE);
        DWORD number = 0;
        key.Open((std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + name).c_str(), false, KEY_READ);
        key.GetDWORD(value, &number, 0);
        return number;
    }
    static std::vector<std::wstring> Groups()
    {
        VtBase::CRegistryKey key(HKEY_LOCAL_MACHINE);
        std::vector<std::wstring> list;
        key.Open(kGroupOrder, false, KEY_READ);
        key.GetMultiString(L"List", list);
        return list;
    }
    static void SetGroups(std::vector<std::wstring> const& list)
    {
        VtBase::CRegistryKey key(HKEY_LOCAL_MACHINE);
        ASSERT_EQ(key.Open(kGroupOrder, true, KEY_ALL_ACCESS), ERROR_SUCCESS);
        ASSERT_EQ(key.SetMultiString(L"List", list), ERROR_SUCCESS);
    }
    void Stop(wchar_t const* name)
    {
        SC_HANDLE const manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE const service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
        SERVICE_STATUS status{};
        EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (IsServiceRunning(name) == 0 || (QueryServiceStatus(service, &status) &&
                                               status.dwCurrentState != SERVICE_STOPPED)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }

    platform::ScopedMachineRoot m_root;
    KeptTrace m_trace;
    std::unique_ptr<platform::ServiceManager> m_daemon;
    std::thread m_thread;
};

TEST_F(ServiceControlTest, ACreatedServiceStartsAsARunningProcessWithItsDescriptionAndPreshutdownTime)
{
    StartDaemon();
    ASSERT_EQ(Create(L"VtAgentTest", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ServicePath()), 0u);
    EXPECT_EQ(Text(L"VtAgentTest", L"ImagePath"), L"\"" + ServicePath() + L"\"");
    VtSetServiceDescriptionByName(L"VtAgentTest", L"Installs the product");
    SetServiceShutdownTime(L"VtAgentTest", 3600);
    EXPECT_EQ(IsServiceRunning(L"VtAgentTest"), 1u);
    std::vector<std::wstring> args{L"-a", L"b"};
    ASSERT_EQ(StartDriver(L"VtAgentTest", 20000, args), 0u);
    EXPECT_TRUE(args.empty());
    EXPECT_EQ(IsServiceRunning(L"VtAgentTest"), 0u);
    EXPECT_TRUE(m_trace.Has(L"IsServiceRunning { VtAgentTest QueryServiceStatus: 4}"));
    EXPECT_TRUE(m_trace.Has(L"SERVICE_RUNNING"));
    EXPECT_TRUE(m_trace.Has(L"VtAgentTest,20000"));
    EXPECT_EQ(Text(L"VtAgentTest", L"Description"), L"Installs the product");
    EXPECT_EQ(Number(L"VtAgentTest", L"PreshutdownTimeout"), 3600000u);
    // Started again while it runs: success.
    std::vector<std::wstring> none;
    EXPECT_EQ(StartDriver(L"VtAgentTest", 0, none), 0u);
    Stop(L"VtAgentTest");
    EXPECT_EQ(IsServiceRunning(L"VtAgentTest"), 1u);
}

TEST_F(ServiceControlTest, AZeroTimeOutQueriesOnce)
{
    StartDaemon();
    // A driver is recorded running at once; the held service stays starting.
    ASSERT_EQ(Create(L"vtflt", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, L"C:\\drivers\\vtflt.sys"), 0u);
    std::vector<std::wstring> none;
    m_trace.lines.clear();
    EXPECT_EQ(StartDriver(L"vtflt", 0, none), 0u);
    EXPECT_EQ(m_trace.lines, (std::vector<std::wstring>{L"StartDriver", L"{", L"vtflt,0", L"SERVICE_RUNNING",
                                                        L"Starting driver time out", L"}"}));

    ASSERT_EQ(Create(L"Held", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ServicePath()), 0u);
    m_trace.lines.clear();
    std::vector<std::wstring> held{L"held"};
    EXPECT_EQ(StartDriver(L"Held", 0, held), kFail);
    EXPECT_EQ(m_trace.lines, (std::vector<std::wstring>{L"StartDriver", L"{", L"Held,0", L"SERVICE_START_PENDING",
                                                        L"Starting driver time out", L"}"}));
    HANDLE const step = CreateEventW(nullptr, FALSE, FALSE, L"Held.step");
    SetEvent(step);
    std::vector<std::wstring> again;
    EXPECT_EQ(StartDriver(L"Held", 0, again), 0u); // running or starting: already there
    CloseHandle(step);
}

TEST_F(ServiceControlTest, MissingServicesAndAMissingManager)
{
    // No daemon: a registered service is simply not running.
    ASSERT_EQ(Create(L"Idle", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ServicePath()), 0u);
    EXPECT_EQ(IsServiceRunning(L"Idle"), 1u);
    EXPECT_EQ(IsServiceRunning(L"NoSuchService"), 1u);
    std::vector<std::wstring> none;
    m_trace.lines.clear();
    EXPECT_EQ(StartDriver(L"NoSuchService", 1000, none), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(m_trace.Has(L"OpenService: 0x424"));
    EXPECT_EQ(StartDriver(L"Idle", 1000, none), 1722u);
    EXPECT_TRUE(m_trace.Has(L"StartService: 0x6ba"));
    EXPECT_THROW(SetServiceShutdownTime(L"NoSuchService", 10), VtBase::CVtError);
    try {
        VtSetServiceDescriptionByName(L"NoSuchService", L"x");
        ADD_FAILURE();
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), ERROR_SERVICE_DOES_NOT_EXIST);
        EXPECT_EQ(error.Value(L"Function"), L"VtSetServiceDescriptionByName");
    }
    // By handle a failure is traced only.
    VtSetServiceDescriptionByHandle(nullptr, L"x");
}

TEST_F(ServiceControlTest, BinaryPathsAreQuotedOnlyForOwnProcesses)
{
    struct Case {
        wchar_t const* name;
        DWORD type;
        DWORD start;
        wchar_t const* path;
        wchar_t const* registered;
    } const cases[] = {
        {L"Own", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, L"C:\\Vt\\agent.exe -s", L"\"C:\\Vt\\agent.exe -s\""},
        {L"Quoted", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, L"\"C:\\Vt\\a b.exe\"", L"\"C:\\Vt\\a b.exe\""},
        {L"HalfQuoted", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"\"C:\\Vt\\a.exe", L"\"C:\\Vt\\a.exe\""},
        {L"Shared", SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, L"C:\\Vt\\host.exe -k", L"C:\\Vt\\host.exe -k"},
        {L"BootDrv", SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START, L"C:\\x\\vtboot.sys", L"system32\\drivers\\vtboot.sys"},
        {L"SysDrv", SERVICE_FILE_SYSTEM_DRIVER, SERVICE_SYSTEM_START, L"C:\\x\\vtfs.sys",
         L"\\SystemRoot\\system32\\drivers\\vtfs.sys"},
        {L"DemandDrv", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, L"C:\\x\\vtd.sys", L"C:\\x\\vtd.sys"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Create(c.name, c.type, c.start, c.path), 0u) << c.registered;
        EXPECT_EQ(Text(c.name, L"ImagePath"), c.registered);
    }
    EXPECT_EQ(ValidateDriverPath(SERVICE_BOOT_START, L"vtboot.sys"), L"system32\\drivers\\");
    EXPECT_EQ(ValidateDriverPath(7, L"C:\\x\\vtboot.sys"), L"");
    EXPECT_TRUE(m_trace.Has(L"CreateDriver { Shared, Shared, 32, 2, C:\\Vt\\host.exe -k}"));
}

TEST_F(ServiceControlTest, AnExistingServiceIsReconfiguredOnlyWhenItIsTheSameProgram)
{
    ASSERT_EQ(Create(L"VtAgent", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"C:\\Vt\\agent.exe"), 0u);
    // The same program again: its settings change.
    ASSERT_EQ(Create(L"VtAgent", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, L"c:\\vt\\AGENT.exe"), 0u);
    EXPECT_EQ(Number(L"VtAgent", L"Start"), SERVICE_AUTO_START);
    EXPECT_TRUE(m_trace.Has(L"CreateDriver { VtAgent, VtAgent, 16, 2, c:\\vt\\AGENT.exe Service exists.}"));
    // Another program of the same name is not taken over.
    EXPECT_EQ(Create(L"VtAgent", SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, L"C:\\Other\\evil.exe"),
              ERROR_SERVICE_EXISTS);
    EXPECT_EQ(Text(L"VtAgent", L"ImagePath"), L"\"c:\\vt\\AGENT.exe\"");
    EXPECT_EQ(Number(L"VtAgent", L"Start"), SERVICE_AUTO_START);
}

TEST_F(ServiceControlTest, ServiceGroupsAreAddedMovedAndComparedExactly)
{
    // Without the key nothing is made.
    EXPECT_EQ(AddNewServiceGroup(L"Vt", nullptr, false), 0u);
    EXPECT_TRUE(Groups().empty());
    EXPECT_EQ(AddNewServiceGroup(nullptr, nullptr, false), kFail);
    EXPECT_EQ(AddNewServiceGroup(L"", nullptr, false), kFail);

    struct Case {
        wchar_t const* group;
        wchar_t const* before;
        bool force;
        std::vector<std::wstring> after;
    } const cases[] = {
        {L"Vt", L"Base", false, {L"Boot", L"Vt", L"Base", L"Filter"}},
        {L"Vt", L"Boot", false, {L"Boot", L"Vt", L"Base", L"Filter"}},   // listed, not forced: unchanged
        {L"Vt", L"Boot", true, {L"Vt", L"Boot", L"Base", L"Filter"}},    // forced: moved
        {L"vt", L"Missing", false, {L"Vt", L"Boot", L"Base", L"Filter", L"vt"}}, // other case: missing
        {L"Last", nullptr, false, {L"Vt", L"Boot", L"Base", L"Filter", L"vt", L"Last"}},
    };
    SetGroups({L"Boot", L"Base", L"Filter"});
    for (Case const& c : cases) {
        EXPECT_EQ(AddNewServiceGroup(c.group, c.before, c.force), 0u);
        EXPECT_EQ(Groups(), c.after) << c.group << " " << c.force;
    }
    // A driver's load-order group joins the list when it is created.
    ASSERT_EQ(CreateDriver(L"vtgrp", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                           SERVICE_ERROR_NORMAL, L"C:\\x\\vtgrp.sys", L"VtFilters", L"Boot", nullptr, nullptr,
                           nullptr, nullptr),
              0u);
    EXPECT_EQ(Groups(), (std::vector<std::wstring>{L"Vt", L"VtFilters", L"Boot", L"Base", L"Filter", L"vt", L"Last"}));
    EXPECT_EQ(Text(L"vtgrp", L"Group"), L"VtFilters");
}

} // namespace service_control_test
