#include "tovrin/relay.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plindle/desktop_log.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "platform/winhttp_connect_map.h"
#include "quornel/endpoint_address.h"
#include "tovrin/progress_record.h"
#include "vtbase/func_trace_context.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/system_utils.h"
#include "vtinstalllib/versions.h"
#include "zemp_test_server.h"

extern char** environ;

namespace {

using Tovrin::CServiceRelay;
using Tovrin::ProgressRecord;
using Tovrin::ServerMessage;
using Tovrin::WinlogonMessage;

constexpr wchar_t kTaskId[] = L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// One record as the installer main library writes it: flags, code, the
// length it counts, the text and its terminator.
std::vector<unsigned char> RecordBytes(std::uint32_t flags, std::uint32_t code, std::wstring const& text,
                                       bool terminated = true)
{
    std::vector<unsigned char> bytes;
    auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    std::vector<std::uint8_t> const units = platform::ToUtf16LeBytes(text);
    put(flags);
    put(code);
    put(static_cast<std::uint32_t>(units.size() / 2));
    bytes.insert(bytes.end(), units.begin(), units.end());
    if (terminated)
        bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// The records a producer process writes, in order; the last one is for the
// server alone, so once it is queued everything before it is too.
struct Produced {
    std::uint32_t flags;
    std::uint32_t code;
    wchar_t const* text;
};
constexpr Produced kProduced[] = {
    {0x1, 0, L"Copying files"},
    {0x1, 0x643, L"Fatal error during installation."},
    {0x10001, 0, L"Shown here only"},
    {0x10001, 5, L"Traced only"},
    {0x40001, 0, L"Text alone"},
    {0x40001, 0, L""},
    {0x1, 7, L"Last one"},
};

// The producer: opens the map and its events by name and writes each record
// while it owns the map, once the reader has emptied it.
int Produce()
{
    HANDLE const map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, Tovrin::kProgressMapName);
    HANDLE const owner = OpenEventW(EVENT_ALL_ACCESS, FALSE, Tovrin::kProgressEventName);
    HANDLE const written = OpenEventW(EVENT_ALL_ACCESS, FALSE, Tovrin::kProgressEvent2Name);
    if (!map || !owner || !written)
        return 2;
    auto* const view = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view)
        return 3;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Takes the map once it holds no record.
    auto takeEmpty = [&] {
        while (std::chrono::steady_clock::now() < deadline) {
            if (WaitForSingleObject(owner, 1000) != WAIT_OBJECT_0)
                continue;
            std::uint32_t flags = 0;
            std::memcpy(&flags, view, 4);
            if (flags == 0)
                return true;
            SetEvent(owner);
            std::this_thread::yield();
        }
        return false;
    };
    for (Produced const& p : kProduced) {
        if (!takeEmpty())
            return 4;
        std::vector<unsigned char> const bytes = RecordBytes(p.flags, p.code, p.text);
        std::memcpy(view, bytes.data(), bytes.size());
        SetEvent(owner);
        SetEvent(written);
    }
    if (!takeEmpty())
        return 5;
    SetEvent(owner);
    UnmapViewOfFile(view);
    return 0;
}

[[maybe_unused]] int const s_producer = [] {
    if (std::getenv("TOVRIN_TEST_PRODUCER") != nullptr)
        _exit(Produce());
    return 0;
}();

pid_t StartProducer()
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.emplace_back("TOVRIN_TEST_PRODUCER=1");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

