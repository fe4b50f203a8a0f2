// The job base: the order of a job's life, what a failed preparation or task
// leaves, the tray program in the users' sessions, the logoff/restart time
// and wait, the icon values, and the result document.

#include "tovrin/installer_job.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/account_store.h"
#include "platform/file_management.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/module.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "platform/registry_privilege.h"
#include "platform/scoped_machine_root.h"
#include "platform/system_shutdown.h"
#include "platform/utf16.h"
#include "platform/waitable_timer.h"
#include "platform/wait.h"
#include "platform/wintrust.h"
#include "platform/wts_session.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/notification_window.h"
#include "vtinstalllib/response_file.h"
#include "vtinstalllib/system_utils.h"
#include "vtinstalllib/tray_module.h"
#include "support/registry_values.h"
#include "support/test_text.h"

namespace installer_job_test {

using Tovrin::CInstallerJob;
using Tovrin::CRebootOptions;

// Key under which the fixture's Job() stores the timeout text in the response file. The job reads
// it back from there, so a test steers the restart time through the file, not through a setter.
constexpr std::uint32_t kRebootTimeoutValue = 20;
constexpr std::uint32_t kInstallDirValue = 0;
// TrayLine() puts this path in quotes into the expected log line, so it has to match the started
// command line character for character.
constexpr wchar_t kProgram[] = L"C:\\Windows\\Temp\\Lumisk.exe";
constexpr wchar_t kWmic[] = L"C:\\Windows\\System32\\wbem\\wmic.exe";
// The journal sits beside the linked client. Tests delete it before a case, because what earlier
// runs wrote would otherwise be counted again.
constexpr wchar_t kWmicJournal[] = L"C:\\Windows\\System32\\wbem\\wmic.journal";

// Polls a condition that another thread or process brings about. The condition is tested before
// the clock, so it runs at least once and a result that is already there never times out. It may
// run many times, so it must not change anything.
template <class F>
bool Eventually(F done, int milliseconds = 20000)
{
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        // Gives up the processor without a fixed sleep, so the caller goes on soon after the
        // condition turns true.
        std::this_thread::yield();
    }
    return true;
}

// Keeps every message a job posts.
class Sink : public IMsgWriter {
public:
    void Msg(CMsgData message) override
    {
        std::lock_guard lock(m_lock);
        m_messages.push_back(message);
    }
    // Returns a copy made under the lock, so the caller can walk the list while a job still posts.
    std::vector<CMsgData> Messages() const
    {
        std::lock_guard lock(m_lock);
        return m_messages;
    }

private:
    // Mutable because the const Messages() has to lock it too.
    mutable std::mutex m_lock;
    std::vector<CMsgData> m_messages;
};

// A job whose answers follow the task type as the job classes give them,
// and whose task answers what the test asks for.
class TestJob : public CInstallerJob {
public:
    using TaskBody = std::function<void(TestJob&, std::promise<std::uint32_t>&, bool*)>;

    TestJob(std::shared_ptr<CInstallContext> context, std::int32_t type, IMsgWriter* writer)
        : CInstallerJob(std::move(context), type, writer)
    {
    }

    // Depends on the result code as well as the type, so the answer counts only once m_code is
    // set. With 1603, type 1 keeps nothing while type 2 does. Type 4 leaves out 753 and 1604, the
    // two codes that TaskOutcomes expects to leave Execute as errors.
    bool IsSaveIconInfo() override
    {
        switch (m_type) {
        case 1: return m_code == 0;
        case 4: return m_code != 753 && m_code != 1604;
        case 2:
        case 6:
        case 100: return true;
        default: return false;
        }
    }
    // For type 103 the code 1 is an answer, not a failure. Every other type falls through to the
    // base rule.
    bool IsSucceeded(DWORD code) override
    {
        if (m_type == 103)
            return code == 0 || code == 1;
        return CInstallerJob::IsSucceeded(code);
    }
    // Covers types up to 4, 6 and 100, so the queries 103 and 104 get no session notices. Tests
    // that log a user on during the task depend on a type listed here.
    bool NeedSessionNotify() override { return m_type <= 4 || m_type == 6 || m_type == 100; }
    // Stays false while m_restorePoints has its default. The restore point test calls
    // CreateRestorePoint() itself and does not go through this answer.
    bool NeedRestorePoint() override { return m_restorePoints && (m_type == 2 || m_type == 3 || m_type == 4); }
    // The state test limits the logoff to the running job. State() is 2 once Execute has returned,
    // so a user who logs on later is left alone.
    bool NeedLogoffNewSessions() override
    {
        return (m_type == 2 || m_type == 4 || m_type == 6 || m_type == 100) && m_state == 1;
    }
    // Types 1 and 100 are outside the range, which is why the hard mode test can still run an
    // install.
    bool RefuseInTeHardMode() override { return m_type >= 2 && m_type <= 6; }
    void Prepare() override
    {
        // Recorded before any work, so a preparation that throws still appears in Calls(). The
        // tests for the codes 501 and 506 expect exactly "Prepare" and "Finalize".
        Record("Prepare");
        // The two query types skip the base preparation, so the tray program and the restart
        // timeout that come with it are left out as well.
        if (m_type != 103 && m_type != 104)
            CInstallerJob::Prepare();
        // As the install and upgrade jobs check the system.
        if (checkSha)
            CheckSHARequirements();
    }
    void Finalize() override
    {
        // Recorded first for the same reason as in Prepare(). For the queries this entry is the
        // only effect of the call.
        Record("Finalize");
        if (m_type != 103 && m_type != 104)
            CInstallerJob::Finalize();
    }
    // Types without an operation name, among them 103 and 104, give 0.
    unsigned GetOperationNameId() override
    {
        switch (m_type) {
        case 1: return 207;
        case 3: return 208;
        case 2: return 209;
        case 4: return 210;
        case 6: return 211;
        case 100: return 212;
        default: return 0;
        }
    }
    unsigned GetFinishedWordId() override { return m_type == 1 || m_type == 100 ? 216 : 215; }
    // Owns the promise for the length of the call and lends it to the body by reference. If the
    // body neither fills it nor throws, it is destroyed here and the waiting side gets a broken
    // promise instead of waiting forever.
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext>, bool* reported) override
    {
        Record("Task");
        // Written before the result is set, so the test can read it without a lock after Execute
        // has returned.
        taskThread = std::this_thread::get_id();
        if (body)
            body(*this, result, reported);
        else
            result.set_value(code);
    }

    bool Shutdown() const { return m_shutdown; }
    void SetText(std::wstring text) { m_text = std::move(text); }
    std::shared_ptr<VtInstall::IResponseFile> ResponseFile() { return m_context->GetResponseFile(); }
    // A copy taken under the lock, because Record() runs on the task's thread as well as on the
    // thread that called Execute.
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

    std::uint32_t code = 0;
    // When empty, the task simply answers code. When set, it must fill the promise at most once,
    // since a second set_value throws.
    TaskBody body;
    bool m_restorePoints = false;
    bool checkSha = false;
    std::thread::id taskThread;

