#pragma once
// The agent under the real service manager, for the end-to-end tests: a
// machine root of the test's own with velix-scm running, the harness program
// registered as the service "Tovrin", alice logged on in session 1, and the
// clients that announce tasks through the installer library as local
// programs do. The test installer library answers each task as the test
// wrote it below the machine root (tests/pendrel/pendrel_test.cpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/service_manager.h"
#include "platform/services.h"
#include "platform/utf16.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/task_handoff.h"
#include "registry_values.h"
#include "test_text.h"

namespace service_harness_test {

inline constexpr wchar_t kTraceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
inline constexpr wchar_t kAgentFolder[] = L"C:\\Program Files\\Vantorel";
// The distributive an install task names: its response file gives the locale.
inline constexpr wchar_t kDistributive[] = L"C:\\Distr\\Vantorel";
inline constexpr wchar_t kTray[] = L"\"C:\\Windows\\Temp\\Lumisk.exe\"";

inline bool Eventually(std::function<bool()> const& holds, std::chrono::seconds timeout = std::chrono::seconds(30))
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using tovrin_test::HostFile;
using tovrin_test::Narrow;
using tovrin_test::SetValue;
using tovrin_test::Utf16z;

inline std::wstring Wide(std::string const& text) { return std::wstring(text.begin(), text.end()); }

// A task id of the clients: the number in the last group.
inline std::wstring TaskId(int number)
{
    std::wstring digits = std::to_wstring(number);
    digits.insert(0, 12 - digits.size(), L'0');
    return L"{5E0A11CE-0000-4000-8000-" + digits + L"}";
}

// One client: its task, stored and announced, and its wait for the result
// on a thread of its own, as a client program waits. The waits are bounds for
// a slow machine, not the time a task takes: each ends with the result.
inline constexpr std::uint32_t kResultWaitMs = 60000;

struct Client {
    InstallTaskPtr task;
    // What the wait raised (its dump), empty when a result came.
    std::shared_future<std::wstring> waited;

    void Announce(std::uint32_t waitMs = kResultWaitMs)
    {
        task->Store();
        task->Run();
        InstallTaskPtr const held = task;
        waited = std::async(std::launch::async, [held, waitMs]() -> std::wstring {
                     try {
                         held->Wait(waitMs);
                     } catch (VtBase::CVtError const& error) {
                         // A wait that timed out, or a result that could not
                         // be read: no result is what the test sees.
                         return error.GetDump();
                     }
                     return std::wstring();
                 }).share();
    }
    // The wait has ended; its own bound comes first.
    bool Done() const
    {
        return waited.valid() &&
               waited.wait_for(std::chrono::milliseconds(kResultWaitMs) + std::chrono::seconds(30)) ==
                   std::future_status::ready;
    }
    bool Ended() const
    {
        return waited.valid() && waited.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // For a failure's message: why the wait brought no result.
    std::string Raised() const
    {
        if (!Ended())
            return " (the client still waits)";
        std::wstring const dump = waited.get();
        return dump.empty() ? std::string() : " (the client's wait raised: " + Narrow(dump) + ")";
    }

    // What the agent answered: the stored task's values for a persistent
    // task, the result mapping's for the others; nothing when none came.
    std::optional<std::uint32_t> Code() const
    {
        // The result fields are the waiting thread's until its wait has ended.
        if (!task->IsPersistent())
            return !Ended() || (task->GetResultText().empty() && task->GetResultCode() == 0)
                       ? std::nullopt
                       : std::optional<std::uint32_t>(task->GetResultCode());
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kTaskKeyPath) + task->GetId()).c_str(), 0, KEY_READ,
                          &key) != ERROR_SUCCESS)
            return std::nullopt;
        DWORD value = 0;
        DWORD size = sizeof value;
        DWORD type = 0;
        LSTATUS const status =
            RegQueryValueExW(key, L"Result", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS ? std::optional<std::uint32_t>(value) : std::nullopt;
    }
    std::wstring Xml() const
    {
        if (task->IsPersistent())
            return task->GetRegString(L"error");
        return Ended() ? task->GetResultText() : std::wstring();
    }
};

inline InstallTaskPtr MakeTask(int type, std::wstring const& id, int timeout = 0)
{
    switch (type) {
    case kTaskTypeInstall: return std::make_shared<CInstallTask>(id, kDistributive, timeout);
    case kTaskTypeRepair: return std::make_shared<CRepairTask>(id, timeout);
    case kTaskTypeUninstall: return std::make_shared<CUninstallTask>(id, timeout);
    case kTaskTypeUpgrade: return std::make_shared<CUpgradeTask>(id, L"", timeout, std::list<std::wstring>{}, 0);
    case kTaskTypeIsInstalled: return std::make_shared<CIsInstalledTask>(id, 1); // component 1; it has no timeout
    case kTaskTypeGetListPatches: return std::make_shared<CGetListPatchesTask>(id);
    default: return nullptr;
    }
}

