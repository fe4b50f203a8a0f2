// The hand-off of install tasks between a client (this test program) and an
// agent-side harness: the same program started again as a child process,
// sharing the machine root and with it the named objects and the registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/access_token.h"
#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/named_objects.h"
#include "platform/registry.h"
#include "platform/account_store.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "test_support.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/task_handoff.h"

extern char** environ;

namespace {

std::wstring const kClientId = L"{11111111-2222-3333-4444-555555555555}";
std::wstring const kStoredId = L"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
std::wstring const kOtherId = L"{99999999-8888-7777-6666-555555555555}";

std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

// A result document of exactly 100 characters: the code and a padded text.
std::wstring HundredCharacterResult(int type)
{
    VtInstallLib::CXmlDocument result;
    VtInstallLib::CXmlElement& root = result.CreateRoot(L"install_result");
    root.SetAttribute(L"code", L"0");
    root.SetAttribute(L"op", std::to_wstring(type));
    root.SetAttribute(L"description", L"");
    std::size_t const length = result.Xml().size();
    if (length < 100)
        root.SetAttribute(L"description", std::wstring(100 - length, L'x'));
    return result.Xml();
}

// The harness: the agent's start (stored tasks, each loaded as the task
// thread would, then left unfinished as when the agent is stopped), its
// announcement objects, and VTINST_AGENT_SERVE announcements served (later
// ones are read and left unrun). With
// VTINST_AGENT_HOLD the stored tasks stay queued instead, so new ones meet
// them. It reports on stdout and ends when its stdin closes.
void Say(std::string const& line)
{
    std::string const text = line + "\n";
    if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(5);
}

// The objects stay while the client looks at them.
void WaitForStdinToClose()
{
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
}

[[maybe_unused]] int const s_taskAgent = [] {
    if (!std::getenv("VTINST_TASK_AGENT"))
        return 0;
    int const serve = std::atoi(std::getenv("VTINST_AGENT_SERVE") ? std::getenv("VTINST_AGENT_SERVE") : "0");
    bool const hold = std::getenv("VTINST_AGENT_HOLD") != nullptr;
    try {
        InstallTaskQueue queue;
        std::mutex lock;
        GetStoredTasks(queue, lock);
        if (!hold) {
            for (auto& task : queue) {
                task->Load();
                Say("loaded " + Narrow(task->GetId()) + " " + std::to_string(task->GetType()));
            }
            queue.clear();
        }
        CTaskAnnouncementObjects objects;
        Say("ready");
        for (int served = 0; served < serve; ++served) {
            TaskAnnouncement announcement;
            if (!objects.WaitAnnouncement(30000, announcement))
                _exit(3);
            InstallTaskPtr task = GetCurrentTask(announcement.id, announcement.type);
            if (task->GetType() == kTaskTypeNone) {
                Say("dropped " + Narrow(announcement.id));
                continue;
            }
            if (!MayQueueBeside(queue, *task)) {
                task->Complete(kTaskRefused, L"");
                Say("refused " + Narrow(task->GetId()));
                continue;
            }
            task->Load();
            task->Complete(0, HundredCharacterResult(task->GetType()));
            Say("done " + Narrow(task->GetId()));
        }
        // Further announcements are taken, as the agent's queue takes each,
        // and left to wait.
        std::thread([&objects] {
            for (TaskAnnouncement announcement;;)
                objects.WaitAnnouncement(1000, announcement);
        }).detach();
        WaitForStdinToClose();
        _exit(0);
    } catch (VtBase::CVtError const& e) {
        Say("error " + std::to_string(e.GetCode()));
        WaitForStdinToClose();
    }
    _exit(0);
}();

// A client of its own process: stores the query VTINST_TASK_CLIENT names,
// says "stored <id>", announces it once its stdin closes (every client of a
// burst at once), waits for its result and says "result <id> <code>" or
// "error <id> <code>".
[[maybe_unused]] int const s_taskClient = [] {
    char const* const id = std::getenv("VTINST_TASK_CLIENT");
    if (!id)
        return 0;
    std::string const narrow = id;
    try {
        CIsInstalledTask task(std::wstring(narrow.begin(), narrow.end()), 1);
        task.Store();
        Say("stored " + narrow);
        WaitForStdinToClose();
        task.Run();
        task.Wait(60000);
        Say("result " + narrow + " " + std::to_string(task.GetResultCode()));
    } catch (VtBase::CVtError const& e) {
        Say("error " + narrow + " " + std::to_string(e.GetCode()));
    }
    _exit(0);
}();

class Agent {
public:
    explicit Agent(int serve, bool hold = false)
    {
        int out[2];
        int in[2];
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(in), 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back("VTINST_TASK_AGENT=1");
        env.push_back("VTINST_AGENT_SERVE=" + std::to_string(serve));
        if (hold)
            env.push_back("VTINST_AGENT_HOLD=1");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, self, &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        m_out = ::fdopen(out[0], "r");
        m_in = in[1];
        // Everything it says up to "ready".
        for (std::string line; (line = Line()) != "ready" && !line.empty();)
            m_lines.push_back(line);
    }
    // A test that failed half-way leaves a harness still waiting.
    ~Agent()
    {
        if (m_pid != 0)
            ::kill(m_pid, SIGKILL);
        Stop();
    }

