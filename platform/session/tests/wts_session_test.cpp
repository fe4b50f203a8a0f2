// The session table as separate processes share it: wtsctl runs as its own
// process, and its events reach windows of this one.

#include "platform/wts_session.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/module.h"
#include "platform/scoped_machine_root.h"

namespace {

struct ToolRun {
    int status;
    std::string output;
};

// Runs wtsctl with the arguments (quoted for the shell) and collects what it writes.
ToolRun Wtsctl(std::vector<std::string> const& arguments)
{
    std::string command = std::string("'") + VELIX_WTSCTL + "'";
    for (std::string const& a : arguments)
        command += " '" + a + "'";
    command += " 2>&1";
    ToolRun run{-1, {}};
    FILE* const pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        run.output += buffer;
    int const status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Me()
{
    passwd const* const entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

class SessionTable : public ::testing::Test {
protected:
    void SetUp() override { platform::ReloadMachineRoot(); }
    void TearDown() override { platform::ReloadMachineRoot(); }

    platform::ScopedMachineRoot m_root;
};

LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND MakeWindow()
{
    WNDCLASSW c{};
    c.lpfnWndProc = &Procedure;
    c.lpszClassName = L"SessionTableTestWindow";
    if (!RegisterClassW(&c) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return nullptr;
    return CreateWindowExW(0, L"SessionTableTestWindow", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// The next message for the window, waiting for it until a deadline far
// beyond what posting it takes on a loaded machine.
bool NextMessage(HWND window, MSG& message)
{
    using std::chrono::steady_clock;
    auto const deadline = steady_clock::now() + std::chrono::seconds(60);
    while (!PeekMessageW(&message, window, 0, 0, PM_REMOVE)) {
        long long const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min(left, 100LL)), QS_ALLPOSTMESSAGE);
    }
    return true;
}

TEST_F(SessionTable, WtsctlChangesTheTableAndRefusesBadCommandLines)
{
    std::string const me = Me();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        char const* says; // part of what it writes
    };
    Case const cases[] = {
        {{"logon", "1", me}, 0, ""},
        {{"logon", "2", me}, 0, ""},
        {{"logon", "2", me}, 1, "exists already"},
        {{"logon", "3", "no-such-account-here"}, 1, "no user account"},
        {{"logon", "3", "bad:name"}, 2, "not a valid account name"},
        {{"logon", "0", me}, 2, "from 1 to 65535"},
        {{"logon", "65536", me}, 2, "from 1 to 65535"},
        {{"logon", "4"}, 2, "needs ID and USER"},
        {{"reboot", "4", me}, 2, "unknown command"},
        {{}, 2, "no command"},
        {{"disconnect", "2", "somebody-else"}, 1, "another user"},
        {{"disconnect", "2", me}, 0, ""},
        {{"disconnect", "2"}, 1, "disconnected already"},
        {{"logoff", "7"}, 1, "no such session"},
        {{"logoff", "1", me}, 0, ""},
        {{"list", "extra"}, 2, "no arguments"},
    };
    for (Case const& c : cases) {
        std::string shown;
        for (std::string const& a : c.arguments)
            shown += a + " ";
        ToolRun const run = Wtsctl(c.arguments);
        EXPECT_EQ(run.status, c.status) << shown << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << shown << run.output;
    }
    ToolRun const list = Wtsctl({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.output, "0\tdisconnected\tServices\t\n2\tdisconnected\tRDP-Tcp#2\t" + me + "\n");
}

TEST_F(SessionTable, EnumerationListsSessionZeroFirstAndTheTableInOrder)
{
    ASSERT_EQ(platform::LogonSession(5, L"alice"), ERROR_SUCCESS);
    ASSERT_EQ(platform::LogonSession(1, L"bob"), ERROR_SUCCESS);
    ASSERT_EQ(platform::LogonSession(3, L"DOMAIN\\carol"), ERROR_SUCCESS);
    ASSERT_EQ(platform::DisconnectSession(5), ERROR_SUCCESS);

    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    ASSERT_EQ(count, 4u);
    struct Expected {
        DWORD id;
        wchar_t const* station;
        WTS_CONNECTSTATE_CLASS state;
    };
    Expected const expected[] = {{0, L"Services", WTSDisconnected},
                                 {1, L"Console", WTSActive},
                                 {3, L"RDP-Tcp#3", WTSActive},
                                 {5, L"RDP-Tcp#5", WTSDisconnected}};
    for (DWORD k = 0; k < count; ++k) {
        EXPECT_EQ(sessions[k].SessionId, expected[k].id);
        EXPECT_STREQ(sessions[k].pWinStationName, expected[k].station);
        EXPECT_EQ(sessions[k].State, expected[k].state);
    }
    WTSFreeMemory(sessions);
    EXPECT_EQ(platform::SessionUser(3), std::optional<std::wstring>(L"DOMAIN\\carol"));
    EXPECT_EQ(platform::SessionUser(0), std::nullopt);
    EXPECT_EQ(platform::SessionUser(4), std::nullopt);
}

TEST_F(SessionTable, CallsRefuseWhatWindowsRefuses)
{
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    struct Case {
        HANDLE server;
        DWORD reserved;
        DWORD version;
        DWORD error;
    };
    Case const cases[] = {{reinterpret_cast<HANDLE>(1), 0, 1, ERROR_INVALID_HANDLE},
                          {nullptr, 1, 1, ERROR_INVALID_PARAMETER},
                          {nullptr, 0, 2, ERROR_INVALID_PARAMETER}};
    for (Case const& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(WTSEnumerateSessionsW(c.server, c.reserved, c.version, &sessions, &count));
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    EXPECT_FALSE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 0, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_FALSE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 9, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_CTX_WINSTATION_NOT_FOUND);
    EXPECT_EQ(platform::LogonSession(0, L"alice"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platform::LogonSession(2, L"a\tb"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platform::LogonSession(2, std::wstring(105, L'a')), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platform::DisconnectSession(2), ERROR_CTX_WINSTATION_NOT_FOUND);
    SetLastError(0);
    EXPECT_FALSE(WTSRegisterSessionNotification(reinterpret_cast<HWND>(0x1234), NOTIFY_FOR_ALL_SESSIONS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(SessionTable, TheTableHoldsAtMostItsBound)
{
    ASSERT_EQ(platform::LogonSession(1, L"u"), ERROR_SUCCESS); // makes the folder
    std::string text;
    for (std::size_t id = 1; id <= platform::kMaxSessions + 5; ++id)
        text += std::to_string(id) + "\t0\tu\n";
    FILE* const table = std::fopen((platform::MachineRoot() + "/sessions/table").c_str(), "w");
    ASSERT_NE(table, nullptr);
    std::fputs(text.c_str(), table);
    std::fclose(table);
    EXPECT_EQ(platform::LogonSession(platform::kMaxSessions + 1, L"u"), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(platform::ListSessions().size(), platform::kMaxSessions + 1);
}

TEST_F(SessionTable, ConcurrentWtsctlProcessesLoseNoLogon)
{
    // Each process reads, changes and writes the table: only the lock keeps
    // one from writing over another's logon.
    std::string const me = Me();
    std::string command;
    for (int id = 1; id <= 8; ++id)
        command += std::string("'") + VELIX_WTSCTL + "' logon " + std::to_string(id) + " '" + me + "' & ";
    command += "wait";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(platform::ListSessions().size(), 9u);
}

TEST_F(SessionTable, EventsOfAnotherProcessReachARegisteredWindow)
{
    HWND const window = MakeWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS));
    std::string const me = Me();
    struct Step {
        std::vector<std::string> arguments;
        WPARAM event;
        LPARAM session;
    };
    Step const steps[] = {{{"logon", "3", me}, WTS_SESSION_LOGON, 3},
                          {{"logon", "1", me}, WTS_SESSION_LOGON, 1},
                          {{"disconnect", "3"}, WTS_REMOTE_DISCONNECT, 3},
                          {{"disconnect", "1"}, WTS_CONSOLE_DISCONNECT, 1},
                          {{"logoff", "3", me}, WTS_SESSION_LOGOFF, 3}};
    for (Step const& step : steps) {
        ASSERT_EQ(Wtsctl(step.arguments).status, 0) << step.arguments[0];
        MSG message{};
        ASSERT_TRUE(NextMessage(window, message)) << step.arguments[0];
        EXPECT_EQ(message.hwnd, window);
        EXPECT_EQ(message.message, WM_WTSSESSION_CHANGE);
        EXPECT_EQ(message.wParam, step.event);
        EXPECT_EQ(message.lParam, step.session);
    }
    // A logoff through the call is heard as well.
    ASSERT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 1, TRUE));
    MSG message{};
    ASSERT_TRUE(NextMessage(window, message));
    EXPECT_EQ(message.wParam, WTS_SESSION_LOGOFF);
    EXPECT_EQ(message.lParam, 1);

    ASSERT_TRUE(WTSUnRegisterSessionNotification(window));
    ASSERT_EQ(platform::LogonSession(4, L"u"), ERROR_SUCCESS);
    EXPECT_FALSE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(SessionTable, OnlyWindowsThatAskedHearOfOtherSessions)
{
    HWND const all = MakeWindow();
    HWND const own = MakeWindow();
    ASSERT_TRUE(all && own);
    ASSERT_TRUE(WTSRegisterSessionNotification(all, NOTIFY_FOR_ALL_SESSIONS));
    ASSERT_TRUE(WTSRegisterSessionNotification(own, NOTIFY_FOR_THIS_SESSION)); // this process is in session 0
    ASSERT_EQ(platform::LogonSession(2, L"u"), ERROR_SUCCESS);
    MSG message{};
    EXPECT_TRUE(NextMessage(all, message));
    EXPECT_FALSE(PeekMessageW(&message, own, 0, 0, PM_REMOVE));
    DestroyWindow(all);
    DestroyWindow(own);
}

TEST_F(SessionTable, AWindowThatIsGoneLosesItsRegistration)
{
    HWND const window = MakeWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS));
    ASSERT_TRUE(DestroyWindow(window));
    ASSERT_EQ(platform::LogonSession(2, L"u"), ERROR_SUCCESS);
    SetLastError(0);
    EXPECT_FALSE(WTSUnRegisterSessionNotification(window));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SessionTable, TheTableFileIsReadStrictly)
{
    struct Case {
        char const* text;
        std::size_t sessions;
    };
    Case const cases[] = {
        {"1\t0\talice\n2\t4\tbob\n", 2},
        {"1\t0\talice", 1},                 // no final line break
        {"0\t0\talice\n", 0},               // session 0 is never in the file
        {"1\t5\talice\n", 0},               // only active and disconnected
        {"1\t0\t\n", 0},                    // no user
        {"1\t0\ta:b\n", 0},                 // not a name
        {"1\t0\talice\n1\t0\tbob\n", 1},    // the first of an id counts
        {"65536\t0\talice\n", 0},           // above the highest id
        {"1\t0\talice\textra\n", 0},        // a field too many
        {"01x\t0\talice\n", 0},             // not a number
        {"1\t0\t\xC3\xA9mile\n", 1},        // UTF-8
        {"1\t0\t\xC3\n", 0},                // cut UTF-8
        {"1\t0\t\xC0\xAF\n", 0},            // overlong form
        {"1\t0\t\xED\xA0\x80\n", 0},        // a surrogate
    };
    for (Case const& c : cases)
        EXPECT_EQ(platform::ParseSessionTable(c.text).size(), c.sessions) << c.text;
    EXPECT_EQ(platform::ParseSessionTable("1\t0\t\xC3\xA9mile\n")[0].user, L"\u00E9mile");
}

TEST_F(SessionTable, TheSessionCallsAreExportsOfWtsapi32)
{
    HMODULE const module = LoadLibraryW(L"Wtsapi32.dll");
    ASSERT_NE(module, nullptr);
    for (char const* name : {"WTSEnumerateSessionsW", "WTSFreeMemory", "WTSLogoffSession",
                             "WTSRegisterSessionNotification", "WTSUnRegisterSessionNotification"})
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
    FreeLibrary(module);
}

} // namespace
