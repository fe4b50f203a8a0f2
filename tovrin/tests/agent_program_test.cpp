// The agent program "Tovrin.exe" itself, run as a process of a machine root
// of the test's own, from the agent's folder below it, with the service
// manager's daemon running there: its registration, its restart of the
// service, the upgrade task it stores and announces, and the dispatcher it
// enters otherwise. What it leaves is read back from the service manager,
// the registry and the stored tasks.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/service_manager.h"
#include "platform/services.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/task_handoff.h"
#include "support/test_text.h"

namespace agent_program_test {

constexpr wchar_t kAgentFolder[] = L"C:\\Program Files\\Brelmont\\Vantorel Agent";
constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Tovrin";

bool Soon(std::function<bool()> const& holds)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class AgentProgram : public testing::Test {
protected:
    void SetUp() override
    {
        // The agent's trace in a file of the root.
        std::wstring const traceKey = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
        std::vector<std::uint8_t> folder = platform::ToUtf16LeBytes(L"C:\\traces");
        folder.insert(folder.end(), {0, 0});
        DWORD const mask = 0x1E;
        DWORD const params = 1;
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, traceKey.c_str(), L"TracePath", REG_SZ, folder.data(),
                                  static_cast<DWORD>(folder.size())),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (traceKey + L"\\Tovrin").c_str(), L"EnableMask", REG_DWORD,
                                  &mask, sizeof mask),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (traceKey + L"\\Tovrin").c_str(), L"ParamsMask", REG_DWORD,
                                  &params, sizeof params),
                  ERROR_SUCCESS);
        HKEY control = nullptr;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", &control), ERROR_SUCCESS);
        RegCloseKey(control);
        m_program = Install(kAgentFolder);
        ASSERT_EQ(std::system(("\"" + std::string(VELIX_SCM_PROGRAM) + "\" start").c_str()), 0);
    }
    void TearDown() override { platform::ShutdownServiceManager(); }

    // The program linked (or copied) into the folder; its Windows path.
    static std::wstring Install(std::wstring const& folder)
    {
        std::string const host = platform::HostPathFromWindows(folder);
        std::filesystem::create_directories(host);
        std::error_code error;
        std::filesystem::create_hard_link(TOVRIN_PROGRAM, host + "/Tovrin.exe", error);
        if (error)
            std::filesystem::copy_file(TOVRIN_PROGRAM, host + "/Tovrin.exe");
        return folder + L"\\Tovrin.exe";
    }

    // Runs the program with the text after its quoted path; its exit code.
    static DWORD Run(std::wstring const& program, std::wstring const& arguments)
    {
        std::wstring line = L"\"" + program + L"\"";
        if (!arguments.empty())
            line += L" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            ADD_FAILURE() << "not started: " << GetLastError();
            return 0xFFFFFFFF;
        }
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
        DWORD code = 0xFFFFFFFF;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return code;
    }
    DWORD Run(std::wstring const& arguments) const { return Run(m_program, arguments); }

    static std::string Traced()
    {
        return tovrin_test::HostFile(platform::HostPathFromWindows(L"C:\\traces\\Tovrin.log"));
    }
    static bool Registered()
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }
    // A value's bytes; nothing when it is missing.
    static std::vector<std::uint8_t> Raw(wchar_t const* key, wchar_t const* name)
    {
        HKEY opened = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened) != ERROR_SUCCESS)
            return {};
        std::vector<std::uint8_t> data(4096);
        DWORD size = static_cast<DWORD>(data.size());
        DWORD type = 0;
        if (RegQueryValueExW(opened, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            size = 0;
        RegCloseKey(opened);
        data.resize(size);
        return data;
    }
    static DWORD Dword(wchar_t const* name)
    {
        std::vector<std::uint8_t> const data = Raw(kServiceKey, name);
        DWORD value = 0xFFFFFFFF;
        if (data.size() == sizeof value)
            std::memcpy(&value, data.data(), sizeof value);
        return value;
    }
    // A text value without its terminator (a multi-string's zero characters
    // kept between its texts).
    static std::wstring Text(wchar_t const* name, wchar_t const* key = kServiceKey)
    {
        std::vector<std::uint8_t> const data = Raw(key, name);
        std::wstring text = platform::FromUtf16LeBytes(data.data(), data.size() & ~std::size_t{1});
        while (!text.empty() && text.back() == L'\0')
            text.pop_back();
        return text;
    }
    static DWORD State()
    {
        SC_HANDLE const manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE const service = manager ? OpenServiceW(manager, L"Tovrin", SERVICE_ALL_ACCESS) : nullptr;
        SERVICE_STATUS status{};
        if (!service || !QueryServiceStatus(service, &status))
            status.dwCurrentState = 0;
        if (service)
            CloseServiceHandle(service);
        if (manager)
            CloseServiceHandle(manager);
        return status.dwCurrentState;
    }
    static std::vector<InstallTaskPtr> StoredTasks()
    {
        InstallTaskQueue queue;
        std::mutex lock;
        GetStoredTasks(queue, lock);
        // The stored values, as the runner reloads them.
        for (InstallTaskPtr const& task : queue)
            task->Load();
        return std::vector<InstallTaskPtr>(queue.begin(), queue.end());
    }

    platform::ScopedMachineRoot m_root;
    std::wstring m_program;
};