    // The next line it says; "" when it has ended.
    std::string Line()
    {
        char buffer[256];
        if (!m_out || !std::fgets(buffer, sizeof buffer, m_out))
            return {};
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }
    std::vector<std::string> const& StartLines() const { return m_lines; }

    int Stop()
    {
        if (m_pid == 0)
            return m_status;
        ::close(m_in);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        std::fclose(m_out);
        m_out = nullptr;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return m_status;
    }

private:
    pid_t m_pid = 0;
    FILE* m_out = nullptr;
    int m_in = -1;
    int m_status = -1;
    std::vector<std::string> m_lines;
};

// The bytes of a named section as Python reads them from its shared memory.
std::string PythonBytes(std::wstring const& sectionName)
{
    std::string const shm = platform::kernel::NamedSectionShmName(sectionName);
    std::string const command =
        "python3 -c \"import sys; sys.stdout.write(open('/dev/shm" + shm + "','rb').read().hex())\" 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string hex;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        hex.append(buffer, n);
    ::pclose(pipe);
    std::string bytes;
    if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        ADD_FAILURE() << shm << ": " << hex;
        return bytes;
    }
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string Utf16Le(std::wstring const& text)
{
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(text);
    return std::string(bytes.begin(), bytes.end()) + std::string("\0\0", 2);
}

using TaskHandOff = vtinst_test::WorkFolder;

// A query whose handles the test can look at.
class InspectedQuery : public CIsInstalledTask {
public:
    using CIsInstalledTask::CIsInstalledTask;
    HANDLE TaskMapping() const { return m_taskMapping.GetHandle(); }
    HANDLE ResultMapping() const { return m_resultMapping.GetHandle(); }
    HANDLE RunningEvent() const { return m_runningEvent.GetHandle(); }
};

bool Inheritable(HANDLE handle)
{
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(handle, &flags)) << GetLastError();
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

TEST_F(TaskHandOff, AClientRunsAQueryAgainstTheAgentAndReadsItsResult)
{
    Agent agent(1);
    InspectedQuery task(kClientId, 4);
    // A source that makes the task XML exactly 200 characters.
    std::size_t const bare = task.SerializeToXml().size();
    ASSERT_LT(bare, 200u);
    task.SetSrcPath(std::wstring(200 - bare, L's'));
    task.Store();
    std::wstring const xml = task.SerializeToXml();
    ASSERT_EQ(xml.size(), 200u);
    std::string const taskBytes = PythonBytes(task.GetTaskMapName());
    EXPECT_EQ(taskBytes.size(), 402u) << "the task mapping is exactly the text and its zero";
    EXPECT_EQ(taskBytes, Utf16Le(xml));

    task.Run();
    task.Wait(30000);
    EXPECT_EQ(agent.Line(), "done " + Narrow(kClientId));
    EXPECT_EQ(task.GetResultCode(), 0u);
    std::wstring const text = task.GetResultText();
    ASSERT_EQ(text.size(), 100u);
    auto const result = task.GetResult();
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(result->op, 103);

    // Patch, runtime and wmic children must not hold the task's objects.
    EXPECT_FALSE(Inheritable(task.TaskMapping()));
    EXPECT_FALSE(Inheritable(task.RunningEvent()));
    EXPECT_FALSE(Inheritable(task.ResultMapping()));

    std::string const resultBytes = PythonBytes(task.GetResultMapName());
    EXPECT_EQ(resultBytes.size(), 206u);
    EXPECT_EQ(resultBytes, std::string(4, '\0') + Utf16Le(text));

    std::string const slot = PythonBytes(kNewInstallTaskMapName);
    ASSERT_EQ(slot.size(), kAnnouncementSlotSize);
    std::string const announced = std::string("\0\0\x67\0", 4) + Utf16Le(kClientId);
    EXPECT_EQ(announced.size(), 82u);
    EXPECT_EQ(slot.substr(0, 82), announced);
    EXPECT_EQ(agent.Stop(), 0);
}

// A client thread slow to wake after the agent's signal still reads the
// result: the agent keeps its result mapping until the client has taken it,
// and only then goes on.
TEST_F(TaskHandOff, AClientSlowToWakeStillReadsItsResult)
{
    Agent agent(1);
    InspectedQuery task(kClientId, 4);
    task.Store();
    task.Run();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (WaitForSingleObject(task.RunningEvent(), 0) != WAIT_OBJECT_0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent never signalled";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The client's lateness, not a wait for the agent: far past the moment
    // an agent that did not wait for the client would have dropped the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    task.Wait(30000);
    EXPECT_EQ(task.GetResultCode(), 0u);
    EXPECT_EQ(task.GetResultText().size(), 100u);
    EXPECT_EQ(agent.Line(), "done " + Narrow(kClientId)) << "the agent went on once the result was taken";
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(TaskHandOff, TasksThatMayNotRunBesideTheQueuedOneAreRefused)
{
    CInstallTask(kStoredId, L"", 0).Store();
    Agent agent(3, true);

    CRepairTask repair(kClientId, 0);
    repair.Store();
    repair.Run();
    repair.Wait(30000);
    EXPECT_EQ(agent.Line(), "refused " + Narrow(kClientId));
    EXPECT_EQ(repair.GetRegDword(L"Result"), kTaskRefused);
    EXPECT_EQ(repair.GetRegString(L"error"), L"") << "a refusal has no text";

    CIsInstalledTask query(kOtherId, 1);
    query.Store();
    query.Run();
    query.Wait(30000);
    EXPECT_EQ(agent.Line(), "refused " + Narrow(kOtherId));
    EXPECT_EQ(query.GetResultCode(), kTaskRefused);
    EXPECT_EQ(PythonBytes(query.GetResultMapName()), std::string("\x52\x06\0\0\0\0", 6))
        << "1618 and an empty text: 6 bytes";

    std::wstring const listId = L"{CCCCCCCC-0000-1111-2222-333333333333}";
    CGetListPatchesTask list(listId);
    list.Store();
    list.Run();
    list.Wait(30000);
    EXPECT_EQ(agent.Line(), "done " + Narrow(listId)) << "a list query runs beside anything";
    EXPECT_EQ(list.GetResultCode(), 0u);
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(TaskHandOff, TheAgentsObjectsStayInItsProcess)
{
    CTaskAnnouncementObjects const objects;
    EXPECT_FALSE(Inheritable(objects.NewTaskEvent()));
}

TEST_F(TaskHandOff, RunWithoutTheAgentRaisesTheMissingObject)
{
    CIsInstalledTask task(kClientId, 1);
    task.Store();
    try {
        task.Run();
        FAIL() << "no error";
    } catch (VtBase::CVtError const& e) {
        EXPECT_EQ(e.GetCode(), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(e.Value(L"Function"), L"CCommonInstallTask::Run");
    }
}

TEST_F(TaskHandOff, IdsThatAreNoTaskIdsAreRefusedOnBothSides)
{
    for (wchar_t const* id : {L"", L"{x}", L"..\\..\\Other", L"{11111111-2222-3333-4444-5555555555551234567890abcdef}"}) {
        SCOPED_TRACE(Narrow(id));
        CRepairTask task(id, 0);
        EXPECT_THROW(task.Store(), VtBase::CVtError);
        EXPECT_THROW(task.Run(), VtBase::CVtError);
        EXPECT_EQ(GetCurrentTask(id, kTaskTypeRepair)->GetType(), kTaskTypeNone);
    }
    // An empty announced id would otherwise take the first stored task.
    CRepairTask(kStoredId, 0).Store();
    EXPECT_EQ(GetCurrentTask(L"", kTaskTypeRepair)->GetType(), kTaskTypeNone);
    EXPECT_EQ(GetCurrentTask(kStoredId, kTaskTypeRepair)->GetType(), kTaskTypeRepair);

    unsigned char slot[kAnnouncementSlotSize];
    std::wstring const longest(kAnnouncementMaxId, L'a');
    EXPECT_TRUE(WriteAnnouncement(slot, sizeof slot, longest, 2));
    EXPECT_EQ(ReadAnnouncement(slot, sizeof slot).id, longest);
    EXPECT_FALSE(WriteAnnouncement(slot, sizeof slot, longest + L"a", 2)) << "58 characters overrun the slot";
    std::memset(slot, 'A', sizeof slot);
    TaskAnnouncement const unterminated = ReadAnnouncement(slot, sizeof slot);
    EXPECT_EQ(unterminated.id, L"");
    EXPECT_EQ(unterminated.type, 0);
}

TEST_F(TaskHandOff, TryCountsAcrossAgentRestarts)
{
    struct Case {
        char const* what;
        int type;
        int tryCount; // -1: none stored
        int copyJobTryCount; // -1: no copy-job key
        int loads;
        DWORD result;
    } const cases[] = {
        {"install tried once", kTaskTypeInstall, 1, -1, 0, kTaskAbandoned},
        {"repair never tried", kTaskTypeRepair, -1, -1, 1, kTaskAbandoned},
        {"upgrade tried once", kTaskTypeUpgrade, 1, -1, 1, kTaskAbandoned},
        {"upgrade tried twice", kTaskTypeUpgrade, 2, -1, 0, kTaskAbandoned},
        {"upgrade with copy job 2", kTaskTypeUpgrade, -1, 2, 4, kTaskAbandonedCopyJob},
        {"upgrade with copy job 5", kTaskTypeUpgrade, -1, 5, 2, kTaskAbandonedCopyJob},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteStoredTasks();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\services\\Tovrin\\CopyJob");
        InstallTaskPtr task = CreateInstallTask(kStoredId, c.type);
        task->Store();
        if (c.tryCount >= 0)
            task->SetRegDword(L"TryCount", static_cast<DWORD>(c.tryCount));
        if (c.copyJobTryCount >= 0) {
            DWORD const value = static_cast<DWORD>(c.copyJobTryCount);
            ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (std::wstring(kCopyJobKeyPath) + kStoredId).c_str(),
                                      L"TryCount", REG_DWORD, &value, sizeof value),
                      ERROR_SUCCESS);
        }
        int loads = 0;
        for (int start = 0; start < 8 && task->GetRegDword(L"Result") == 0; ++start) {
            Agent agent(0);
            for (auto const& line : agent.StartLines())
                loads += line == "loaded " + Narrow(kStoredId) + " " + std::to_string(c.type);
            EXPECT_EQ(agent.Stop(), 0);
        }
        EXPECT_EQ(loads, c.loads);
        EXPECT_EQ(task->GetRegDword(L"Result"), c.result);
        auto const result = task->GetResult();
        EXPECT_EQ(result->code, static_cast<int>(c.result));
        EXPECT_EQ(result->op, c.type);
        EXPECT_FALSE(result->description.empty());
    }
}

TEST_F(TaskHandOff, PendingTasksWaitForTheRestartOfTheComputer)
{
    CRepairTask task(kStoredId, 0);
    task.Store();
    task.SetPending();
    EXPECT_TRUE(IsTaskPending(kStoredId));
    InstallTaskQueue queue;
    std::mutex lock;
    GetStoredTasks(queue, lock);
    EXPECT_TRUE(queue.empty()) << "a pending task is not run";

    vtinst_test::Reboot();
    EXPECT_FALSE(IsTaskPending(kStoredId)) << "the pending mark is volatile";
    EXPECT_EQ(task.GetRegDword(L"type"), static_cast<DWORD>(kTaskTypeRepair)) << "the task itself stays";
    GetStoredTasks(queue, lock);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front()->GetId(), kStoredId);
    EXPECT_EQ(queue.front()->GetType(), kTaskTypeRepair);
}

TEST_F(TaskHandOff, CompletionsOfPersistentTasksWithoutAClient)
{
    CInstallTask install(kStoredId, L"", 0);
    install.Store();
    CompleteTask(kStoredId, kTaskTypeInstall, kTaskAbandoned);
    std::wstring const error = install.GetRegString(L"error");
    CInstallTaskResult const result(error);
    EXPECT_EQ(result.code, 1067);
    EXPECT_EQ(result.op, 1);
    EXPECT_FALSE(result.description.empty());
    VtInstallLib::CXmlDocument document;
    ASSERT_TRUE(document.Load(error));
    EXPECT_EQ(document.Root()->Name(), L"install_result");
    EXPECT_EQ(document.Root()->GetAttribute(L"time").size(), 24u);

    CRepairTask repair(kOtherId, 0);
    repair.Store();
    repair.Complete(kTaskRefused, L"");
    EXPECT_EQ(repair.GetRegDword(L"Result"), kTaskRefused);
    EXPECT_EQ(repair.GetRegString(L"error"), L"") << "an empty text writes no error value";
    EXPECT_THROW(repair.GetResult(), _com_error);

    // An announcement of a done task, or of one tried too often, runs nothing.
    EXPECT_EQ(GetCurrentTask(kStoredId, kTaskTypeInstall)->GetType(), kTaskTypeNone);
    CUpgradeTask upgrade(kClientId, L"", 0, {}, 0);
    upgrade.Store();
    upgrade.SetRegDword(L"TryCount", 2);
    EXPECT_EQ(GetCurrentTask(kClientId, kTaskTypeUpgrade)->GetType(), kTaskTypeNone);
    EXPECT_EQ(upgrade.GetRegDword(L"Result"), kTaskAbandoned);
    upgrade.Complete(kTaskAgentRestarts, L"");
    EXPECT_EQ(upgrade.GetRegDword(L"Result"), kTaskAbandoned) << "753 is no result";
}

TEST_F(TaskHandOff, OnlySystemAndAdministratorsMayAnnounce)
{
    Agent agent(0);
    CIsInstalledTask task(kClientId, 1);
    task.Store();
    std::vector<BYTE> user = platform::SidFromString(L"S-1-5-21-1-2-3-1107");
    HANDLE const token = platform::CreateAccountToken(user.data());
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    CloseHandle(token);
    DWORD code = 0;
    try {
        task.Run();
    } catch (VtBase::CVtError const& e) {
        code = e.GetCode();
    }
    HANDLE const taskMap = OpenFileMappingW(FILE_MAP_READ, FALSE, task.GetTaskMapName().c_str());
    DWORD const taskMapError = taskMap ? ERROR_SUCCESS : GetLastError();
    RevertToSelf();
    EXPECT_EQ(code, ERROR_ACCESS_DENIED) << "an ordinary account cannot reach the agent's objects";
    EXPECT_EQ(taskMapError, ERROR_ACCESS_DENIED) << "nor another client's task";
    HANDLE const mine = OpenFileMappingW(FILE_MAP_READ, FALSE, task.GetTaskMapName().c_str());
    EXPECT_NE(mine, nullptr) << "an administrator can";
    if (mine)
        CloseHandle(mine);
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(TaskHandOff, WaitsThatTimeOut)
{
    Agent agent(0);
    CRepairTask persistent(kStoredId, 0);
    persistent.Store();
    persistent.Run();
    persistent.Wait(0);
    EXPECT_EQ(persistent.GetRegDword(L"Result"), 0u) << "a persistent task's wait returns; nothing was run";

    CIsInstalledTask query(kClientId, 1);
    query.Store();
    query.Run();
    try {
        query.Wait(0);
        FAIL() << "no error";
    } catch (VtBase::CVtError const& e) {
        EXPECT_EQ(e.GetCode(), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(e.Value(L"Function"), L"CCommonInstallTask::Wait");
    }
    EXPECT_EQ(agent.Stop(), 0);
}

// Many clients announcing at the same instant each get their task run once:
// none overwrites another's announcement before the agent has read it.
TEST_F(TaskHandOff, ClientsAnnouncingAtOnceAreAllServed)
{
    constexpr int kClients = 16;
    Agent agent(kClients);
    int barrier[2];
    int out[2];
    ASSERT_EQ(::pipe2(barrier, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> ids;
    std::vector<pid_t> clients;
    for (int i = 0; i < kClients; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "{00000000-1111-2222-3333-%012d}", i);
        ids.emplace_back(id);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back(std::string("VTINST_TASK_CLIENT=") + id);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, barrier[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        if (pid != 0)
            clients.push_back(pid);
    }
    ::close(barrier[0]);
    ::close(out[1]);
    FILE* const said = ::fdopen(out[0], "r");
    ASSERT_NE(said, nullptr);
    std::vector<std::string> results;
    std::size_t stored = 0;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, said)) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (line.rfind("stored ", 0) == 0) {
            // Once every client has stored its task, closing the barrier
            // starts all the announcements together.
            if (++stored == clients.size())
                ::close(barrier[1]);
            continue;
        }
        results.push_back(line);
    }
    std::fclose(said);
    if (stored != clients.size())
        ::close(barrier[1]);
    for (pid_t const pid : clients) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::string> expected;
    for (auto const& id : ids)
        expected.push_back("result " + id + " 0");
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, expected) << "each client reads its own result";

    std::vector<std::string> served;
    for (int i = 0; i < kClients; ++i)
        served.push_back(agent.Line());
    std::sort(served.begin(), served.end());
    std::vector<std::string> done;
    for (auto const& id : ids)
        done.push_back("done " + id);
    EXPECT_EQ(served, done) << "the agent ran each task once";
    EXPECT_EQ(agent.Stop(), 0);
}

} // namespace