private:
    void Record(char const* what)
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back(what);
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// Delivers an error through the promise. The error is really thrown and caught here, because
// std::current_exception() has something to capture only inside a handler. The waiting thread then
// gets the same CVtError type and code rethrown.
void Fail(std::promise<std::uint32_t>& result, DWORD code)
{
    try {
        // The empty wide literal in front joins with __FILE__ and makes the whole file name a wide
        // string.
        VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"TestJob::Task");
    } catch (VtBase::CVtError const&) {
        result.set_exception(std::current_exception());
    }
}

using tovrin_test::HostFile;
using tovrin_test::Narrow;
using tovrin_test::SetValue;
using tovrin_test::Utf16z;

// Takes a Windows path, maps it into the current machine root and returns the raw bytes. UTF-16
// files must still be converted by the caller.
std::string WindowsFile(std::wstring const& path) { return HostFile(platform::HostPathFromWindows(path)); }
// VELIX_ROOT must be set when this is called, as a std::string cannot be built from a null
// pointer.
std::string RootPath() { return std::getenv("VELIX_ROOT"); }

// A machine root with the tray program's module, two users the sessions can
// be logged on as, the WMI client, and the job's traces in a file of it.
class InstallerJobs : public testing::Test {
protected:
    // Besides the framework, tests that loop over cases call this by hand after they make a new
    // machine root, so everything written here must go into whichever root is current.
    void SetUp() override
    {
        SetValue(kTraceKey, L"TracePath", REG_SZ, Utf16z(L"C:\\traces"));
        // REG_DWORD data is passed as four little-endian bytes, so these two values read 0x1E and
        // 1.
        SetValue(std::wstring(kTraceKey) + L"\\JobTest", L"EnableMask", REG_DWORD, {0x1E, 0, 0, 0});
        SetValue(std::wstring(kTraceKey) + L"\\JobTest", L"ParamsMask", REG_DWORD, {1, 0, 0, 0});
        m_trace = std::make_unique<VtBase::CVtTrace>(L"JobTest");
        // Hands out a bare pointer while the fixture keeps the ownership. TearDown() has to
        // withdraw it before m_trace goes away.
        VtBase::SetModuleTrace(m_trace.get());
        // CreateDirectoryW makes one level only, so the parent comes before Temp. The deeper wbem
        // path is made in one go by create_directories.
        CreateDirectoryW(L"C:\\Windows", nullptr);
        CreateDirectoryW(L"C:\\Windows\\Temp", nullptr);
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Windows\\System32\\wbem"));
        // Running the Windows path of the client starts the program at VELIX_WMIC. create_symlink
        // throws if the link exists, so SetUp() can run once per machine root and a repeated call
        // needs a new root first.
        std::filesystem::create_symlink(VELIX_WMIC, platform::HostPathFromWindows(kWmic));
        std::string const path = VTINSTALL_TRAY_MODULE;
        // Widens byte by byte, which is right only for an ASCII build path.
        std::wstring const module(path.begin(), path.end());
        // Mapped as data only: its resources can be read, but none of its code runs.
        m_module = LoadLibraryExW(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(m_module, nullptr);
        // The domain comes first because the accounts belong to it and log on as CORP\alice and
        // CORP\bob. The number 1105 returns as the last part of alice's SID in IconValues.
        ASSERT_EQ(platform::JoinDomain(L"CORP", L"corp.example"), ERROR_SUCCESS);
        ASSERT_EQ(platform::AddDomainAccount({L"alice", 1105, {}}), ERROR_SUCCESS);
        ASSERT_EQ(platform::AddDomainAccount({L"bob", 1106, {}}), ERROR_SUCCESS);
        platform::ClearRecordedShutdowns();
    }
    void TearDown() override
    {
        // Withdrawn first, so nothing traces through a pointer to an object that is about to be
        // destroyed.
        VtBase::SetModuleTrace(nullptr);
        platform::ClearRecordedShutdowns();
        if (m_module)
            FreeLibrary(m_module);
        // Tests that call TearDown() themselves get it a second time from the framework. The null
        // makes that second pass skip FreeLibrary instead of releasing the handle twice.
        m_module = nullptr;
    }


    // A job of the type whose response file holds the values given.
    std::shared_ptr<TestJob> Job(std::int32_t type, std::wstring const& rebootTimeout = L"",
                                 IMsgWriter* writer = nullptr)
    {
        // Each job gets its own context and so its own response file; a value set for one job does
        // not reach the next.
        auto context = std::make_shared<CBaseContext>(L"en-US");
        context->SetSource(L"C:\\Distr\\Vantorel");
        // An empty text leaves the value unset, which is a different case from a text that is no
        // number, such as the "x" in the tray test.
        if (!rebootTimeout.empty())
            context->GetResponseFile()->SetWellKnownValue(kRebootTimeoutValue, rebootTimeout);
        auto job = std::make_shared<TestJob>(context, type, writer);
        // The job uses the fixture's handle without owning it, so a job must be gone before
        // TearDown() frees the module.
        job->SetTrayResourceModule(m_module);
        job->SetLogonTrayDelay(0);
        job->SetRebootWaitPass(1);
        return job;
    }

    // Reads the whole log anew on each call. The log grows through the test, so a line left by an
    // earlier job also satisfies a later TracedLine() in the same root.
    std::string Traced() const { return WindowsFile(L"C:\\traces\\JobTest.log"); }
    bool TracedLine(std::string const& text) const { return Traced().find(text) != std::string::npos; }
    // Tests expect an empty string here when the log has been removed and no restart was recorded.
    std::string RestartLog() const { return HostFile(RootPath() + "/system/shutdown.log"); }

    // Lumisk's lines: session, user and command line each.
    std::vector<std::wstring> TrayLines() const
    {
        std::string const bytes = WindowsFile(L"C:\\ProgramData\\Lumisk\\Lumisk.log");
        std::wstring const text =
            platform::FromUtf16LeBytes(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        std::vector<std::wstring> lines;
        // Splits at CR LF. For "a\r\nb\r\n" the position goes 0, 3, 6 and the lines are "a" and
        // "b", with no empty line at the end. A last line without CR LF is kept, because substr
        // then takes the rest and the position jumps to the end.
        for (std::size_t at = 0; at < text.size();) {
            std::size_t const end = text.find(L"\r\n", at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::wstring::npos ? text.size() : end + 2;
        }
        // The started programs write in no fixed order, so the lines are sorted, and expected
        // lists must be sorted in the same way.
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // The switches carry their own leading blank. Session 1, CORP\alice and " /quit" give the
    // number, a tab, the user, a tab, and then the quoted program path followed by /quit.
    static std::wstring TrayLine(DWORD session, std::wstring const& user, std::wstring const& switches)
    {
        return std::to_wstring(session) + L"\t" + user + L"\t\"" + kProgram + L"\"" + switches;
    }
    // The programs write their lines on their own time, so a count right after Execute could be
    // too low. At least count lines are enough here; a test that allows no more has to compare the
    // list afterwards.
    bool TrayLinesReach(std::size_t count) const
    {
        return Eventually([&] { return TrayLines().size() >= count; });
    }

    static constexpr wchar_t kTraceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    // Declared before the trace, so it is destroyed after it and the trace's files keep their root
    // until the end.
    platform::ScopedMachineRoot m_root;
    std::unique_ptr<VtBase::CVtTrace> m_trace;
    HMODULE m_module = nullptr;
};

TEST_F(InstallerJobs, ExecutePreparesRunsTheTaskOnItsOwnThreadAndFinalizes)
{
    auto job = Job(1);
    CInstallTaskResult const result = job->Execute();
    EXPECT_EQ(job->Calls(), (std::vector<std::string>{"Prepare", "Task", "Finalize"}));
    // Shows that Execute hands the task to another thread, which is why the bodies in the other
    // tests may block until something outside changes.
    EXPECT_NE(job->taskThread, std::this_thread::get_id());
    EXPECT_EQ(job->State(), 2);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.op, 1);
    EXPECT_TRUE(TracedLine("CInstallerJob::Execute")) << Traced();
}

// What the task's outcome becomes: the job's code, its text, whether the
// error leaves Execute, and the one critical-error message.
TEST_F(InstallerJobs, TaskOutcomes)
{
    // The last four fields are what the test expects. With escapes set there is no result to look
    // at, so resultCode is not used.
    struct Case {
        char const* what;
        std::int32_t type;
        DWORD error;      // 0: the task answers code
        std::uint32_t code;
        bool reported;    // the task set the flag first
        bool escapes;     // Execute leaves by the error
        std::int32_t resultCode;
        std::size_t messages;
    };
    Case const cases[] = {
        {"a code", 1, 0, 1603, false, false, 1603, 0},
        {"an error", 1, 5, 0, false, false, 5, 1},
        {"an error already reported", 1, 5, 0, true, false, 5, 0},
        {"an error of a job without sink", 2, 5, 0, false, false, 5, 0},
        {"753", 4, 753, 0, false, true, 0, 1},
        {"1604", 4, 1604, 0, true, true, 0, 0},
        {"is-installed's 1", 103, 0, 1, false, false, 1, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Sink sink;
        // Only types 1 and 4 get the sink. The type 2 case runs with a null writer and shows that
        // the error still becomes the job's code and is not thrown.
        auto job = Job(c.type, L"", c.type == 1 || c.type == 4 ? &sink : nullptr);
        job->code = c.code;
        if (c.error) {
            DWORD const error = c.error;
            bool const reported = c.reported;
            // The flag is written before the promise is filled, because the waiting thread may
            // look at it as soon as the result arrives. With reported true, the 1603-free error
            // cases expect no second message.
            job->body = [error, reported](TestJob&, std::promise<std::uint32_t>& result, bool* flag) {
                *flag = reported;
                Fail(result, error);
            };
        }
        // These errors pass through Execute to the caller. The call list then ends with "Task", so
        // a caller cannot count on Finalize having run.
        if (c.escapes) {
            try {
                job->Execute();
                ADD_FAILURE() << "no error";
            } catch (VtBase::CVtError const& error) {
                EXPECT_EQ(error.Code(), c.error);
            }
            EXPECT_EQ(job->Calls(), (std::vector<std::string>{"Prepare", "Task"})) << "no Finalize";
        } else {
            CInstallTaskResult const result = job->Execute();
            EXPECT_EQ(result.code, c.resultCode);
            EXPECT_EQ(job->Calls().back(), "Finalize");
        }
        std::vector<CMsgData> const messages = sink.Messages();
        ASSERT_EQ(messages.size(), c.messages);
        for (CMsgData const& m : messages) {
            EXPECT_EQ(m.kind, CMsgData::CriticalError);
            EXPECT_EQ(m.code, c.error);
            // Holds for every message kept, and the ASSERT above has already fixed how many there
            // are.
            EXPECT_EQ(m.flags, 0u);
            EXPECT_FALSE(m.text.empty());
        }
    }
}

TEST_F(InstallerJobs, AnExceptionOfAnotherKindGivesTheUnexpectedCode)
{
    auto job = Job(3);
    // Here the exception leaves Task itself and does not travel in the promise, so Execute has to
    // cope with both ways.
    job->body = [](TestJob&, std::promise<std::uint32_t>&, bool*) { throw std::runtime_error("lost"); };
    CInstallTaskResult const result = job->Execute();
    EXPECT_EQ(static_cast<std::uint32_t>(result.code), 0x8000FFFFu);
    EXPECT_EQ(job->Code(), 0x8000FFFFu);
    EXPECT_FALSE(job->Text().empty());
    // The document writes the code as a signed number: 0x8000FFFF is 2147549183, and less
    // 4294967296 that is -2147418113.
    EXPECT_NE(result.xml.find(L"code=\"-2147418113\""), std::wstring::npos) << Narrow(result.xml);
    EXPECT_TRUE(TracedLine("unknown error")) << Traced();

    // A promise the task drops unfulfilled is the same.
    auto dropped = Job(3);
    // The moved promise dies at the end of the lambda without a value, so the waiting side
    // receives a broken promise error, which is not a CVtError either.
    dropped->body = [](TestJob&, std::promise<std::uint32_t>& result, bool*) {
        std::promise<std::uint32_t> gone = std::move(result);
    };
    EXPECT_EQ(static_cast<std::uint32_t>(dropped->Execute().code), 0x8000FFFFu);
}

TEST_F(InstallerJobs, HardModeRefusesTheJobBeforeAnythingStarts)
{
    // The single quotes keep a tool path with blanks in one piece for the shell. The mode is set
    // before the job exists, so the refusal is met during its run.
    ASSERT_EQ(std::system((std::string("'") + VELIX_TECTL + "' hard").c_str()), 0);
    // With a user logged on there is a session the tray program could start in, so the empty
    // TrayLines() below shows that the refusal came before it.
    ASSERT_EQ(platform::LogonSession(1, L"CORP\\alice"), ERROR_SUCCESS);
    auto job = Job(3);
    CInstallTaskResult const result = job->Execute();
    EXPECT_EQ(result.code, 501);
    EXPECT_EQ(result.description,
              L"To modify or uninstall Vantorel, its components or patches, you must switch Viruriv Uzavedezuzu to "
              L"\u201Csoft\u201D operation mode.");
    EXPECT_EQ(job->Calls(), (std::vector<std::string>{"Prepare", "Finalize"})) << "no task";
    EXPECT_FALSE(job->HasTray());
    EXPECT_TRUE(TrayLines().empty());
    EXPECT_TRUE(TracedLine("Can't recover after errors.")) << Traced();

    // An install is not refused.
    auto install = Job(1);
    EXPECT_EQ(install->Execute().code, 0);
    EXPECT_TRUE(install->HasTray());
    ASSERT_EQ(std::system((std::string("'") + VELIX_TECTL + "' off").c_str()), 0);
}

TEST_F(InstallerJobs, QueriesPrepareAndFinalizeNothing)
{
    ASSERT_EQ(platform::LogonSession(1, L"CORP\\alice"), ERROR_SUCCESS);
    for (std::int32_t type : {103, 104}) {
        SCOPED_TRACE(type);
        // The timeout of 30 would give a valid restart time in an ordinary job. For a query it
        // stays unread, hence RebootTimeout() 0 and no valid time.
        auto job = Job(type, L"30");
        CInstallTaskResult const result = job->Execute();
        EXPECT_EQ(result.op, type);
        EXPECT_FALSE(job->HasTray());
        EXPECT_EQ(job->RebootTimeout(), 0);
        EXPECT_FALSE(job->GetRebootOptions().IsTimeValid());
    }
    EXPECT_TRUE(TrayLines().empty());
    EXPECT_FALSE(TracedLine("CInstallerJob::Prepare")) << Traced();
}

// The tray program: the operation's word from the preparation on, the
// post-operation word or the quit command at the end of the task, and the
// timeout switch only with a logoff/restart time.
TEST_F(InstallerJobs, TrayProgramThroughTheJob)
{
    // The switches are the full list of lines expected for alice's session, in any order, since
    // both sides are sorted before they are compared.
    struct Case {
        std::int32_t type;
        std::uint32_t code;
        wchar_t const* timeout;
        std::vector<std::wstring> switches;
    };
    Case const cases[] = {
        {1, 0, L"", {L" /install /locale:en-US", L" /postinstall /locale:en-US"}},
        {1, 1603, L"", {L" /install /locale:en-US", L" /quit"}},
        {3, 0, L"30", {L" /postuninstall /timeout:30 /locale:en-US", L" /uninstall /timeout:30 /locale:en-US"}},
        {1, 0, L"x", {L" /install /locale:en-US", L" /postinstall /locale:en-US"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.code);
        // Each case runs in its own machine root, and SetUp() fills it again. Without that the
        // tray log of the case before would add its lines to the count.
        platform::ScopedMachineRoot root;
        InstallerJobs::SetUp();
        ASSERT_EQ(platform::LogonSession(1, L"CORP\\alice"), ERROR_SUCCESS);
        auto job = Job(c.type, c.timeout);
        job->code = c.code;
        job->Execute();
        // Waits for both starts, the one from the preparation and the one from the end of the
        // task. Only then is the exact comparison meaningful.
        ASSERT_TRUE(TrayLinesReach(2)) << TrayLines().size();
        std::vector<std::wstring> expected;
        for (std::wstring const& s : c.switches)
            expected.push_back(TrayLine(1, L"CORP\\alice", s));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(TrayLines(), expected);
        // Released before TearDown() frees the module whose handle the job holds.
        job.reset();
        InstallerJobs::TearDown();
    }
}

TEST_F(InstallerJobs, AnInteractiveJobNeverStartsTheTrayProgram)
{
    ASSERT_EQ(platform::LogonSession(1, L"CORP\\alice"), ERROR_SUCCESS);
    auto job = Job(1);
    job->SetInteractive(true);
    EXPECT_TRUE(job->IsInteractive());
    // The body first waits for the notification window. A logon before the window exists could go
    // unnoticed, and the missing tray program would then prove nothing.
    job->body = [](TestJob&, std::promise<std::uint32_t>& result, bool*) {
        // A logon while the task runs starts nothing either.
        EXPECT_TRUE(Eventually([] { return NotificationWindow() != nullptr; }));
        EXPECT_EQ(platform::LogonSession(2, L"CORP\\bob"), ERROR_SUCCESS);
        result.set_value(0);
    };
    EXPECT_EQ(job->Execute().code, 0);
    EXPECT_FALSE(job->HasTray());
    EXPECT_TRUE(TrayLines().empty());
}

// A user who logs on while the task runs: logged off at once by the jobs
// that change what is installed under the user, else shown the tray program.
TEST_F(InstallerJobs, ALogonDuringTheTask)
{
    struct Case {
        std::int32_t type;
        bool loggedOff;
    };
    // The types marked true are those for which NeedLogoffNewSessions() answers true while the job
    // runs.
    Case const cases[] = {{1, false}, {3, false}, {2, true}, {4, true}, {6, true}, {100, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type);
        platform::ScopedMachineRoot root;
        InstallerJobs::SetUp();
        auto job = Job(c.type);
        bool const loggedOff = c.loggedOff;
        job->body = [&, loggedOff](TestJob&, std::promise<std::uint32_t>& result, bool*) {
            EXPECT_TRUE(Eventually([] { return NotificationWindow() != nullptr; }));
            EXPECT_EQ(platform::LogonSession(3, L"CORP\\bob"), ERROR_SUCCESS);
            // One session exists with no user logged on, and bob's makes two. A count of 1
            // therefore means that he has been logged off again.
            if (loggedOff)
                EXPECT_TRUE(Eventually([] { return platform::ListSessions().size() == 1; }));
            else
                EXPECT_TRUE(TrayLinesReach(1));
            // The result is held back until the logon has been dealt with, because the answer to a
            // new session depends on the state the job has while its task runs.
            result.set_value(0);
        };
        EXPECT_EQ(job->Execute().code, 0);
        EXPECT_TRUE(TracedLine("WTS_SESSION_LOGON:3")) << Traced();
        std::vector<std::wstring> const lines = TrayLines();
        // Counts lines that begin with session number 3. rfind with position 0 tries only the
        // start of the line, so a 3 elsewhere does not count.
        std::size_t const bobs = std::count_if(lines.begin(), lines.end(),
                                               [](std::wstring const& l) { return l.rfind(L"3\t", 0) == 0; });
        if (c.loggedOff)
            EXPECT_EQ(bobs, 0u);
        else
            EXPECT_GE(bobs, 1u);
        job.reset();
        InstallerJobs::TearDown();
    }
}

TEST_F(InstallerJobs, TheRestorePointCoversTheSystemDriveAndTheInstallFoldersDrive)
{
    struct Case {
        wchar_t const* folder;
        std::vector<std::wstring> drives;
    };
    // A folder on C adds nothing to the system drive, while D adds a second entry. The letter is
    // compared as written, so "c:" is enabled besides "C".
    Case const cases[] = {
        {L"", {L"C"}},
        {L"C:\\Program Files\\Vantorel", {L"C"}},
        {L"D:\\Vantorel", {L"C", L"D"}},
        {L"c:\\Vantorel", {L"C", L"c"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.folder));
        // Drops the entries of the previous case. For the first case there is no file, which
        // remove() does not treat as an error.
        std::filesystem::remove(platform::HostPathFromWindows(kWmicJournal));
        auto job = Job(3);
        if (*c.folder)
            job->ResponseFile()->SetWellKnownValue(kInstallDirValue, c.folder);
        job->CreateRestorePoint();
        std::string const bytes = WindowsFile(kWmicJournal);
        std::wstring const journal =
            platform::FromUtf16LeBytes(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        std::vector<std::wstring> enabled;
        // "Enable" and the tab are 7 characters, so the drive letter stands at position at + 7.
        // The search goes on from at + 1 to find the next entry.
        for (std::size_t at = journal.find(L"Enable\t"); at != std::wstring::npos;
             at = journal.find(L"Enable\t", at + 1))
            enabled.push_back(journal.substr(at + 7, 1));
        EXPECT_EQ(enabled, c.drives) << Narrow(journal);
        EXPECT_NE(journal.find(L"CreateRestorePoint\tRestore point Brelmont."), std::wstring::npos) << Narrow(journal);
    }
}

// The result document: golden files with the time set aside, checked by
// xmllint, and read back into the record.
TEST_F(InstallerJobs, ResultDocuments)
{
    // readCode is the signed form of code as the record holds it; text is what the task leaves in
    // the job and must come back as the description.
    struct Case {
        char const* golden;
        std::int32_t type;
        std::uint32_t code;
        wchar_t const* text; // set by the task
        std::int32_t readCode;
    };
    // The second text contains quotes, angle brackets and an ampersand, so it survives the trip
    // only if it is escaped when written and unescaped when read.
    Case const cases[] = {
        {"install_success.xml", 1, 0, L"", 0},
        {"unexpected_error.xml", 3, 0x8000FFFF, L"Catastrophic \"failure\" <&>", static_cast<std::int32_t>(0x8000FFFF)},
        {"is_installed.xml", 103, 1, L"", 1},
    };
    // Accepts only whole seconds followed by .000Z, for example 2001-02-03T04:05:06.000Z. Another
    // form of the time fails the search below instead of slipping through the comparison.
    std::regex const time(" time=\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\\.000Z\"");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.golden);
        auto job = Job(c.type);
        job->code = c.code;
        std::wstring const text = c.text;
        // The text is set before the promise is filled, since the job may begin to build its
        // result as soon as the value arrives.
        job->body = [text](TestJob& self, std::promise<std::uint32_t>& result, bool*) {
            self.SetText(text);
            result.set_value(self.code);
        };
        CInstallTaskResult const result = job->Execute();
        EXPECT_EQ(result.code, c.readCode);
        EXPECT_EQ(static_cast<std::uint32_t>(result.code), c.code);
        EXPECT_EQ(result.description, c.text);
        EXPECT_EQ(result.op, c.type);

        std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(result.xml);
        std::string xml;
        // Keeps the low byte of each 16-bit unit. The bound i + 1 stops before a lone byte at the
        // end.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            xml += static_cast<char>(bytes[i]); // ASCII in these cases
        std::smatch found;
        ASSERT_TRUE(std::regex_search(xml, found, time)) << xml;
        // The golden files hold TIME in the same place, so the comparison does not depend on when
        // the test runs.
        std::string const masked = std::regex_replace(xml, time, " time=\"TIME\"");
        EXPECT_EQ(masked, HostFile(std::string(TOVRIN_TEST_DATA) + "/" + c.golden));

        std::string const file = RootPath() + "/result.xml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when xmllint opens it.
        std::ofstream(file, std::ios::binary) << xml;
        EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0);
    }
}

TEST_F(InstallerJobs, WithoutADocumentTheRecordCarriesTheAcceptedCodeAsZero)
{
    // Fails at the point where the result document is created, to show that Execute still returns
    // a record and does not pass the error on.
    class NoDocument : public TestJob {
    public:
        using TestJob::TestJob;
        std::unique_ptr<CTaskXMLResult> CreateResultPlaceholder() override
        {
            VtBase::ThrowError(0x80040154, L"" __FILE__, __LINE__, L"CInstallerJob::CreateResultPlaceholder");
        }
    };
    struct Case {
        std::int32_t type;
        std::uint32_t code;
        std::int32_t recorded;
    };
    // For type 103 the code 1 counts as success in IsSucceeded(), so it is recorded as 0, while 5
    // is kept. With a document the same 1 would stay 1, as ResultDocuments shows.
    for (Case const c : {Case{103, 1, 0}, Case{103, 5, 5}, Case{1, 0, 0}, Case{1, 1603, 1603}}) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.code);
        auto context = std::make_shared<CBaseContext>(L"en-US");
        auto job = std::make_shared<NoDocument>(context, c.type, nullptr);
        job->SetTrayResourceModule(m_module);
        job->code = c.code;
        CInstallTaskResult const result = job->Execute();
        EXPECT_EQ(result.code, c.recorded);
        // No operation is filled in on this path; -1 tells the caller that the record did not come
        // from a document.
        EXPECT_EQ(result.op, -1);
        EXPECT_TRUE(result.xml.empty());
    }
}

TEST_F(InstallerJobs, RebootOptionsAndTheirTimer)
{
    // No time: the timer falls back to 2 s; type 1 leaves it alone.
    auto job = Job(1);
    job->Execute();
    CRebootOptions const none = job->GetRebootOptions();
    EXPECT_EQ(none.GetType(), 0);
    EXPECT_FALSE(none.IsTimeValid());
    EXPECT_FALSE(job->IsRebootTimeReached());
    // Due times are in units of 100 nanoseconds and negative when relative, so 2 s is -2 *
    // 10000000.
    EXPECT_EQ(none.DueTime(), -20000000);

    // 30 minutes from the job's end, less what has passed since: the whole
    // seconds the clock has crossed between the samples around it.
    auto timed = Job(1, L"30");
    // Taken before Execute, so that passed covers at least the time between the job's end and the
    // call of DueTime().
    auto const before = std::chrono::steady_clock::now();
    timed->Execute();
    CRebootOptions const options = timed->GetRebootOptions();
    ASSERT_TRUE(options.IsTimeValid());
    EXPECT_FALSE(timed->IsRebootTimeReached());
    std::int64_t const due = options.DueTime();
    auto const passed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before);
    // The due time lies between -1800 s and this bound. With 3 s passed the bound is -(1799 - 3),
    // or -1796 s; the one second of slack is there because both sides count whole seconds.
    EXPECT_LE(due, -(1799LL - passed.count()) * 10000000);
    EXPECT_GE(due, -1800LL * 10000000);
    EXPECT_TRUE(TracedLine("CInstallerJob::CalculateLogoffTime { Logoff/restart time:")) << Traced();