int WaitProducer(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the condition, with a generous bound.
template <class Condition>
bool Eventually(Condition const& condition)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void SetRelayTraceValue(std::wstring const& key, wchar_t const* name, DWORD type, std::vector<std::uint8_t> const& data)
{
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, type, data.data(),
                              static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
}

// A machine root of its own, the relay's function traces in a file of it
// ("RelayTest" below C:\traces, every level).
class Relay : public testing::Test {
protected:
    void SetUp() override
    {
        std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
        std::vector<std::uint8_t> path = platform::ToUtf16LeBytes(L"C:\\traces");
        path.insert(path.end(), {0, 0});
        SetRelayTraceValue(key, L"TracePath", REG_SZ, path);
        SetRelayTraceValue(key + L"\\RelayTest", L"EnableMask", REG_DWORD, {0x1E, 0, 0, 0});
        SetRelayTraceValue(key + L"\\RelayTest", L"ParamsMask", REG_DWORD, {1, 0, 0, 0});
        m_trace = std::make_unique<VtBase::CVtTrace>(L"RelayTest");
        VtBase::SetModuleTrace(m_trace.get());
    }
    void TearDown() override { VtBase::SetModuleTrace(nullptr); }

    std::string Traced() const
    {
        std::ifstream in(m_root.Path() + "/c/traces/RelayTest.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool TracedLine(std::string const& text) const { return Traced().find(text) != std::string::npos; }

    static std::shared_ptr<CCommonInstallTask> InstallTask()
    {
        return std::make_shared<CInstallTask>(kTaskId, L"", 0);
    }

    platform::ScopedMachineRoot m_root;
    std::unique_ptr<VtBase::CVtTrace> m_trace;
};

TEST(ProgressRecordReader, ReadsOnlyWhatLiesInsideTheMap)
{
    std::wstring const longText(20000, L'x');
    struct Case {
        char const* name;
        std::vector<unsigned char> bytes;
        std::size_t size; // the map's size; 0: the bytes' own
        bool present;
        std::uint32_t flags;
        std::uint32_t code;
        std::wstring text;
    } const cases[] = {
        {"empty map", std::vector<unsigned char>(64, 0), 0, false, 0, 0, L""},
        {"flags 0 with data after them", RecordBytes(0, 5, L"stale"), 0, false, 0, 0, L""},
        {"informational", RecordBytes(0x1, 0, L"Copying files"), 0, true, 0x1, 0, L"Copying files"},
        {"error code", RecordBytes(0x1, 0x643, L"Fatal"), 0, true, 0x1, 0x643, L"Fatal"},
        {"not for the server", RecordBytes(0x10001, 0, L"local"), 0, true, 0x10001, 0, L"local"},
        {"text alone", RecordBytes(0x40001, 0, L"alone"), 0, true, 0x40001, 0, L"alone"},
        {"Cyrillic and a lone surrogate", RecordBytes(0x1, 0, std::wstring(L"Ёж") + wchar_t(0xD800)), 0, true, 0x1, 0,
         std::wstring(L"Ёж") + wchar_t(0xD800)},
        {"header cut short", {1, 0, 0, 0, 0, 0}, 0, false, 0, 0, L""},
        {"header only", {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 0, true, 0x1, 2, L""},
        {"unterminated, cut at the most characters", RecordBytes(0x1, 0, longText, false), 0, true, 0x1, 0,
         std::wstring(Tovrin::kProgressTextMax, L'x')},
        {"unterminated, cut at the map's end", RecordBytes(0x1, 0, L"abcdef", false), 12 + 7, true, 0x1, 0, L"abc"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const size = c.size ? c.size : c.bytes.size();
        // The map's end is the end of the buffer, so a read past it is seen.
        std::vector<unsigned char> const map(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(size));
        ProgressRecord const record = Tovrin::ReadProgressRecord(map.data(), map.size());
        EXPECT_EQ(record.present, c.present);
        EXPECT_EQ(record.flags, c.flags);
        EXPECT_EQ(record.code, c.code);
        EXPECT_EQ(record.text, c.text);
    }
    // A whole map of text without a terminator ends at the map's last unit.
    std::vector<unsigned char> full(Tovrin::kProgressMapSize, 'y');
    full[0] = 1;
    full[1] = full[2] = full[3] = 0;
    EXPECT_EQ(Tovrin::ReadProgressRecord(full.data(), full.size()).text.size(), Tovrin::kProgressTextMax);
}

TEST_F(Relay, TheSinkRoutesByKindFlagsAndCode)
{
    struct Case {
        char const* name;
        CMsgData message;
        bool server;
        std::int32_t level;
        std::uint32_t code;
        bool desktop;
        std::uint32_t textOnly;
    } const cases[] = {
        {"information everywhere", CInfoMsg(L"Copying", 0), true, 0, 0, true, 0},
        {"not for the server", CInfoMsg(L"Copying", MsgFlagNoServer), false, 0, 0, true, 0},
        {"not for the desktop", CInfoMsg(L"Copying", MsgFlagNoDesktop), true, 0, 0, false, 0},
        {"0x50000: desktop without heading", CInfoMsg(L"Copying", 0x50000), false, 0, 0, true, 1},
        {"0x30000: trace only", CInfoMsg(L"Copying", 0x30000), false, 0, 0, false, 0},
        {"text only, also to the server", CInfoMsg(L"Copying", MsgFlagTextOnly), true, 0, 0, true, 1},
        {"warning: level 1, its code not passed", CMsgData(CMsgData::Warning, L"Careful", 42, 0), true, 1, 0, true, 0},
        {"empty information", CInfoMsg(L"", 0), false, 0, 0, false, 0},
        {"error: server, never desktop", CErrorMsg(L"Failed", 1603, 0), true, 2, 1603, false, 0},
        {"error ignores its flags", CErrorMsg(L"Failed", 1603, 0x70000), true, 2, 1603, false, 0},
        {"critical error", CCriticalErrorMsg(L"Broken", 0x8000FFFF, 0), true, 3, 0x8000FFFF, false, 0},
        {"753 dropped", CErrorMsg(L"Restart the agent", 753, 0), false, 0, 0, false, 0},
        {"critical 753 dropped", CCriticalErrorMsg(L"Restart the agent", 753, 0), false, 0, 0, false, 0},
        {"unknown kind", CMsgData(7, L"odd", 1, 0), false, 0, 0, false, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CServiceRelay relay;
        relay.Msg(c.message);
        std::vector<ServerMessage> const server = relay.QueuedServerMessages();
        ASSERT_EQ(server.size(), c.server ? 1u : 0u);
        if (c.server) {
            EXPECT_EQ(server[0].notification.phase, 2);
            EXPECT_EQ(server[0].notification.level, c.level);
            EXPECT_EQ(server[0].notification.code, c.code);
            EXPECT_EQ(server[0].notification.description, c.message.text);
            EXPECT_FALSE(server[0].localOnly);
            EXPECT_EQ(server[0].flags, 0u);
        }
        std::vector<WinlogonMessage> const desktop = relay.QueuedWinlogonMessages();
        ASSERT_EQ(desktop.size(), c.desktop ? 1u : 0u);
        if (c.desktop) {
            EXPECT_EQ(desktop[0].text, c.message.text);
            EXPECT_EQ(desktop[0].textOnly, c.textOnly);
        }
    }
    EXPECT_TRUE(TracedLine("CService::Msg { Level: 2 Failed}")) << Traced();
}

TEST_F(Relay, RepeatedErrorsAreReportedOncePerTask)
{
    CServiceRelay relay;
    relay.Msg(CErrorMsg(L"Disk full", 112, 0));
    relay.Msg(CErrorMsg(L"Disk full", 112, 0));
    relay.Msg(CCriticalErrorMsg(L"Disk full", 112, 0));
    relay.Msg(CErrorMsg(L"Disk full", 39, 0));
    // Not sent, but remembered: the same pair with a text later is dropped.
    relay.Msg(CCriticalErrorMsg(L"", 5, 0));
    relay.Msg(CCriticalErrorMsg(L"", 5, 0));
    relay.Msg(CErrorMsg(L"Restart", 753, 0));
    std::vector<ServerMessage> const first = relay.QueuedServerMessages();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].notification.code, 112u);
    EXPECT_EQ(first[1].notification.code, 39u);
    std::vector<Tovrin::ReportedError> const reported = relay.ReportedErrors();
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_FALSE(reported[0].critical);
    EXPECT_TRUE(reported[2].critical);
    EXPECT_EQ(reported[2].text, L"");

    // The next task reports them again.
    relay.ClearServerQueue();
    relay.ClearReportedErrors();
    relay.Msg(CErrorMsg(L"Disk full", 112, 0));
    EXPECT_EQ(relay.QueuedServerMessages().size(), 1u);
}

TEST_F(Relay, TheDesktopHeadingIsInTheTasksLanguage)
{
    struct Case {
        wchar_t const* locale;
        int type;
        std::uint32_t textOnly;
        wchar_t const* text;
        std::wstring shown;
    } const cases[] = {
        {L"en-US", kTaskTypeInstall, 0, L"Copying files",
         L"Installation of Vantorel in progress, please do not turn off the computer.\r\nCopying files"},
        {L"en-US", kTaskTypeUninstall, 0, L"",
         L"Uninstallation of Vantorel in progress, please do not turn off the computer.\r\n"},
        {L"en-US", kTaskTypeRepair, 0, L"", L"Repair of Vantorel in progress, please do not turn off the computer.\r\n"},
        {L"en-US", kTaskTypeUpgrade, 0, L"", L"Update of Vantorel in progress, please do not turn off the computer.\r\n"},
        {L"en-US", kTaskTypePatches, 0, L"",
         L"Patch uninstallation from Vantorel in progress, please do not turn off the computer.\r\n"},
        {L"en-US", kTaskTypeApplyRemovePatches, 0, L"",
         L"Patch installation for Vantorel in progress, please do not turn off the computer.\r\n"},
        {L"en-US", kTaskTypeManage, 0, L"",
         L"Installation of Vantorel in progress, please do not turn off the computer.\r\n"},
        {L"ru-RU", kTaskTypeInstall, 0, L"Копирование",
         L"Выполняется установка Vantorel,\r\nпожалуйста, не выключайте компьютер.\r\nКопирование"},
        {L"ru-RU", kTaskTypeApplyRemovePatches, 0, L"",
         L"Выполняется установка пакетов исправлений Vantorel,\r\nпожалуйста, не выключайте компьютер.\r\n"},
        {L"es-ES", kTaskTypeInstall, 0, L"",
         L"Instalación de Vantorel está en curso, no apague el equipo, por favor.\r\n"},
        {L"es-ES", kTaskTypeUninstall, 0, L"",
         L"Desinstalación de Vantorel está en curso, no apague el equipo, por favor.\r\n"},
        {L"ru-RU", kTaskTypeInstall, 1, L"ёлка", L"Ёлка"},
        {L"en-US", kTaskTypeInstall, 1, L"", L""},
    };
    int index = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << index++);
        SetLocale(c.locale);
        EXPECT_EQ(Tovrin::ComposeWinlogonText({c.text, c.textOnly}, c.type), c.shown);
    }
    SetLocale(L"en-US");
}

TEST_F(Relay, RecordsOfAnotherProcessReachTheServerQueueAndTheDesktop)
{
    CServiceRelay relay;
    ASSERT_EQ(relay.CreateProgressObjects(nullptr), 0u);
    relay.SetCurrentTask(InstallTask());
    relay.SetTaskLocale(L"en-US");
    relay.SetRunning(true);
    // Without a server name the server sender ends at once, and what the
    // reader queued for the server stays there to be looked at.
    std::thread connect = relay.StartServerConnect(L"");
    pid_t const producer = StartProducer();
    bool const last = producer > 0 && Eventually([&] {
        std::vector<ServerMessage> const queued = relay.QueuedServerMessages();
        return !queued.empty() && queued.back().notification.code == 7;
    });
    bool const shown = last && Eventually([&] { return relay.QueuedWinlogonMessages().empty(); });
    relay.SetRunning(false);
    connect.join();
    ASSERT_GT(producer, 0);
    EXPECT_EQ(WaitProducer(producer), 0);
    ASSERT_TRUE(last);
    EXPECT_TRUE(shown);

    struct Expected {
        std::uint32_t flags;
        std::uint32_t code;
        std::int32_t level;
        wchar_t const* text;
    } const expected[] = {
        {0x1, 0, 0, L"Copying files"},
        {0x1, 0x643, 2, L"Fatal error during installation."},
        {0x40001, 0, 0, L"Text alone"},
        {0x40001, 0, 0, L""},
        {0x1, 7, 2, L"Last one"},
    };
    std::vector<ServerMessage> const queued = relay.QueuedServerMessages();
    ASSERT_EQ(queued.size(), std::size(expected));
    for (std::size_t i = 0; i < queued.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(queued[i].flags, expected[i].flags);
        EXPECT_FALSE(queued[i].localOnly);
        EXPECT_EQ(queued[i].notification.phase, 2);
        EXPECT_EQ(queued[i].notification.level, expected[i].level);
        EXPECT_EQ(queued[i].notification.code, expected[i].code);
        EXPECT_EQ(queued[i].notification.description, expected[i].text);
    }
    std::string const traced = Traced();
    for (char const* line : {
             "Message to desktop: Copying files (0)",
             "Installation of Vantorel in progress, please do not turn off the computer.\r\nCopying files",
             "Message to desktop: Shown here only (0)",
             "Message to desktop: Text alone (1)",
             "Message to desktop:  (1)",
             "Message from installer : Traced only, Code: 5",
             "Stopping server message queue thread",
             "Stopping winlogon message send thread",
         })
        EXPECT_NE(traced.find(line), std::string::npos) << line << "\n" << traced;
    EXPECT_EQ(traced.find("Message to desktop: Fatal"), std::string::npos);
    EXPECT_EQ(traced.find("Message to desktop: Traced only"), std::string::npos);
}

TEST_F(Relay, ARecordWrittenBetweenTasksIsTakenByTheNextTask)
{
    CServiceRelay relay;
    ASSERT_EQ(relay.CreateProgressObjects(nullptr), 0u);
    {
        // The producer's side, while nobody reads the map.
        HANDLE const map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, Tovrin::kProgressMapName);
        HANDLE const written = OpenEventW(EVENT_ALL_ACCESS, FALSE, Tovrin::kProgressEvent2Name);
        ASSERT_TRUE(map && written);
        auto* const view = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(view, nullptr);
        std::vector<unsigned char> const bytes = RecordBytes(0x10001, 0x643, L"Written between tasks");
        std::memcpy(view, bytes.data(), bytes.size());
        SetEvent(written);
        UnmapViewOfFile(view);
        CloseHandle(written);
        CloseHandle(map);
    }
    relay.SetCurrentTask(InstallTask());
    relay.SetRunning(true);
    std::thread connect = relay.StartServerConnect(L"");
    bool const taken =
        Eventually([&] { return TracedLine("Message from installer : Written between tasks, Code: 1603"); });
    relay.SetRunning(false);
    connect.join();
    EXPECT_TRUE(taken) << Traced();
    // Not for the server, not informational: the trace alone has it.
    EXPECT_TRUE(relay.QueuedServerMessages().empty());
    EXPECT_TRUE(relay.QueuedWinlogonMessages().empty());
}

TEST_F(Relay, ATaskThatIsNotTrackedStartsNoRelay)
{
    CServiceRelay relay;
    ASSERT_EQ(relay.CreateProgressObjects(nullptr), 0u);
    relay.SetCurrentTask(std::make_shared<CGetListPatchesTask>(kTaskId));
    relay.SetRunning(true);
    relay.Msg(CInfoMsg(L"Waiting", 0));
    // Returns at once: with relay threads it would wait for the running flag.
    relay.ServerConnect(L"server.test");
    relay.SetRunning(false);
    EXPECT_EQ(relay.QueuedServerMessages().size(), 1u);
    EXPECT_EQ(relay.QueuedWinlogonMessages().size(), 1u);
    EXPECT_TRUE(TracedLine("Task {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0} is not track able")) << Traced();
}

TEST_F(Relay, AnInteractiveTaskSendsNothingToTheServer)
{
    CServiceRelay relay;
    std::shared_ptr<CCommonInstallTask> const task = InstallTask();
    task->SetInteractive(true);
    relay.SetCurrentTask(task);
    relay.SetRunning(true);
    relay.Msg(CErrorMsg(L"Failed", 1603, 0));
    relay.ServerMsgSend(L"server.test");
    relay.SetRunning(false);
    EXPECT_EQ(relay.QueuedServerMessages().size(), 1u);
    EXPECT_TRUE(TracedLine("Interactive task")) << Traced();
}

// Many job threads emit messages while the relay threads drain the desktop
// queue; the senders and the sink share the queues and the error list.
TEST_F(Relay, ConcurrentMessagesAreEachQueuedOnce)
{
    CServiceRelay relay;
    ASSERT_EQ(relay.CreateProgressObjects(nullptr), 0u);
    relay.SetCurrentTask(InstallTask());
    relay.SetTaskLocale(L"en-US");
    relay.SetRunning(true);
    std::thread connect = relay.StartServerConnect(L"");
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t)
        emitters.emplace_back([&relay, t] {
            for (int i = 0; i < kEach; ++i) {
                relay.Msg(CInfoMsg(L"step " + std::to_wstring(t) + L"." + std::to_wstring(i), 0x50000));
                // Every thread reports the same errors: each pair once.
                relay.Msg(CErrorMsg(L"Failed " + std::to_wstring(i), 1603, 0));
            }
        });
    for (std::thread& emitter : emitters)
        emitter.join();
    bool const drained = Eventually([&] { return relay.QueuedWinlogonMessages().empty(); });
    relay.SetRunning(false);
    connect.join();
    EXPECT_TRUE(drained);
    EXPECT_EQ(relay.ReportedErrors().size(), static_cast<std::size_t>(kEach));
    EXPECT_EQ(relay.QueuedServerMessages().size(), static_cast<std::size_t>(kEach));
}

