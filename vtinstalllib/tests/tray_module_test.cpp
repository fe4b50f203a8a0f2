// The tray notifier launcher: the program file it writes and keeps, the
// command lines it builds and the sessions it starts the program in.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/account_store.h"
#include "platform/file_management.h"
#include "platform/module.h"
#include "platform/resource_errors.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "platform/wts_session.h"
#include "test_support.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/notification_window.h"
#include "vtinstalllib/tray_module.h"

using namespace vtinst_test;

namespace {

// Read in one piece: the program is large for a character-wise read.
std::string HostBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::wstring WideText(std::string const& text) { return std::wstring(text.begin(), text.end()); }

wchar_t const kProgram[] = L"C:\\Windows\\Temp\\Lumisk.exe";

class TrayModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        CreateDirectoryW(L"C:\\Windows", nullptr);
        CreateDirectoryW(L"C:\\Windows\\Temp", nullptr);
        m_module = LoadLibraryExW(WideText(VTINSTALL_TRAY_MODULE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(m_module, nullptr);
    }
    void TearDown() override
    {
        if (m_module)
            FreeLibrary(m_module);
    }

    // How often the program is due for deletion at the next restart.
    static int PendingDeletions()
    {
        int n = 0;
        for (auto const& [from, to] : platform::PendingFileRenames())
            n += from == kProgram && to.empty();
        return n;
    }
    static std::string Program() { return HostBytes(Host(kProgram)); }
    static std::string Lumisk() { return HostBytes(VTINSTALL_LUMISK); }

    platform::ScopedMachineRoot m_root;
    HMODULE m_module = nullptr;
};

TEST_F(TrayModule, ExtractsTheProgramIntoTheTemporaryFolder)
{
    LibraryTraceToFile trace;
    CTrayModule const tray(m_module, 107, 1);
    EXPECT_EQ(tray.ProgramPath(), kProgram);
    EXPECT_EQ(Program(), Lumisk());
    EXPECT_EQ(PendingDeletions(), 1) << "removed at the next start of the system";
    EXPECT_NE(trace.Log().find("CTrayModule::Extract"), std::string::npos) << trace.Log();
    EXPECT_EQ(tray.ProcessCount(), 0u);
}

// What an existing file at the program's place comes to: the agent's own
// copy stays as it is; anything else, whatever version it claims, is
// written over.
TEST_F(TrayModule, AnExistingFileIsKeptOnlyWhenItIsTheCarriedProgram)
{
    struct Case {
        char const* what;
        std::string content;
        bool kept;
    };
    std::string const ours = Lumisk();
    Case const cases[] = {
        {"the carried program", ours, true},
        {"the carried program with a byte more", ours + "x", false},
        {"a file without version information", "not a program", false},
        {"a lower version", HostBytes(VTINSTALL_TRAY_OLDER), false},
        {"a higher version", HostBytes(VTINSTALL_TRAY_NEWER), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ScopedMachineRoot root;
        CreateDirectoryW(L"C:\\Windows", nullptr);
        CreateDirectoryW(L"C:\\Windows\\Temp", nullptr);
        WriteHostFile(kProgram, c.content);
        // A time of long ago tells a file left alone from one written anew.
        utimbuf const old{1000000000, 1000000000};
        ASSERT_EQ(::utime(Host(kProgram).c_str(), &old), 0);

        CTrayModule const tray(m_module, 107, 1);

        struct stat after {};
        ASSERT_EQ(::stat(Host(kProgram).c_str(), &after), 0);
        EXPECT_EQ(Program(), ours);
        EXPECT_EQ(after.st_mtime == 1000000000, c.kept);
        EXPECT_EQ(PendingDeletions(), c.kept ? 0 : 1);
    }
}

TEST_F(TrayModule, ExtractionErrorsLeaveTheConstructor)
{
    LibraryTraceToFile trace;
    try {
        CTrayModule const tray(m_module, 108, 1);
        FAIL() << "no error";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    EXPECT_FALSE(std::filesystem::exists(Host(kProgram)));

    // A folder in the program's place cannot be written over.
    ASSERT_TRUE(CreateDirectoryW(kProgram, nullptr));
    EXPECT_THROW(CTrayModule(m_module, 107, 1), VtBase::CVtError);
    EXPECT_EQ(PendingDeletions(), 0);
}

// Users logged on in sessions of the machine, and what Lumisk was started with.
class TraySessions : public TrayModule {
protected:
    void SetUp() override
    {
        TrayModule::SetUp();
        ASSERT_EQ(platform::JoinDomain(L"CORP", L"corp.example"), ERROR_SUCCESS);
        ASSERT_EQ(platform::AddDomainAccount({L"alice", 1105, {}}), ERROR_SUCCESS);
        ASSERT_EQ(platform::AddDomainAccount({L"bob", 1106, {}}), ERROR_SUCCESS);
    }

    // Lumisk's lines: session, user and command line each.
    static std::vector<std::wstring> Started()
    {
        std::string const bytes = ReadHostFile(L"C:\\ProgramData\\Lumisk\\Lumisk.log");
        std::wstring const text =
            platform::FromUtf16LeBytes(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        std::vector<std::wstring> lines;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t const end = text.find(L"\r\n", at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::wstring::npos ? text.size() : end + 2;
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    static std::wstring Line(DWORD session, std::wstring const& user, std::wstring const& switches)
    {
        return std::to_wstring(session) + L"\t" + user + L"\t\"" + kProgram + L"\"" + switches;
    }
    static void WaitForAll(CTrayModule const& tray)
    {
        for (DWORD i = 0; i < tray.ProcessCount(); ++i)
            EXPECT_EQ(WaitForSingleObject(tray.Process(i), 30000), WAIT_OBJECT_0);
    }
};

// Each job sets its words and switches; the start's time-out comes with it.
TEST_F(TraySessions, CommandLines)
{
    struct Case {
        std::int32_t type;
        bool post;
        DWORD timeout;
        bool interactive;
        wchar_t const* locale;
        wchar_t const* switches;
    };
    Case const cases[] = {
        {1, false, 0, false, L"", L" /install"},
        {1, true, 30, false, L"ru-RU", L" /postinstall /timeout:30 /locale:ru-RU"},
        {1, false, 10, true, L"de-DE", L" /install /timeout:10 /interactive /locale:de-DE"},
        {2, false, 0, false, L"", L" /repair"},
        {2, true, 0, false, L"", L" /repair"},
        {3, false, 0, false, L"", L" /uninstall"},
        {3, true, 0, false, L"", L" /postuninstall"},
        {4, false, 0, false, L"", L" /upgrade"},
        {4, true, 0, false, L"", L" /postupgrade"},
        {5, true, 0, false, L"", L" /manage"},
        {6, false, 0, false, L"", L" /removepatches"},
        {6, true, 0, false, L"", L" /postremovepatches"},
        {100, false, 0, false, L"", L" /applypatch"},
        {100, true, 0, false, L"", L" /postapplypatch"},
        {7, true, 5, false, L"en-US", L" / /timeout:5 /locale:en-US"},
        {0, false, 0, false, L"", L" /"},
        {1, false, 0xFFFFFFFF, false, L"", L" /install /timeout:-1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.post << " " << c.timeout);
        CTrayModule tray(m_module, 107, c.type);
        if (c.post)
            tray.SetPost();
        tray.SetLocale(c.locale);
        tray.SetInteractive(c.interactive);
        // No one is logged on in session 9: nothing starts, the time-out stays.
        tray.RunInSession(c.timeout, true, 9);
        EXPECT_EQ(tray.ProcessCount(), 0u);
        EXPECT_EQ(tray.CommandLine(), L"\"" + std::wstring(kProgram) + L"\"" + c.switches);
        tray.QuitAll();
        EXPECT_EQ(tray.CommandLine(), L"\"" + std::wstring(kProgram) + L"\" /quit") << "the quit command alone";
    }
}

TEST_F(TraySessions, OnlyTheServicesSessionStartsNothingAndWaitsForNothing)
{
    LibraryTraceToFile trace;
    CTrayModule tray(m_module, 107, 1);
    tray.RunInAllSessions(30, true);
    EXPECT_EQ(tray.ProcessCount(), 0u);
    EXPECT_TRUE(Started().empty());
    std::string const log = trace.Log();
    EXPECT_NE(log.find("WTSEnumerateSessions returned 1 sessions"), std::string::npos) << log;
    EXPECT_NE(log.find("Id:0 Name:[Services] State:4"), std::string::npos) << log;
    EXPECT_EQ(log.find("WaitForMultipleObjectsEx"), std::string::npos) << log;
}

TEST_F(TraySessions, EveryUserSessionGetsTheProgramAsItsUser)
{
    LibraryTraceToFile trace;
    ASSERT_EQ(platform::LogonSession(1, L"CORP\\alice"), ERROR_SUCCESS);
    ASSERT_EQ(platform::LogonSession(2, L"CORP\\bob"), ERROR_SUCCESS);
    ASSERT_EQ(platform::DisconnectSession(2), ERROR_SUCCESS);
    // A user the machine no longer knows has no token: traced and passed over.
    ASSERT_EQ(platform::LogonSession(3, L"CORP\\carol"), ERROR_SUCCESS);

    CTrayModule tray(m_module, 107, 1);
    tray.SetPost();
    tray.SetLocale(L"ru-RU");
    tray.RunInAllSessions(30, true);
    ASSERT_EQ(tray.ProcessCount(), 2u);
    EXPECT_EQ(Started(), (std::vector<std::wstring>{
                             Line(1, L"CORP\\alice", L" /postinstall /timeout:30 /locale:ru-RU"),
                             Line(2, L"CORP\\bob", L" /postinstall /timeout:30 /locale:ru-RU"),
                         }));
    std::string const log = trace.Log();
    EXPECT_NE(log.find("WTSEnumerateSessions returned 4 sessions"), std::string::npos) << log;
    EXPECT_NE(log.find("Id:2 Name:[RDP-Tcp#2] State:4"), std::string::npos) << log;
    EXPECT_NE(log.find("Token duplicated"), std::string::npos) << log;
    EXPECT_NE(log.find("WaitForMultipleObjectsEx: 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("SessionId 0"), std::string::npos) << "never the services session";

    // The quit command goes to the same sessions, alone, without waiting.
    tray.QuitAll();
    ASSERT_EQ(tray.ProcessCount(), 4u);
    WaitForAll(tray);
    std::vector<std::wstring> const lines = Started();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Line(1, L"CORP\\alice", L" /quit")), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Line(2, L"CORP\\bob", L" /quit")), 1);
    EXPECT_EQ(lines.size(), 4u);
}

TEST_F(TraySessions, OneSessionWithOrWithoutWaiting)
{
    ASSERT_EQ(platform::LogonSession(4, L"CORP\\bob"), ERROR_SUCCESS);
    CTrayModule tray(m_module, 107, 4);
    tray.RunInSession(0, true, 4);
    ASSERT_EQ(tray.ProcessCount(), 1u);
    EXPECT_EQ(WaitForSingleObject(tray.Process(0), 0), WAIT_OBJECT_0) << "waited for";
    EXPECT_EQ(Started(), std::vector<std::wstring>{Line(4, L"CORP\\bob", L" /upgrade")});

    tray.RunInSession(0, false, 0);
    EXPECT_EQ(tray.ProcessCount(), 1u) << "session 0 has no user";
}

// The table holds 255 programs, and one wait takes 64 handles: a launcher at
// its limit skips further starts and still waits for all it started.
TEST_F(TraySessions, TheTableIsBoundedAndWaitedForInChunks)
{
    // The host's own account is the cheapest to look up, start after start.
    passwd const* const me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    std::wstring const user(me->pw_name, me->pw_name + std::strlen(me->pw_name));
    ASSERT_EQ(platform::LogonSession(1, user), ERROR_SUCCESS);
    CTrayModule tray(m_module, 107, 1);
    // A program that only ends, to make the many starts cheap.
    WriteHostFile(kProgram, "#!/bin/sh\nexit 0\n");
    for (DWORD i = 0; i < CTrayModule::kMaxProcesses - 1; ++i)
        tray.RunInSession(0, false, 1);
    ASSERT_EQ(tray.ProcessCount(), CTrayModule::kMaxProcesses - 1);
    ASSERT_EQ(platform::LogonSession(2, user), ERROR_SUCCESS);
    LibraryTraceToFile trace;
    tray.RunInAllSessions(0, true);
    EXPECT_EQ(tray.ProcessCount(), CTrayModule::kMaxProcesses);
    for (DWORD i = 0; i < tray.ProcessCount(); ++i)
        EXPECT_EQ(WaitForSingleObject(tray.Process(i), 0), WAIT_OBJECT_0) << i;
    std::string const log = trace.Log();
    EXPECT_NE(log.find("255 programs started already, session 2 skipped"), std::string::npos) << log;
    std::size_t waits = 0;
    for (std::size_t at = log.find("WaitForMultipleObjectsEx: 0"); at != std::string::npos;
         at = log.find("WaitForMultipleObjectsEx: 0", at + 1))
        ++waits;
    EXPECT_EQ(waits, 4u);
    EXPECT_EQ(log.find("WaitForMultipleObjectsEx: -1"), std::string::npos) << log;
}

// What a job hears of session changes, for a test to wait on.
class JobSessionEvents : public ISessionNotifyReceiver {
public:
    void Notify(DWORD event, DWORD sessionId) override
    {
        {
            std::lock_guard lock(m_lock);
            m_events.emplace_back(event, sessionId);
        }
        m_changed.notify_all();
    }
    bool Heard(DWORD event, DWORD sessionId)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(m_events.begin(), m_events.end(), std::make_pair(event, sessionId)) != m_events.end();
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<DWORD, DWORD>> m_events;
};

int RunWtsctl(std::string const& arguments)
{
    return std::system(("'" + std::string(VELIX_WTSCTL) + "' " + arguments + " >/dev/null 2>&1").c_str());
}

// A job as the agent runs one: its notification thread listens while its
// launcher starts the tray program for the users that another process logged
// on, and a logoff afterwards reaches the job.
TEST_F(TraySessions, AJobStartsTheProgramForEveryUserAndHearsALogoff)
{
    ASSERT_EQ(RunWtsctl("logon 1 'CORP\\alice'"), 0);
    ASSERT_EQ(RunWtsctl("logon 2 'CORP\\bob'"), 0);
    JobSessionEvents events;
    std::atomic<bool> run{true};
    std::thread notifications([&] { _NotificationThread(run, &events); });
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!NotificationWindow() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_NE(NotificationWindow(), nullptr);

    CTrayModule tray(m_module, 107, 1);
    tray.SetPost();
    tray.SetLocale(L"ru-RU");
    tray.RunInAllSessions(30, true);
    EXPECT_EQ(Started(), (std::vector<std::wstring>{
                             Line(1, L"CORP\\alice", L" /postinstall /timeout:30 /locale:ru-RU"),
                             Line(2, L"CORP\\bob", L" /postinstall /timeout:30 /locale:ru-RU"),
                         }));

    EXPECT_EQ(RunWtsctl("logoff 2 'CORP\\bob'"), 0);
    EXPECT_TRUE(events.Heard(WTS_SESSION_LOGOFF, 2));
    run = false;
    notifications.join();
}

} // namespace