    // A time gone by fires at once.
    CRebootOptions const past(2, Tovrin::CJobTime{Tovrin::LocalNow() - 1.0, true});
    EXPECT_EQ(past.DueTime(), 0);
    // A manual-reset timer, so once it has fired it stays signalled and the wait cannot miss it.
    HANDLE const timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    ASSERT_NE(timer, nullptr);
    past.SetRebootTimer(timer);
    EXPECT_EQ(WaitForSingleObject(timer, 30000), WAIT_OBJECT_0);
    CancelWaitableTimer(timer);
    HANDLE const untouched = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    // The time is past here too, so the timer would fire at once if it were set. A wait of 0 that
    // times out shows that it was not touched.
    CRebootOptions(1, Tovrin::CJobTime{Tovrin::LocalNow() - 1.0, true}).SetRebootTimer(untouched);
    EXPECT_EQ(WaitForSingleObject(untouched, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(untouched);
    CloseHandle(timer);
    // Type 2 does set the timer, and a null handle ends in an error the caller must expect.
    EXPECT_THROW(past.SetRebootTimer(nullptr), VtBase::CVtError);
}

// The wait before the restart: users leaving, a shutdown, and the bound of
// a wait that has no time of its own.
TEST_F(InstallerJobs, WaitForReboot)
{
    // The last user leaves: logged off and restarted.
    {
        ASSERT_EQ(platform::LogonSession(1, L"CORP\\alice"), ERROR_SUCCESS);
        auto job = Job(1);
        // Far longer than the test lasts, so that only the logoff can end this wait.
        job->SetRebootWaitLimit(600000);
        std::thread waiter([&] { job->WaitForReboot(); });
        // The wait must have counted alice before she leaves. If she went earlier, it would start
        // from 0 users and wait for somebody to come and go.
        ASSERT_TRUE(Eventually([&] { return TracedLine("Initial:1"); })) << Traced();
        ASSERT_EQ(platform::LogoffSession(1), ERROR_SUCCESS);
        waiter.join();
        EXPECT_TRUE(TracedLine("Initial:1, Current:0")) << Traced();
        EXPECT_TRUE(TracedLine("Waiting done")) << Traced();
        EXPECT_NE(RestartLog().find("\trestart\t"), std::string::npos) << RestartLog();
    }
    // Nobody there at the start: a user who comes and goes ends it.
    {
        // The first block left a restart in this file; without the removal the check for "still
        // waiting" would fail.
        std::filesystem::remove(RootPath() + "/system/shutdown.log");
        auto job = Job(1);
        job->SetRebootWaitLimit(600000);
        std::thread waiter([&] { job->WaitForReboot(); });
        ASSERT_TRUE(Eventually([&] { return TracedLine("Initial:0, Current:0"); })) << Traced();
        ASSERT_EQ(platform::LogonSession(3, L"CORP\\bob"), ERROR_SUCCESS);
        // Bob has to be seen in a pass before he leaves. A logon and logoff between two passes
        // would change nothing the wait can notice.
        ASSERT_TRUE(Eventually([&] { return TracedLine("Initial:0, Current:1"); })) << Traced();
        EXPECT_TRUE(RestartLog().empty()) << "still waiting";
        ASSERT_EQ(platform::LogoffSession(3), ERROR_SUCCESS);
        waiter.join();
        EXPECT_NE(RestartLog().find("\trestart\t"), std::string::npos) << RestartLog();
        // Works only while this block runs before the one that reaches the limit, because the
        // trace log is kept through the whole test.
        EXPECT_FALSE(TracedLine("Wait limit reached")) << Traced();
    }
    // A shutdown: neither logoff nor restart.
    {
        std::filesystem::remove(RootPath() + "/system/shutdown.log");
        ASSERT_EQ(platform::LogonSession(2, L"CORP\\bob"), ERROR_SUCCESS);
        auto job = Job(1);
        // Called before the wait starts, so the flag is remembered and WaitForReboot() can run on
        // this same thread without hanging.
        job->OnShutdown();
        job->WaitForReboot();
        EXPECT_TRUE(TracedLine("Shutdown Initiated")) << Traced();
        EXPECT_EQ(platform::ListSessions().size(), 2u);
        EXPECT_TRUE(RestartLog().empty()) << RestartLog();
        // The next block needs a start with no user, which its "Initial:0" check relies on.
        ASSERT_EQ(platform::LogoffSession(2), ERROR_SUCCESS);
    }
    // Nobody logs on and no time is set: the bound ends the wait, then the
    // restart follows as asked.
    {
        auto job = Job(1);
        job->SetRebootWaitLimit(20);
        job->WaitForReboot();
        EXPECT_TRUE(TracedLine("Initial:0, Current:0")) << Traced();
        EXPECT_TRUE(TracedLine("Wait limit reached")) << Traced();
        // The log was removed in the shutdown block and nothing was written there, so this restart
        // comes from the bounded wait.
        EXPECT_NE(RestartLog().find("\trestart\t"), std::string::npos) << RestartLog();
    }
    // A time already reached ends it before the first pass.
    {
        std::filesystem::remove(RootPath() + "/system/shutdown.log");
        // A negative timeout puts the restart time before the job's end, so it is reached as soon
        // as Execute has worked it out. Without the Execute there would be no time to compare
        // with.
        auto job = Job(1, L"-1");
        job->Execute();
        EXPECT_TRUE(job->IsRebootTimeReached());
        job->WaitForReboot();
        EXPECT_NE(RestartLog().find("\trestart\t"), std::string::npos) << RestartLog();
    }
}

TEST_F(InstallerJobs, ShutdownAndCancelFromOtherThreadsWhileTheJobWaits)
{
    ASSERT_EQ(platform::LogonSession(1, L"CORP\\alice"), ERROR_SUCCESS);
    auto job = Job(4);
    std::atomic<bool> waiting{false};
    job->body = [&](TestJob& self, std::promise<std::uint32_t>& result, bool*) {
        // Raised before the wait begins. The control calls may therefore land just before it or in
        // the middle of it, and both must come out the same.
        waiting = true;
        self.WaitForReboot();
        result.set_value(0);
    };
    std::vector<std::thread> controls;
    for (int i = 0; i < 8; ++i)
        controls.emplace_back([&, i] {
            EXPECT_TRUE(Eventually([&] { return waiting.load(); }));
            for (int n = 0; n < 50; ++n) {
                // Type 4 refuses to be cancelled, so the Cancel() on the next line, repeated by
                // all 8 threads, must leave the result at 0.
                EXPECT_FALSE(job->CanCancel());
                job->Cancel();
                job->GetRebootOptions();
                // Only the first thread shuts down, and only in its last round, so most of the
                // calls meet a job that is still waiting. The shutdown is what lets the body
                // return.
                if (i == 0 && n == 49)
                    job->OnShutdown();
            }
        });
    CInstallTaskResult const result = job->Execute();
    // The threads use job and waiting by reference, so they must end before the checks and before
    // these locals go.
    for (std::thread& t : controls)
        t.join();
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(job->Shutdown());
    EXPECT_TRUE(TracedLine("Shutdown Initiated")) << Traced();
    EXPECT_TRUE(RestartLog().empty()) << RestartLog();
    EXPECT_EQ(platform::ListSessions().size(), 2u) << "no logoff";
}

// Gives nullopt when the key or the value is missing, and also when the data is larger than the
// 1024 byte buffer, since the query then reports an error.
std::optional<std::vector<std::uint8_t>> UserValue(std::wstring const& key, wchar_t const* name)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_USERS, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<std::uint8_t> data(1024);
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    LSTATUS const status = RegQueryValueExW(opened, name, nullptr, &type, data.data(), &size);
    // Closed on every path after the open, because a handle left open would make the RegUnLoadKeyW
    // at the end of IconValues fail.
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    // The query has replaced size by the number of bytes it returned, so the result can be
    // compared with the expected bytes as a whole.
    data.resize(size);
    return data;
}

// Lowest byte first, as the registry stores a REG_DWORD: 1603 is 0x643 and gives 43 06 00 00.
std::vector<std::uint8_t> Dword(DWORD value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Only the jobs that keep the icon's information write the three values, in
// every user's hive.
TEST_F(InstallerJobs, IconValues)
{
    // A logged-on user's hive, as the system holds it below HKEY_USERS.
    bool const privilege = platform::RegistryPrivilegeHeld();
    // Loading and unloading a hive needs the privilege, so it stays held until after
    // RegUnLoadKeyW. The old setting is kept and put back at the end.
    platform::SetRegistryPrivilegeHeld(true);
    std::wstring const hive = L"S-1-5-21-1-2-3-1105";
    // The folder has to exist, because the hive's file is placed in it.
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Users\\alice"));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, hive.c_str(), L"C:\\Users\\alice\\ntuser.dat"), ERROR_SUCCESS);
    std::wstring const key = hive + L"\\SOFTWARE\\Brelmont\\Vantorel\\Install";
    struct Case {
        std::int32_t type;
        std::uint32_t code;
        wchar_t const* text; // null: no values
    };
    // Follows IsSaveIconInfo(): 1603 leaves nothing for type 1 but is recorded for type 2, where
    // the text names the error.
    Case const cases[] = {
        {1, 0, L"Installation of Vantorel has finished successfully."},
        {1, 1603, nullptr},
        {3, 0, nullptr},
        {2, 1603, L"Repair of Vantorel has finished with error. Please contact the administrator."},
        {4, 0, L"Update of Vantorel has finished successfully."},
        {100, 0, L"Patch installation for Vantorel has finished successfully."},
        {103, 0, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.code);
        // Removes what the previous case wrote; otherwise a case that expects no values would find
        // old ones. In the first case there is nothing to delete, so the status is not looked at.
        RegDeleteTreeW(HKEY_USERS, (hive + L"\\SOFTWARE").c_str());
        auto job = Job(c.type);
        job->code = c.code;
        job->Execute();
        std::optional<std::vector<std::uint8_t>> const lastOp = UserValue(key, L"LastOp");
        if (!c.text) {
            EXPECT_FALSE(lastOp);
            continue;
        }
        ASSERT_TRUE(lastOp);
        EXPECT_EQ(*lastOp, Dword(static_cast<DWORD>(c.type)));
        EXPECT_EQ(UserValue(key, L"Result"), Dword(c.code));
        EXPECT_EQ(UserValue(key, L"Text"), Utf16z(c.text));
        EXPECT_EQ(job->GetCompletionText(), c.text);
    }
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, hive.c_str()), ERROR_SUCCESS);
    platform::SetRegistryPrivilegeHeld(privilege);
}