// The relay's state outlives the relay while a detached connection still
// runs: the threads hold it, not the object.
TEST_F(Relay, ADetachedConnectionOutlivesItsRelay)
{
    auto relay = std::make_unique<CServiceRelay>();
    ASSERT_EQ(relay->CreateProgressObjects(nullptr), 0u);
    relay->SetCurrentTask(InstallTask());
    relay->SetRunning(true);
    relay->QueueWinlogonMsg({L"left behind", 1});
    std::thread connect = relay->StartServerConnect(L"");
    relay->SetCurrentTask(nullptr);
    relay->SetRunning(false);
    relay.reset();
    connect.join();
    EXPECT_TRUE(TracedLine("Stopping winlogon message send thread")) << Traced();
}

TEST_F(Relay, TheServerNameComesFromTheContextElseTheDirectoryStore)
{
    // The directory settings are read once for the process, so the question
    // is asked in a process of its own: in a whole-program run another test
    // may have asked first.
    if (!std::getenv("TOVRIN_RELAY_OWN_PROCESS")) {
        std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string const filter =
            "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
            "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        char const* argv[] = {self.c_str(), filter.c_str(), "--gtest_brief=1", nullptr};
        std::vector<std::string> env{"TOVRIN_RELAY_OWN_PROCESS=1"};
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test in its own process failed";
        return;
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Dunmarrow\\Vantorel 5\\LDS", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto setText = [&](wchar_t const* name, std::wstring const& text) {
        std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(text);
        bytes.insert(bytes.end(), {0, 0});
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    };
    auto setNumber = [&](wchar_t const* name, DWORD value) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), sizeof value),
                  ERROR_SUCCESS);
    };
    setText(L"srvName", L"store.test");
    setText(L"DomainName", L"corp.test");
    setText(L"gcName", L"gc.corp.test");
    setNumber(L"gcPort", 50389);
    setNumber(L"gcSSLPort", 50636);
    ASSERT_TRUE(Tovrin::IsDirectoryConfigured());

    CSilentContext context(L"en-US");
    EXPECT_EQ(Tovrin::GetNotifyServerName(context), L"gc.corp.test");
    context.GetResponseFile()->SetWellKnownValue(5, L"server.test");
    EXPECT_EQ(Tovrin::GetNotifyServerName(context), L"server.test");

    // A broken store is traced and gives no name.
    CSilentContext other(L"en-US");
    ASSERT_EQ(RegDeleteValueW(key, L"gcSSLPort"), ERROR_SUCCESS);
    EXPECT_EQ(Tovrin::GetNotifyServerName(other), L"");
    RegCloseKey(key);
}