// A machine root with the service manager's daemon, the harness registered
// as the agent's service (its program linked into the agent's folder of the
// root, where it writes its install-errors file), the traces of the agent in
// a file, and alice logged on in session 1.
class AgentService : public testing::Test {
protected:
    void SetUp() override
    {
        SetValue(kTraceKey, L"TracePath", REG_SZ, Utf16z(L"C:\\traces"));
        SetValue(std::wstring(kTraceKey) + L"\\Tovrin", L"EnableMask", REG_DWORD, {0x1E, 0, 0, 0});
        SetValue(std::wstring(kTraceKey) + L"\\Tovrin", L"ParamsMask", REG_DWORD, {1, 0, 0, 0});
        // What every Windows machine has: the control key the pre-shutdown
        // order lives in, and the XML parser's class.
        HKEY control = nullptr;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", &control), ERROR_SUCCESS);
        RegCloseKey(control);
        ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, L"Msxml2.DOMDocument.6.0\\CLSID", nullptr, REG_SZ,
                                  Utf16z(L"{88D96A05-F192-11D4-A65F-0040963251E5}").data(),
                                  static_cast<DWORD>(Utf16z(L"{88D96A05-F192-11D4-A65F-0040963251E5}").size())),
                  ERROR_SUCCESS);
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Windows\\Temp"));
        std::filesystem::create_directories(Root() + "/pendrel-test");
        std::string const distributive = platform::HostPathFromWindows(kDistributive);
        std::filesystem::create_directories(distributive);
        // The key as the response file names it: a Common key read in
        // another case does not keep its value.
        std::ofstream(distributive + "/VtInst.rsp", std::ios::binary)
            << "[Common]\r\nlocale=en-US\r\nSource=C:\\Distr\\Vantorel\r\n";
        ASSERT_EQ(platform::JoinDomain(L"CORP", L"corp.example"), ERROR_SUCCESS);
        ASSERT_EQ(platform::AddDomainAccount({L"alice", 1105, {}}), ERROR_SUCCESS);
        ASSERT_EQ(Wtsctl("logon 1 'CORP\\alice'"), 0);

        std::string const folder = platform::HostPathFromWindows(kAgentFolder);
        std::filesystem::create_directories(folder);
        m_program = folder + "/Tovrin.exe";
        std::error_code error;
        std::filesystem::create_hard_link(TOVRIN_SERVICE_HARNESS, m_program, error);
        if (error)
            std::filesystem::copy_file(TOVRIN_SERVICE_HARNESS, m_program);

        ASSERT_EQ(std::system(("\"" + std::string(VELIX_SCM_PROGRAM) + "\" start").c_str()), 0);
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr);
        // Delayed-stop reports every 250 ms rather than every 2 s.
        std::wstring const path = L"\"" + Wide(m_program) + L"\" --stop-pending-ms=250";
        m_service = CreateServiceW(m_manager, L"Tovrin", L"Vantorel - Installer Service", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_service, nullptr) << GetLastError();
        SERVICE_PRESHUTDOWN_INFO preshutdown{600000};
        ASSERT_TRUE(ChangeServiceConfig2W(m_service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown));
    }
    void TearDown() override
    {
        // A test that failed half-way leaves the daemon to be shut down here.
        platform::ShutdownServiceManager();
        // The service's processes say what a sanitizer found on the
        // daemon's log, which nothing else reads.
        std::string const log = HostFile(Root() + "/scm/velix-scm.log");
        for (char const* finding : {"Sanitizer", "runtime error"})
            EXPECT_EQ(log.find(finding), std::string::npos) << log;
        if (m_service)
            CloseServiceHandle(m_service);
        if (m_manager)
            CloseServiceHandle(m_manager);
    }

    static std::string Root() { return std::getenv("VELIX_ROOT"); }
    static int Wtsctl(std::string const& arguments)
    {
        return std::system(("\"" + std::string(VELIX_WTSCTL) + "\" " + arguments + " >/dev/null").c_str());
    }

    SERVICE_STATUS_PROCESS Status() const
    {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(m_service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                  &needed))
            status.dwCurrentState = 0;
        return status;
    }
    bool Reaches(DWORD state) const
    {
        return Eventually([&] { return Status().dwCurrentState == state; });
    }
    void StartAgent()
    {
        ASSERT_TRUE(StartServiceW(m_service, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(Reaches(SERVICE_RUNNING));
        // A task stored before the stored tasks are read would be queued
        // from both sides; the tests store theirs once the service reads
        // announcements only.
        ASSERT_TRUE(Eventually([] { return TracedLine("stored tasks queued"); })) << Traced();
    }

    // What the test installer library answers for the task.
    static void Answer(std::wstring const& id, std::string const& text)
    {
        std::ofstream(Root() + "/pendrel-test/" + Narrow(id)) << text << '\n';
    }
    static bool Marked(std::wstring const& id, char const* mark)
    {
        return std::filesystem::exists(Root() + "/pendrel-test/" + Narrow(id) + mark);
    }
    static void Release(std::wstring const& id) { std::ofstream(Root() + "/pendrel-test/" + Narrow(id) + ".release"); }
    static void ReleaseAll()
    {
        std::error_code error;
        for (auto const& entry : std::filesystem::directory_iterator(Root() + "/pendrel-test", error))
            if (!entry.path().has_extension())
                std::ofstream(entry.path().string() + ".release");
    }

    Client Announce(int type, std::wstring const& id, std::string const& answer, int timeout = 0)
    {
        Answer(id, answer);
        Client client{MakeTask(type, id, timeout), {}};
        client.Announce();
        return client;
    }

    // The agent's trace; a relaunched service begins it anew.
    static std::string Traced() { return HostFile(platform::HostPathFromWindows(L"C:\\traces\\Tovrin.log")); }
    static bool TracedLine(std::string const& text) { return Traced().find(text) != std::string::npos; }
    static std::string RestartLog() { return HostFile(Root() + "/system/shutdown.log"); }
    static std::string ErrorFile()
    {
        return HostFile(platform::HostPathFromWindows(std::wstring(kAgentFolder) + L"\\VtInstallError.xml"));
    }
    // The tray program's lines for session 1: the command line each.
    static std::vector<std::wstring> TrayLines()
    {
        std::string const bytes = HostFile(platform::HostPathFromWindows(L"C:\\ProgramData\\Lumisk\\Lumisk.log"));
        std::wstring const text =
            platform::FromUtf16LeBytes(reinterpret_cast<std::uint8_t const*>(bytes.data()),
                                       bytes.size() & ~std::size_t{1});
        std::wstring const prefix = std::wstring(L"1\tCORP\\alice\t") + kTray;
        std::vector<std::wstring> lines;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t const end = std::min(text.find(L"\r\n", at), text.size());
            std::wstring const line = text.substr(at, end - at);
            if (line.rfind(prefix, 0) == 0)
                lines.push_back(line.substr(prefix.size()));
            at = end + 2;
        }
        return lines;
    }
    static bool TrayShows(std::wstring const& switches)
    {
        return Eventually([&] {
            std::vector<std::wstring> const lines = TrayLines();
            return std::any_of(lines.begin(), lines.end(),
                               [&](std::wstring const& line) { return line.rfind(switches, 0) == 0; });
        });
    }

    // The states the service manager reports while the daemon shuts down,
    // read until it has gone; the shutdown runs on a thread of its own.
    struct Shutdown {
        Shutdown() = default;
        Shutdown(Shutdown&&) = default;
        // A test that failed half-way must not wait for a held task's bound.
        ~Shutdown() { ReleaseAll(); }
        std::future<int> done;
        std::future<std::vector<SERVICE_STATUS_PROCESS>> seen;
    };
    Shutdown StartShutdown()
    {
        Shutdown shutdown;
        std::shared_ptr<std::atomic<bool>> const finished = std::make_shared<std::atomic<bool>>(false);
        shutdown.done = std::async(std::launch::async, [finished] {
            int const code = std::system(("\"" + std::string(VELIX_SCM_PROGRAM) + "\" shutdown").c_str());
            *finished = true;
            return code;
        });
        shutdown.seen = std::async(std::launch::async, [this, finished] {
            std::vector<SERVICE_STATUS_PROCESS> states;
            while (!*finished) {
                SERVICE_STATUS_PROCESS const status = Status();
                if (status.dwCurrentState != 0 &&
                    (states.empty() || states.back().dwCurrentState != status.dwCurrentState ||
                     states.back().dwCheckPoint != status.dwCheckPoint))
                    states.push_back(status);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return states;
        });
        return shutdown;
    }

    platform::ScopedMachineRoot m_root;
    std::string m_program;
    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_service = nullptr;
};


} // namespace service_harness_test
