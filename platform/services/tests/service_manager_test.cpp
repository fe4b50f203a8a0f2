// The registered services and their daemon, with real service processes
// (tests/support/test_service.cpp). The daemon runs on a thread of the test;
// one test runs the velix-scm program itself.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control_message.h"
#include "control_socket.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/service_manager.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "platform/handles.h"
#include "platform/utf16.h"

namespace {

// Turns each byte into one wide character, which is right for ASCII only. The paths and program
// names passed through here must therefore be ASCII.
std::wstring Wide(std::string const& text)
{
    return std::wstring(text.begin(), text.end());
}

// Reads what the log holds at this moment. A file that cannot be opened gives an empty list, so a
// test should wait for the service to stop before it compares the lines.
std::vector<std::string> Lines(std::string const& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Waits for a condition the daemon or a service brings about, polling; false
// after the time-out.
bool Eventually(std::function<bool()> const& holds, std::chrono::seconds timeout = std::chrono::seconds(20))
{
    // The steady clock keeps the time-out right even when the system time is changed during a
    // test.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried again after each sleep and before the deadline is looked at, so one
    // that came true during the last sleep still counts as met.
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives a test its own machine root, a log file in it and an open manager handle. The daemon is
// left out of SetUp on purpose of use: some tests register services before it starts, choose its
// time-outs, or run it as a separate program.
class ServiceManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        platform::ResetServices();
        m_log = m_root.Path() + "/services.log";
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override
    {
        // The daemon on the test's thread is stopped first, so the shutdown request that follows
        // can only meet a separate daemon program. Its result is ignored because false is the
        // normal answer when no daemon runs.
        StopDaemon();
        // A daemon program a failed test left running ends with its root.
        platform::ShutdownServiceManager();
        EXPECT_TRUE(CloseServiceHandle(m_manager));
    }

    // Run occupies its own thread until the daemon is stopped or shut down. This returns as soon
    // as the thread is created, so a test that depends on the daemon's start-up work has to wait
    // for its effect.
    void StartDaemon(platform::ServiceManagerTimeouts timeouts = {})
    {
        m_daemon = std::make_unique<platform::ServiceManager>(timeouts);
        m_thread = std::thread([this] { m_daemon->Run(); });
    }
    // The thread uses m_daemon, so it is joined before the object is destroyed. Without a daemon
    // this does nothing, which lets a test stop it early and TearDown call this again.
    void StopDaemon()
    {
        if (m_daemon) {
            m_daemon->Stop();
            m_thread.join();
            m_daemon.reset();
        }
    }

    // A registered test service; the handle is the caller's.
    SC_HANDLE Register(std::wstring const& name, std::wstring const& extra = L"",
                       DWORD start = SERVICE_DEMAND_START)
    {
        // The program is quoted so that a space in its path does not split it. The log path is its
        // first argument; extra is appended as it stands and must bring its own leading space, as
        // in " stepped".
        std::wstring const path = L"\"" + Wide(VELIX_TEST_SERVICE) + L"\" " + Wide(m_log) + extra;
        return CreateServiceW(m_manager, name.c_str(), (name + L" display").c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    }

    static SERVICE_STATUS_PROCESS Status(SC_HANDLE service)
    {
        // The structure starts zeroed. If the query fails, the expectation is recorded and the
        // state returned is 0, which is no service state, so Reaches keeps polling and does not
        // take it for an answer.
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                         sizeof status, &needed));
        return status;
    }

    // Polling can miss a state that passes quickly. Use this for states that last, such as running
    // or stopped, and not for a pending state the service may leave by itself.
    bool Reaches(SC_HANDLE service, DWORD state)
    {
        return Eventually([&] { return Status(service).dwCurrentState == state; });
    }

    // Declared first, so it is destroyed last: the log path, the daemon and the thread all go
    // before the root they depend on.
    platform::ScopedMachineRoot m_root;
    std::string m_log;
    SC_HANDLE m_manager = nullptr;
    std::unique_ptr<platform::ServiceManager> m_daemon;
    // Destroying a thread that is still joinable ends the whole program, so every path through a
    // test must lead to a join, here or in StopDaemon.
    std::thread m_thread;
};

TEST_F(ServiceManagerTest, ARegisteredServiceLivesInTheRegistryAndIsSeenByAnySpelling)
{
    SC_HANDLE const service = Register(L"VtAgent");
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(L"The agent")};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
    // The time-out is in milliseconds: 3,600,000 is one hour.
    SERVICE_PRESHUTDOWN_INFO preshutdown{3600000};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown));
    // SERVICE_NO_CHANGE and the null pointers leave their settings alone, so only the start type
    // and the group change. The checks of Type, ErrorControl and DisplayName below show that the
    // rest survived.
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                     L"Base", nullptr, nullptr, nullptr, nullptr, nullptr));

    HKEY key = nullptr;
    // The key is opened in lower case although the service was registered as VtAgent, since
    // registry key names ignore case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\vtagent", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    // Reads a DWORD from the open key. A missing value fails the expectation and gives 0, so the
    // comparison that follows fails as well.
    auto const number = [&](wchar_t const* name) {
        DWORD value = 0;
        DWORD size = sizeof value;
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS)
            << platform::ToUtf16(name).size();
        return value;
    };
    auto const text = [&](wchar_t const* name) {
        BYTE data[1024];
        DWORD size = sizeof data;
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, data, &size), ERROR_SUCCESS);
        // The stored size may include the terminator, so the text is cut at the first zero
        // character. If there is none, find gives npos and substr keeps the whole value.
        std::wstring value = platform::FromUtf16LeBytes(data, size);
        return value.substr(0, value.find(L'\0'));
    };
    EXPECT_EQ(number(L"Type"), SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(number(L"Start"), SERVICE_AUTO_START);
    EXPECT_EQ(number(L"ErrorControl"), SERVICE_ERROR_NORMAL);
    EXPECT_EQ(number(L"PreshutdownTimeout"), 3600000u);
    EXPECT_EQ(text(L"DisplayName"), L"VtAgent display");
    EXPECT_EQ(text(L"Description"), L"The agent");
    EXPECT_EQ(text(L"Group"), L"Base");
    // With start position 0, rfind can only match at the very beginning, which makes this a prefix
    // test. The rest of the image path is the log path, which differs between roots.
    EXPECT_EQ(text(L"ImagePath").rfind(L"\"" + Wide(VELIX_TEST_SERVICE) + L"\"", 0), 0u);
    RegCloseKey(key);

    // An empty description removes it; a null one keeps what is there.
    SERVICE_DESCRIPTIONW keep{nullptr};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &keep));
    SERVICE_DESCRIPTIONW none{const_cast<wchar_t*>(L"")};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &none));
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VtAgent", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD size = 0;
    // No data buffer is passed because only the existence of the value matters.
    EXPECT_EQ(RegQueryValueExW(key, L"Description", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);

    // A second handle under a third spelling. It stays open across the deletion below, which is
    // what brings out the difference between a marked service and an unknown one.
    SC_HANDLE const other = OpenServiceW(m_manager, L"VTAGENT", SERVICE_QUERY_STATUS);
    ASSERT_NE(other, nullptr);
    // No daemon: stopped, and it cannot be started.
    EXPECT_EQ(Status(other).dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Status(other).dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_FALSE(StartServiceW(other, 0, nullptr));
    EXPECT_EQ(GetLastError(), 1722u);

    EXPECT_TRUE(DeleteService(service));
    // Through a handle opened earlier the service is still reachable and is found already marked,
    // while a new open by name no longer finds it at all.
    EXPECT_FALSE(DeleteService(other));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(OpenServiceW(m_manager, L"VtAgent", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(other);
    CloseServiceHandle(service);
}

TEST_F(ServiceManagerTest, CreationRefusesWhatWindowsRefuses)
{
    // Takes the name for the first case, which asks for "twice" and so also shows that duplicates
    // are found regardless of case.
    SC_HANDLE const first = Register(L"Twice");
    ASSERT_NE(first, nullptr);
    CloseServiceHandle(first);
    // Each row spoils one argument and keeps the others valid, so the expected error can have only
    // that cause.
    struct Case {
        wchar_t const* name;
        DWORD type;
        DWORD start;
        wchar_t const* path;
        DWORD error;
    } const cases[] = {
        {L"twice", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"/bin/true", ERROR_SERVICE_EXISTS},
        {L"", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"/bin/true", ERROR_INVALID_NAME},
        {L"a\\b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"/bin/true", ERROR_INVALID_NAME},
        {L"a/b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"/bin/true", ERROR_INVALID_NAME},
        {L"NoPath", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr, ERROR_INVALID_PARAMETER},
        {L"BadType", 0x40, SERVICE_DEMAND_START, L"/bin/true", ERROR_INVALID_PARAMETER},
        {L"BadStart", SERVICE_WIN32_OWN_PROCESS, 5, L"/bin/true", ERROR_INVALID_PARAMETER},
        // Boot and system start are for drivers only.
        {L"BootProcess", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, L"/bin/true", ERROR_INVALID_PARAMETER},
    };
    for (Case const& c : cases) {
        // Clears the code left by the previous row. Several rows expect the same error, and a
        // stale one could otherwise pass for a fresh refusal.
        SetLastError(0);
        EXPECT_EQ(CreateServiceW(m_manager, c.name, nullptr, SERVICE_ALL_ACCESS, c.type, c.start,
                                 SERVICE_ERROR_NORMAL, c.path, nullptr, nullptr, nullptr, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), c.error) << platform::ToUtf16(c.name).size() << " " << c.error;
    }
    // A name the host process defined in-process is taken as well.
    platform::DefineService(L"W3SVC");
    EXPECT_EQ(Register(L"w3svc"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    platform::ResetServices();
}

TEST_F(ServiceManagerTest, AStartedServiceRunsAsItsOwnProcessAndStopsWithRisingCheckPoints)
{
    StartDaemon();
    // In the stepped mode the service holds its stop at each check point until the test sets an
    // event, so the pending states below stay put long enough to be checked.
    SC_HANDLE const service = Register(L"Stepper", L" stepped");
    ASSERT_NE(service, nullptr);
    // The start arguments reach the service and come back in its first log line, "Stepper start
    // one two".
    wchar_t const* args[] = {L"one", L"two"};
    ASSERT_TRUE(StartServiceW(service, 2, args)) << GetLastError();
    ASSERT_TRUE(Reaches(service, SERVICE_RUNNING));
    // One snapshot serves all the process checks, so they speak of the same process id.
    SERVICE_STATUS_PROCESS const running = Status(service);
    EXPECT_NE(running.dwProcessId, 0u);
    EXPECT_NE(running.dwProcessId, static_cast<DWORD>(::getpid()));
    // Signal 0 delivers nothing; the call only tells whether a process with this id exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(running.dwProcessId), 0), 0);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

    // The handler reports the first check point before it returns.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    // The status handed back is the one after the handler has run, so it already shows the pending
    // stop with its first check point and a wait hint of 5000 ms.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(status.dwCheckPoint, 1u);
    EXPECT_EQ(status.dwWaitHint, 5000u);
    // Stopping: no further control is taken.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);

    // The name is what joins this event to the service in its other process. It is an auto-reset
    // event that starts unset, so each SetEvent lets one wait through and then closes again.
    HANDLE const step = CreateEventW(nullptr, FALSE, FALSE, L"Stepper.step");
    ASSERT_NE(step, nullptr);
    ASSERT_TRUE(SetEvent(step));
    // The second SetEvent must wait for this. Setting an event that is still set has no further
    // effect, so two quick calls could count as one and leave the service waiting.
    ASSERT_TRUE(Eventually([&] { return Status(service).dwCheckPoint == 2; }));
    EXPECT_EQ(Status(service).dwCurrentState, SERVICE_STOP_PENDING);
    ASSERT_TRUE(SetEvent(step));
    ASSERT_TRUE(Reaches(service, SERVICE_STOPPED));
    SERVICE_STATUS_PROCESS const stopped = Status(service);
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    // A service reports that it has stopped while its process is still alive, so the process id
    // turns 0 a little later and needs a wait of its own.
    EXPECT_TRUE(Eventually([&] { return Status(service).dwProcessId == 0; }));
    CloseHandle(step);

    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // The log is compared as a whole, so it also shows what did not happen: the second stop,
    // refused while the first was pending, never reached the handler.
    EXPECT_EQ(Lines(m_log), (std::vector<std::string>{"Stepper start one two", "Stepper interrogate", "Stepper stop",
                                                      "Stepper stopped"}));
    CloseServiceHandle(service);
}

TEST_F(ServiceManagerTest, AKilledServiceIsReportedStoppedAndCanStartAgain)
{
    StartDaemon();
    SC_HANDLE const service = Register(L"Victim");
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    ASSERT_TRUE(Reaches(service, SERVICE_RUNNING));
    // SIGKILL cannot be caught, so the service has no chance to report its stop. The state awaited
    // next can only come from the daemon noticing that the process ended.
    ASSERT_EQ(::kill(static_cast<pid_t>(Status(service).dwProcessId), SIGKILL), 0);
    ASSERT_TRUE(Reaches(service, SERVICE_STOPPED));
    EXPECT_EQ(Status(service).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    // Unlike after an ordinary stop, no wait is needed: the daemon learns of this stop from the
    // end of the process itself.
    EXPECT_EQ(Status(service).dwProcessId, 0u);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(Reaches(service, SERVICE_RUNNING));
    // The new run starts with a clear exit code and does not keep the ERROR_PROCESS_ABORTED of the
    // killed one.
    EXPECT_EQ(Status(service).dwWin32ExitCode, 0u);
    CloseServiceHandle(service);
}

TEST_F(ServiceManagerTest, AStrangerCannotSpeakForAService)
{
    StartDaemon();
    SC_HANDLE const service = Register(L"Guarded");
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    ASSERT_TRUE(Reaches(service, SERVICE_RUNNING));

    // This process did not start it: its greeting is refused, and a status it
    // sends anyway changes nothing.
    int const socket = platform::scm::Connect();
    ASSERT_GE(socket, 0);
    // The message is written to the control socket directly, below the service functions, because
    // those offer no way to greet the daemon under another service's name.
    platform::scm::Message hello;
    hello.kind = platform::scm::Kind::Hello;
    hello.Text(L"Guarded");
    ASSERT_TRUE(platform::scm::Send(socket, hello));
    std::optional<platform::scm::Message> const answer = platform::scm::Receive(socket);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, platform::scm::Kind::Reply);
    // The first field of a reply is the error code of the request.
    EXPECT_EQ(answer->NumberAt(0), ERROR_ACCESS_DENIED);
    platform::scm::Message forged;
    forged.kind = platform::scm::Kind::Status;
    // The seven numbers follow the order of SERVICE_STATUS, with the type first and the state
    // second. If the daemon took them, Guarded would show as stopped although its process runs on.
    for (DWORD value : {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0u, 0u, 0u, 0u, 0u}) {
        forged.Number(value);
    }
    // The result is not checked because the daemon may already have closed the connection after
    // refusing the greeting.
    platform::scm::Send(socket, forged);
    // No further message arrives: the forged status gets no reply at all, not even an error.
    EXPECT_FALSE(platform::scm::Receive(socket).has_value());
    ::close(socket);
    EXPECT_EQ(Status(service).dwCurrentState, SERVICE_RUNNING);

    // Nor does the service's own program, run by somebody else.
    std::string const command = std::string("\"") + VELIX_TEST_SERVICE + "\" " + m_log;
    int const code = std::system(command.c_str());
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A program
    // ended by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 63) << code;
    EXPECT_EQ(Status(service).dwCurrentState, SERVICE_RUNNING);
    SERVICE_STATUS status{};
    // The real service still takes controls after both attempts, so its own connection to the
    // daemon was not disturbed by them.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(Reaches(service, SERVICE_STOPPED));
    CloseServiceHandle(service);
}

TEST_F(ServiceManagerTest, ControlsAndStartsThatCannotBeCarriedOut)
{
    StartDaemon();
    SC_HANDLE const idle = Register(L"Idle");
    ASSERT_NE(idle, nullptr);
    SERVICE_STATUS status{};
    // A control to send and the error it must leave behind.
    struct Case {
        DWORD control;
        DWORD error;
    };
    // The service is registered but has not been started, so even a harmless interrogate has
    // nobody to answer it.
    for (Case const c : {Case{SERVICE_CONTROL_STOP, ERROR_SERVICE_NOT_ACTIVE},
                         Case{SERVICE_CONTROL_INTERROGATE, ERROR_SERVICE_NOT_ACTIVE}}) {
        EXPECT_FALSE(ControlService(idle, c.control, &status));
        EXPECT_EQ(GetLastError(), c.error);
    }
    ASSERT_TRUE(StartServiceW(idle, 0, nullptr));
    ASSERT_TRUE(Reaches(idle, SERVICE_RUNNING));
    for (Case const c : {Case{2 /* pause: not accepted */, ERROR_INVALID_SERVICE_CONTROL},
                         Case{77 /* not a control */, ERROR_INVALID_SERVICE_CONTROL},
                         // Only the daemon's own shutdown sends these.
                         Case{SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_SERVICE_CONTROL},
                         Case{SERVICE_CONTROL_PRESHUTDOWN, ERROR_INVALID_SERVICE_CONTROL},
                         Case{200 /* a user control the handler does not know */, ERROR_CALL_NOT_IMPLEMENTED}}) {
        // The first four controls get the same error for different reasons, while 200 lies in the
        // range for user-defined controls, 128 to 255, and is passed on. Its error is therefore
        // the handler's own answer.
        EXPECT_FALSE(ControlService(idle, c.control, &status));
        EXPECT_EQ(GetLastError(), c.error) << c.control;
    }

    // A disabled service, a program that is missing and one that never
    // reaches its dispatcher.
    ASSERT_TRUE(ChangeServiceConfigW(idle, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    // Disabling the service above did not end the running process; it only bars the next start.
    // The stop comes first so that the refusal below is about being disabled and not about already
    // running.
    ASSERT_TRUE(ControlService(idle, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(Reaches(idle, SERVICE_STOPPED));
    EXPECT_FALSE(StartServiceW(idle, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    SC_HANDLE const missing = CreateServiceW(m_manager, L"Missing", nullptr, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                             L"/bin/no-such-program", nullptr, nullptr, nullptr, nullptr, nullptr);
    // Registration accepted a path that leads nowhere; the program is looked for only when the
    // service is started, and the error comes back from the start call.
    EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A program that ends without calling in.
    SC_HANDLE const quitter = CreateServiceW(m_manager, L"Quitter", nullptr, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                             L"/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
    // The program exits at once, yet the caller sees the same error as for one that stays silent
    // until the time-out. Both mean that the service never connected.
    EXPECT_FALSE(StartServiceW(quitter, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_TRUE(Reaches(quitter, SERVICE_STOPPED));
    for (SC_HANDLE handle : {idle, missing, quitter}) {
        CloseServiceHandle(handle);
    }
}

TEST_F(ServiceManagerTest, AProcessThatNeverCallsInIsEndedAfterTheStartTimeOut)
{
    // The first value is the start time-out, cut to 200 ms so that the test need not wait long for
    // the daemon to give up.
    StartDaemon(platform::ServiceManagerTimeouts{200, 30000, 20000});
    SC_HANDLE const silent = CreateServiceW(m_manager, L"Silent", nullptr, SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                            L"/bin/sleep 30", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(silent, nullptr);
    EXPECT_FALSE(StartServiceW(silent, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    // The program would sleep for 30 seconds, but Reaches gives up after 20. A stop seen here
    // therefore comes from the daemon and not from the program's own end.
    EXPECT_TRUE(Reaches(silent, SERVICE_STOPPED));
    EXPECT_EQ(Status(silent).dwProcessId, 0u);
    CloseServiceHandle(silent);
}

TEST_F(ServiceManagerTest, ADriverIsRecordedNeverLoaded)
{
    StartDaemon();
    SC_HANDLE const driver = CreateServiceW(m_manager, L"vtflt", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                            L"\\SystemRoot\\system32\\drivers\\vtflt.sys", nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    ASSERT_NE(driver, nullptr) << GetLastError();
    // The start succeeds although the path names no program that could run here, because nothing
    // is launched for a driver.
    ASSERT_TRUE(StartServiceW(driver, 0, nullptr)) << GetLastError();
    // A single look is enough: with no process to wait for, the driver counts as running when the
    // start call returns.
    SERVICE_STATUS_PROCESS const running = Status(driver);
    EXPECT_EQ(running.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(running.dwServiceType, SERVICE_KERNEL_DRIVER);
    EXPECT_EQ(running.dwProcessId, 0u);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(driver, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    // The stop is complete in the reply itself, with no pending state in between, since there is
    // no handler to wait for.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    CloseServiceHandle(driver);
}

// A driver's key caught half-written by the daemon's start (its type there,
// its start value not yet) is not taken for a boot-start driver.
TEST_F(ServiceManagerTest, AServiceKeyWithoutItsStartValueIsNotStartedWithTheDaemon)
{
    // The keys are written through the registry because CreateServiceW takes a start type as an
    // argument, and this test needs a service that has none.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\halfdrv", &key),
              ERROR_SUCCESS);
    DWORD const type = SERVICE_KERNEL_DRIVER;
    ASSERT_EQ(RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<BYTE const*>(&type), sizeof type),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // A boot-start driver listed after it: once that one runs, the daemon's
    // start has looked at both.
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\zzbootdrv", &key),
              ERROR_SUCCESS);
    // SERVICE_BOOT_START is 0, the value a variable would hold if a failed read went unnoticed.
    // That is how a missing Start could pass for a boot start, and why halfdrv is the case to
    // test.
    DWORD const boot = SERVICE_BOOT_START;
    ASSERT_EQ(RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<BYTE const*>(&type), sizeof type),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<BYTE const*>(&boot), sizeof boot),
              ERROR_SUCCESS);
    RegCloseKey(key);
    StartDaemon();
    SC_HANDLE const booted = OpenServiceW(m_manager, L"zzbootdrv", SERVICE_ALL_ACCESS);
    ASSERT_NE(booted, nullptr) << GetLastError();
    // This wait is what makes the check of halfdrv meaningful. Looking at once could find it
    // stopped merely because the daemon had not come to it yet.
    ASSERT_TRUE(Reaches(booted, SERVICE_RUNNING));
    CloseServiceHandle(booted);
    SC_HANDLE const driver = OpenServiceW(m_manager, L"halfdrv", SERVICE_ALL_ACCESS);
    ASSERT_NE(driver, nullptr) << GetLastError();
    EXPECT_EQ(Status(driver).dwCurrentState, SERVICE_STOPPED);
    // The missing value keeps the driver out of the automatic start only; a start on request still
    // works.
    ASSERT_TRUE(StartServiceW(driver, 0, nullptr)) << GetLastError();
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(driver, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    CloseServiceHandle(driver);
}

TEST_F(ServiceManagerTest, ShutdownSendsPreshutdownInTheListedOrderThenEndsTheDaemon)
{
    // Registered before the daemon starts: the auto-start ones run at its
    // start. Stubborn takes PRESHUTDOWN and runs on, so its short time-out is
    // waited out; Legacy takes SHUTDOWN only; Delta never runs.
    struct Service {
        wchar_t const* name;
        // Appended to the command line as it is, hence the leading space; an empty mode is the
        // plain service.
        wchar_t const* mode;
        DWORD start;
        // One hour for the services that stop when asked, so a daemon that waited out the full
        // time would be plain to see, and 50 ms for Stubborn, whose time has to run out.
        DWORD preshutdownMs;
    } const services[] = {
        {L"Alpha", L"", SERVICE_AUTO_START, 3600000},   {L"Bravo", L"", SERVICE_AUTO_START, 3600000},
        {L"Charlie", L"", SERVICE_AUTO_START, 3600000}, {L"Delta", L"", SERVICE_DEMAND_START, 3600000},
        {L"Stubborn", L" stubborn", SERVICE_AUTO_START, 50}, {L"Legacy", L" legacy", SERVICE_AUTO_START, 3600000},
    };
    std::vector<SC_HANDLE> handles;
    for (Service const& service : services) {
        // The handles keep the order of the table, so index i means the same service in both, and
        // handles[3] is Delta.
        handles.push_back(Register(service.name, service.mode, service.start));
        ASSERT_NE(handles.back(), nullptr);
        SERVICE_PRESHUTDOWN_INFO preshutdown{service.preshutdownMs};
        ASSERT_TRUE(ChangeServiceConfig2W(handles.back(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown));
    }
    HKEY control = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", &control), ERROR_SUCCESS);
    // A REG_MULTI_SZ value ends each name with a zero character and the list with one more. It is
    // put together in pieces because a literal with zeros inside would be cut at the first. The
    // lower-case "charlie" must still match Charlie, and NotThere, which names no service, must be
    // passed over.
    std::wstring const order = std::wstring(L"charlie") + L'\0' + L"NotThere" + L'\0' + L"Stubborn" + L'\0' +
                               L"Alpha" + L'\0' + L'\0';
    // Registry strings are stored as UTF-16 in little-endian order, so the wide string is
    // converted and its size given in bytes.
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(order);
    ASSERT_EQ(RegSetValueExW(control, L"PreshutdownOrder", 0, REG_MULTI_SZ, bytes.data(),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(control);

    StartDaemon(platform::ServiceManagerTimeouts{30000, 30000, 100});
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (services[i].start == SERVICE_AUTO_START) {
            // Shutdown may begin only when all of these run. One still starting could miss its
            // control, and the order compared below would vary from run to run.
            ASSERT_TRUE(Reaches(handles[i], SERVICE_RUNNING)) << i;
        }
    }
    EXPECT_EQ(Status(handles[3]).dwCurrentState, SERVICE_STOPPED);
    ASSERT_TRUE(platform::ShutdownServiceManager());
    // The shutdown request makes Run return by itself, so the thread is joined without a call to
    // Stop.
    m_thread.join();
    // Leaves nothing for StopDaemon in TearDown, which would otherwise join the same thread a
    // second time and throw.
    m_daemon.reset();

    std::vector<std::string> shutdowns;
    for (std::string const& line : Lines(m_log)) {
        // "preshutdown" contains "shutdown", so this keeps both kinds of line in one list, and the
        // comparison can check their order against each other.
        if (line.find("shutdown") != std::string::npos) {
            shutdowns.push_back(line);
        }
    }
    // The listed ones first, then the rest in the daemon's order; SHUTDOWN
    // after every PRESHUTDOWN, and the one still running is ended.
    EXPECT_EQ(shutdowns, (std::vector<std::string>{"Charlie preshutdown", "Stubborn preshutdown", "Alpha preshutdown",
                                                   "Bravo preshutdown", "Stubborn shutdown", "Legacy shutdown"}));
    // A second request finds no daemon to take it.
    EXPECT_FALSE(platform::ShutdownServiceManager());
    for (SC_HANDLE handle : handles) {
        // The state is asked for after the daemon has gone, and every service, Stubborn included,
        // has to read as stopped.
        EXPECT_EQ(Status(handle).dwCurrentState, SERVICE_STOPPED);
        CloseServiceHandle(handle);
    }
}

TEST_F(ServiceManagerTest, ManyThreadsDriveTheSameServicesAtOnce)
{
    StartDaemon();
    std::vector<SC_HANDLE> handles;
    for (wchar_t const* name : {L"One", L"Two"}) {
        handles.push_back(Register(name));
        ASSERT_NE(handles.back(), nullptr);
    }
    // Atomic because all eight threads count in them; they are read only after the joins.
    std::atomic<int> started{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The number t is captured by value because the loop goes on changing it while the thread
        // runs. The rest is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            // The even threads take One and the odd ones Two, so four threads compete for each
            // service.
            SC_HANDLE const service = handles[static_cast<std::size_t>(t) % handles.size()];
            // Of the four starts for a service only one may win. The others must be told that it
            // is already running, even when they arrive while it is still starting.
            if (StartServiceW(service, 0, nullptr)) {
                ++started;
            } else if (GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
                ++unexpected;
            }
            for (int i = 0; i < 10; ++i) {
                SERVICE_STATUS status{};
                // A service that has been launched but is not ready yet may refuse the control, so
                // that error is allowed. Any other one counts as unexpected.
                if (!ControlService(service, SERVICE_CONTROL_INTERROGATE, &status) &&
                    GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
                    ++unexpected;
                }
                // The result is dropped, but Status checks for itself that the query succeeded,
                // which is the point here while other threads start and control the service.
                Status(service);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // One successful start for each of the two services, out of eight attempts.
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(unexpected.load(), 0);
    for (SC_HANDLE handle : handles) {
        // The threads may have finished while a service was still starting, and a stop sent too
        // early would be refused.
        ASSERT_TRUE(Reaches(handle, SERVICE_RUNNING));
        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(handle, SERVICE_CONTROL_STOP, &status)) << GetLastError();
        EXPECT_TRUE(Reaches(handle, SERVICE_STOPPED));
        CloseServiceHandle(handle);
    }
}

TEST_F(ServiceManagerTest, AMachineRootTooDeepForASocketAddressStillWorks)
{
    // A socket address holds 108 bytes; a checkout far below /root has
    // longer paths than that.
    std::string deep = m_root.Path();
    // Each round adds 26 characters. A root of 30, for example, grows to 186 after six rounds,
    // which is still under 200, and ends at 212 after the seventh.
    while (deep.size() < 200) {
        deep += "/a-rather-long-folder-name";
    }
    // The folders must exist before the root is switched to them, since the log and the daemon's
    // files go there.
    ASSERT_EQ(std::system(("mkdir -p \"" + deep + "\"").c_str()), 0);
    ::setenv("VELIX_ROOT", deep.c_str(), 1);
    // Changing the variable is not enough for this process, which has to read it again. Processes
    // started from now on inherit the new value.
    platform::ReloadMachineRoot();
    // Makes sure that the root is longer than a socket address can hold; a shorter one would let
    // the test pass without trying anything.
    ASSERT_GT(platform::MachineRoot().size(), 108u);
    // Register puts m_log into the command line, so it has to be changed before the service is
    // registered.
    m_log = deep + "/services.log";
    StartDaemon();
    SC_HANDLE const service = Register(L"Deep");
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(Reaches(service, SERVICE_RUNNING));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(Reaches(service, SERVICE_STOPPED));
    CloseServiceHandle(service);
    // The daemon is stopped while the deep root is still in force, so that it ends under the same
    // root it was started with. TearDown then works with the original one.
    StopDaemon();
    ::setenv("VELIX_ROOT", m_root.Path().c_str(), 1);
    platform::ReloadMachineRoot();
    // m_log still holds the full deep path, so the log is found although the root has been
    // switched back.
    EXPECT_EQ(Lines(m_log), (std::vector<std::string>{"Deep start", "Deep stop", "Deep stopped"}));
}

TEST_F(ServiceManagerTest, TheDaemonProgramRunsARegisteredServiceThatStopsOnRequest)
{
    SC_HANDLE const service = Register(L"Program");
    ASSERT_NE(service, nullptr);
    // Quoted for the shell, because the path of the program may contain spaces.
    std::string const scm = std::string("\"") + VELIX_SCM_PROGRAM + "\"";
    // The command must come back while the daemon keeps running, and the calls below use it
    // without any wait, so they rely on it being ready by then.
    ASSERT_EQ(std::system((scm + " start").c_str()), 0);
    // A second daemon for the same root is refused.
    EXPECT_NE(std::system((scm + " serve 2>/dev/null").c_str()), 0);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(Reaches(service, SERVICE_RUNNING));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(Reaches(service, SERVICE_STOPPED));
    EXPECT_EQ(std::system((scm + " shutdown").c_str()), 0);
    // The first shutdown ended the daemon, so the same command now has to fail. Its message is
    // expected and thrown away.
    EXPECT_NE(std::system((scm + " shutdown 2>/dev/null").c_str()), 0);
    // No preshutdown line appears, because the service had already stopped when the daemon was
    // shut down.
    EXPECT_EQ(Lines(m_log), (std::vector<std::string>{"Program start", "Program stop", "Program stopped"}));
    CloseServiceHandle(service);
}

TEST_F(ServiceManagerTest, ARebootShutsTheDaemonDownInOrderAndStartsItAgain)
{
    std::vector<SC_HANDLE> handles;
    for (wchar_t const* name : {L"First", L"Second"}) {
        handles.push_back(Register(name, L"", SERVICE_AUTO_START));
        ASSERT_NE(handles.back(), nullptr);
    }
    HKEY control = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", &control), ERROR_SUCCESS);
    // The reverse of the order of registration, so the log can show this order only if the list
    // was followed.
    std::wstring const order = std::wstring(L"Second") + L'\0' + L"First" + L'\0' + L'\0';
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(order);
    ASSERT_EQ(RegSetValueExW(control, L"PreshutdownOrder", 0, REG_MULTI_SZ, bytes.data(),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(control);

    std::string const scm = std::string("\"") + VELIX_SCM_PROGRAM + "\"";
    // The folder of the daemon program, everything before the last slash: "/x/bin/velix-scm" gives
    // "/x/bin". The script is given it through --bin.
    std::string const bin = std::string(VELIX_SCM_PROGRAM).substr(0, std::string(VELIX_SCM_PROGRAM).rfind('/'));
    ASSERT_EQ(std::system((scm + " start").c_str()), 0);
    for (SC_HANDLE handle : handles) {
        ASSERT_TRUE(Reaches(handle, SERVICE_RUNNING));
    }
    // Kept from before the reboot; a different process id afterwards shows that the service was
    // started anew and did not simply run on.
    DWORD const before = Status(handles[0]).dwProcessId;
    // The script's path is a string literal that joins with the quotes around it at compile time,
    // while the root and the folder are added at run time. All three are quoted for the shell.
    ASSERT_EQ(std::system(("\"" VELIX_REBOOT_SCRIPT "\" \"" + m_root.Path() + "\" --bin \"" + bin + "\"").c_str()), 0);
    // Up again, with its auto-start services in new processes.
    for (SC_HANDLE handle : handles) {
        ASSERT_TRUE(Reaches(handle, SERVICE_RUNNING));
    }
    EXPECT_NE(Status(handles[0]).dwProcessId, before);
    // Shuts down the second daemon, which adds its own pair of preshutdown lines to the log.
    EXPECT_EQ(std::system((scm + " shutdown").c_str()), 0);
    std::vector<std::string> preshutdowns;
    for (std::string const& line : Lines(m_log)) {
        if (line.find(" preshutdown") != std::string::npos) {
            preshutdowns.push_back(line);
        }
    }
    // Two rounds in the listed order: the first from the reboot, the second from the shutdown
    // after it. The log is not emptied in between.
    EXPECT_EQ(preshutdowns, (std::vector<std::string>{"Second preshutdown", "First preshutdown", "Second preshutdown",
                                                      "First preshutdown"}));
    // A root without a daemon reboots without starting one.
    ASSERT_EQ(std::system(("\"" VELIX_REBOOT_SCRIPT "\" \"" + m_root.Path() + "\" --bin \"" + bin + "\"").c_str()), 0);
    // A failing shutdown is the proof that the script left no daemon behind.
    EXPECT_NE(std::system((scm + " shutdown 2>/dev/null").c_str()), 0);
    for (SC_HANDLE handle : handles) {
        CloseServiceHandle(handle);
    }
}

} // namespace