// This computer as a member of a domain, so that its account has a SID.
void JoinTestDomain()
{
    std::vector<std::uint8_t> name = platform::ToUtf16LeBytes(L"PC01");
    name.insert(name.end(), {0, 0});
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                              L"ComputerName", REG_SZ, name.data(), static_cast<DWORD>(name.size())),
              0);
    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.test"), 0);
    DWORD const rid = 1234;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain", L"ComputerRid", REG_DWORD,
                              &rid, sizeof rid),
              0);
}

std::wstring const kEnglishHeading = L"Installation of Vantorel in progress, please do not turn off the computer.\r\n";

class RelayToServer : public Relay {
protected:
    void SetUp() override
    {
        Relay::SetUp();
        velix::network::RegisterEndpointAddressXmlFactory();
        ASSERT_NE(m_server.Port(), 0);
        platform::WinHttpMapConnect(L"server.test:443", L"127.0.0.1:" + std::to_wstring(m_server.Port()));
        // Nothing listens there.
        platform::WinHttpMapConnect(L"down.test:443", L"127.0.0.1:1");
        JoinTestDomain();
    }
    void TearDown() override
    {
        platform::WinHttpClearConnectMap();
        velix::network::DeregisterEndpointAddressXmlFactory();
        Relay::TearDown();
    }
    std::vector<std::string> Notifies() const
    {
        std::vector<std::string> found;
        for (std::string const& line : m_server.Lines("exchange"))
            if (line.find("\"action\": \"InstallCommandNotify\"") != std::string::npos)
                found.push_back(line);
        return found;
    }