TEST_F(InstallerJobs, WindowsSevenWithoutSha2CatalogsNeedsTheUpdate)
{
    struct Case {
        DWORD major;
        DWORD minor;
        BYTE type;
        bool sha2;
        bool refused;
    };
    // Version 6.1 is refused for workstation and server alike unless SHA-2 catalogs are supported.
    // Version 10.0 is accepted even without them.
    Case const cases[] = {
        {6, 1, VER_NT_WORKSTATION, false, true},
        {6, 1, VER_NT_SERVER, false, true},
        {6, 1, VER_NT_WORKSTATION, true, false},
        {10, 0, VER_NT_WORKSTATION, false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " " << c.sha2);
        platform::WindowsVersion version;
        version.major = c.major;
        version.minor = c.minor;
        version.productType = c.type;
        version.servicePackMajor = 1;
        ASSERT_EQ(platform::SetReportedWindowsVersion(version), 0);
        platform::SetSha2CatalogsSupported(c.sha2);
        auto job = Job(1);
        // Both ways out check refused, so a missing error fails the case just as an unexpected one
        // does.
        try {
            job->CheckSHARequirements();
            EXPECT_FALSE(c.refused);
        } catch (CVtInstError const& error) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(error.Code(), 506u);
            EXPECT_EQ(error.Description(),
                      L"The following Windows updates are required to install/update Vantorel:\r\nKB3033929");
        }
    }

    // Raised by a job's preparation, it is the job's result, and no task runs.
    platform::WindowsVersion seven;
    seven.major = 6;
    seven.minor = 1;
    seven.productType = VER_NT_WORKSTATION;
    ASSERT_EQ(platform::SetReportedWindowsVersion(seven), 0);
    platform::SetSha2CatalogsSupported(false);
    auto job = Job(1);
    // Makes Prepare() run the check after the base preparation, so the error arises inside Execute
    // instead of in a direct call.
    job->checkSha = true;
    CInstallTaskResult const result = job->Execute();
    EXPECT_EQ(result.code, 506);
    EXPECT_EQ(result.description,
              L"The following Windows updates are required to install/update Vantorel:\r\nKB3033929");
    EXPECT_EQ(job->Calls(), (std::vector<std::string>{"Prepare", "Finalize"}));
    // The reported version and the catalog setting are not part of the fixture, so they are put
    // back here for whatever runs next.
    platform::ResetReportedWindowsVersion();
    platform::SetSha2CatalogsSupported(true);
    EXPECT_TRUE(TracedLine("KB3033929 not installed")) << Traced();
}

TEST(InstallerJobPaths, TheClientSetupFolderJoinsWithOneBackslash)
{
    // The path is a copy because the call changes it in place. No backslash, one and two at the
    // end must all lead to the same result.
    for (std::wstring path : {L"C:\\Distr", L"C:\\Distr\\", L"C:\\Distr\\\\"}) {
        CInstallerJob::AppendClientSetupFolder(path);
        EXPECT_EQ(path, L"C:\\Distr\\setup\\client\\x64");
    }
}

} // namespace installer_job_test