TEST_F(AgentProgram, RegistersItselfAsTheAgentService)
{
    for (wchar_t const* word : {L"/SCM", L"-scm"}) {
        SCOPED_TRACE(tovrin_test::Narrow(word));
        // Registered anew, the same path reconfigures what is there.
        EXPECT_EQ(Run(word), 0u);
        EXPECT_EQ(Text(L"ImagePath"), L"\"" + m_program + L"\"");
        EXPECT_EQ(Dword(L"Start"), static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(Dword(L"Type"), static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(Dword(L"PreshutdownTimeout"), 3600000u);
        EXPECT_EQ(Text(L"DisplayName"), L"Vantorel - Installer Service");
        EXPECT_EQ(Text(L"Description"), L"Vantorel - Installer Service");
    }
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(AgentProgram, RegistrationComesBeforeTheRestart)
{
    EXPECT_EQ(Run(L"/SCM -restart"), 0u);
    EXPECT_TRUE(Registered());
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED)) << "not started";
}

// A program whose path does not fit the 260 characters the name is read
// into is not registered under a path cut short.
TEST_F(AgentProgram, APathLongerThanTheBufferIsNotRegistered)
{
    std::wstring folder = kAgentFolder;
    while (folder.size() < 270)
        folder += L"\\" + std::wstring(40, L'd');
    std::wstring const program = Install(folder);
    EXPECT_EQ(Run(program, L"/SCM"), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_FALSE(Registered());
}

// The relaunch word: the stopped service is started again; it then runs as
// the agent under the service manager and stops when told.
TEST_F(AgentProgram, TheRestartWordStartsTheStoppedService)
{
    ASSERT_EQ(Run(L"/SCM"), 0u);
    EXPECT_EQ(Run(L"/RESTART"), 0u);
    ASSERT_TRUE(Soon([] { return State() == SERVICE_RUNNING; })) << State() << Traced();
    SC_HANDLE const manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE const service = OpenServiceW(manager, L"Tovrin", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_TRUE(Soon([] { return State() == SERVICE_STOPPED; })) << State();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    EXPECT_NE(Traced().find("Tovrin version 8.8.15891.0 compiled at "), std::string::npos) << Traced();
    EXPECT_NE(Traced().find("Main shutdown"), std::string::npos) << Traced();
    // The agent service's own start: first in the pre-shutdown order.
    EXPECT_EQ(Text(L"PreshutdownOrder", L"SYSTEM\\CurrentControlSet\\Control"), L"Tovrin");
}

// The stored upgrade task's source folder as the word's value gives it. With
// no agent service to announce it to, the program ends with the error of the
// announcement; the task stays stored for the agent's next start.
TEST_F(AgentProgram, UpgradePathStoresTheTaskWithItsSource)
{
    struct Case {
        char const* what;
        wchar_t const* arguments;
        wchar_t const* source;
    } const cases[] = {
        {"quoted", L"/UpgradePath:\"D:\\Dist Folder\"", L"D:\\Dist Folder"},
        {"unquoted: the value ends at the blank", L"/UpgradePath:D:\\Dist Folder", L"D:\\Dist"},
        {"no value", L"-upgradepath", L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteStoredTasks();
        EXPECT_NE(Run(c.arguments), 0u) << "no agent took it";
        std::vector<InstallTaskPtr> const tasks = StoredTasks();
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0]->GetType(), kTaskTypeUpgrade);
        EXPECT_EQ(tasks[0]->GetSource(), c.source);
        std::wstring const id = tasks[0]->GetId();
        EXPECT_EQ(id.size(), 38u);
        EXPECT_EQ(id.front(), L'{');
        EXPECT_EQ(id.back(), L'}');
    }
}

TEST_F(AgentProgram, UpgradePathAnnouncesTheTaskToTheAgent)
{
    CTaskAnnouncementObjects objects;
    EXPECT_EQ(Run(L"/UpgradePath:D:\\Dist"), 0u);
    TaskAnnouncement announcement;
    ASSERT_TRUE(objects.WaitAnnouncement(0, announcement));
    EXPECT_EQ(announcement.type, kTaskTypeUpgrade);
    std::vector<InstallTaskPtr> const tasks = StoredTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->GetId(), announcement.id);
    EXPECT_EQ(tasks[0]->GetSource(), L"D:\\Dist");
}

// Without a recognised word the program is the service; started by anyone
// but the service manager, the dispatcher's failure is its exit code.
TEST_F(AgentProgram, OtherwiseItEntersTheDispatcher)
{
    for (wchar_t const* arguments : {L"", L"SCM", L"/unknown -words"}) {
        SCOPED_TRACE(tovrin_test::Narrow(arguments));
        EXPECT_EQ(Run(arguments), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    }
    EXPECT_FALSE(Registered());
}

} // namespace agent_program_test