    quornel_test::ZempServer m_server{std::string("{\"envelopes\": \"") + VELIX_ENVELOPE_CODE_DIR + "\"}"};
};

TEST_F(RelayToServer, RecordsOfAnotherProcessReachTheServerAndTheDesktopLog)
{
    CServiceRelay relay;
    ASSERT_EQ(relay.CreateProgressObjects(nullptr), 0u);
    relay.SetCurrentTask(InstallTask());
    relay.SetTaskLocale(L"en-US");
    relay.SetRunning(true);
    std::thread connect = relay.StartServerConnect(L"server.test");
    pid_t const producer = StartProducer();
    bool const sent = producer > 0 && Eventually([&] {
        std::vector<std::string> const notifies = Notifies();
        return !notifies.empty() && notifies.back().find("Last one") != std::string::npos;
    });
    bool const shown = sent && Eventually([&] { return plindle::ReadDesktopLog().size() >= 3; });
    relay.SetRunning(false);
    connect.join();
    ASSERT_GT(producer, 0);
    EXPECT_EQ(WaitProducer(producer), 0);
    ASSERT_TRUE(sent) << Traced();
    EXPECT_TRUE(shown);

    std::string bodies;
    for (std::string const& line : Notifies())
        bodies += line;
    for (char const* text : {"Copying files", "Fatal error during installation.", "Text alone", "Last one"})
        EXPECT_NE(bodies.find(text), std::string::npos) << text;
    for (char const* text : {"Shown here only", "Traced only"})
        EXPECT_EQ(bodies.find(text), std::string::npos) << text;
    EXPECT_NE(bodies.find("S-1-5-21-"), std::string::npos) << "the computer's SID";
    EXPECT_TRUE(TracedLine("messages to server sent (0x0, success) ")) << Traced();
    EXPECT_EQ(plindle::ReadDesktopLog(), (std::vector<std::wstring>{kEnglishHeading + L"Copying files",
                                                                     kEnglishHeading + L"Shown here only",
                                                                     L"Text alone"}));
}

TEST_F(RelayToServer, ABatchTheServerDidNotTakeIsTracedWithItsCount)
{
    CServiceRelay relay;
    relay.SetCurrentTask(InstallTask());
    relay.Msg(CErrorMsg(L"Failed", 1603, 0));
    relay.Msg(CInfoMsg(L"Copying", MsgFlagNoDesktop));
    // Not running: one drain, then the sender ends.
    relay.ServerMsgSend(L"down.test");
    EXPECT_TRUE(relay.QueuedServerMessages().empty());
    EXPECT_TRUE(TracedLine("2 messages ready to send.")) << Traced();
    EXPECT_TRUE(TracedLine("2 messages to server sent (0x80004005, ")) << Traced();
    EXPECT_TRUE(Notifies().empty());
}

TEST_F(Relay, TheDesktopLogHoldsTheHeadingInEachLanguage)
{
    struct Case {
        wchar_t const* locale;
        int type;
        std::wstring shown;
    } const cases[] = {
        {L"en-US", kTaskTypeUninstall,
         L"Uninstallation of Vantorel in progress, please do not turn off the computer.\r\n"},
        {L"ru-RU", kTaskTypeInstall, L"Выполняется установка Vantorel,\r\nпожалуйста, не выключайте компьютер.\r\n"},
        {L"es-ES", kTaskTypeRepair, L"Reparación de Vantorel está en curso, no apague el equipo, por favor.\r\n"},
        // Types that start no relay still get the word of an installation.
        {L"en-US", kTaskTypeIsInstalled, kEnglishHeading},
    };
    CServiceRelay relay;
    // Without a task nothing is shown.
    relay.InternalDisplayWinlogonMessage({L"", 0});
    std::vector<std::wstring> expected;
    for (Case const& c : cases) {
        if (c.type == kTaskTypeUninstall)
            relay.SetCurrentTask(std::make_shared<CUninstallTask>(kTaskId, 0));
        else if (c.type == kTaskTypeRepair)
            relay.SetCurrentTask(std::make_shared<CRepairTask>(kTaskId, 0));
        else if (c.type == kTaskTypeIsInstalled)
            relay.SetCurrentTask(std::make_shared<CIsInstalledTask>(kTaskId, 1));
        else
            relay.SetCurrentTask(InstallTask());
        relay.SetTaskLocale(c.locale);
        relay.InternalDisplayWinlogonMessage({L"", 0});
        expected.push_back(c.shown);
    }
    SetLocale(L"en-US");
    EXPECT_EQ(plindle::ReadDesktopLog(), expected);
}

} // namespace
