// The service object: the status reports of each control, pre-shutdown with
// and without a running job, the pre-shutdown order, the second stop; task
// intake with the 1618 rule against many announcing threads; the runner's
// outcomes, the contexts per task type, the results list and the
// install-errors file.

#include "tovrin/service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_rights.h"
#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/named_pipe.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "plindle/desktop_log.h"
#include "tovrin/installer_job.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/response_file.h"
#include "vtinstalllib/task_handoff.h"
#include "support/registry_values.h"
#include "support/test_text.h"

namespace service_test {

using Tovrin::CInstallerJob;
using Tovrin::CRebootOptions;
using Tovrin::CService;

// The unexpected-failure HRESULT. The runner tests expect it as the outcome when a task has no job
// class, has no waiting owner, or has no id at all.
constexpr DWORD kUnexpected = 0x8000FFFF;
// The invalid-argument HRESULT that GetInstallJob raises for a type without a registered job
// class. It shows up in the reported errors, while the client of the same task reads kUnexpected.
constexpr DWORD kInvalidArgument = 0x80070057;

// Polls a condition that another thread or process is to make true. The condition is tested before
// the clock, so it is evaluated at least once even with a limit of 0, and one that already holds
// returns without delay. The steady clock keeps the limit independent of changes to the wall
// clock. The condition may run very often, so it should have no side effects.
template <class F>
bool Eventually(F done, int milliseconds = 20000)
{
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A task id as clients make them: a GUID in braces.
std::wstring Id(int n)
{
    wchar_t text[64];
    // The number is padded to twelve digits, so Id(7) ends in 000000000007 and each id from a
    // non-negative number is 38 characters with its braces. That is the length of the ordinary
    // case in the slot test below.
    swprintf(text, 64, L"{00000000-0000-0000-0000-%012d}", n);
    return text;
}

// A job whose task ends as the test says; preparation and finalization are
// the job classes' and not wanted here.
class ScriptedJob : public CInstallerJob {
public:
    using Body = std::function<void(ScriptedJob&, std::promise<std::uint32_t>&)>;

    // The body runs inside Task, on whichever thread the service gives the job. An empty body
    // stands for a task that succeeds at once with 0.
    ScriptedJob(std::shared_ptr<CInstallContext> context, std::int32_t type, IMsgWriter* writer, Body body)
        : CInstallerJob(std::move(context), type, writer), m_body(std::move(body))
    {
    }

    void Prepare() override {}
    void Finalize() override {}
    unsigned GetOperationNameId() override { return 207; }
    bool CanCancel() override { return cancellable; }
    // Only records the request. The task does not end by it, so a test decides itself when the
    // running task is over.
    void Cancel() override { cancelled = true; }
    std::int32_t GetRebooutType() override { return 1; }
    // As the is-installed job: 1 is its answer "installed".
    bool IsSucceeded(DWORD code) override { return code == 0 || (m_type == kTaskTypeIsInstalled && code == 1); }
    // The promise is owned here and lent to the body by reference. A body has to set a value or an
    // exception before it returns, because a promise destroyed unsettled gives its future a
    // broken-promise error instead of a result code. The context and the flag pointer are ignored.
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext>, bool*) override
    {
        if (m_body)
            m_body(*this, result);
        else
            result.set_value(0);
    }

    // Opens the base's writer to the test bodies, which send error messages through it as a real
    // job would. In these tests the writer is the service itself.
    IMsgWriter* Writer() const { return m_msgWriter; }
    bool ShutdownAsked() const { return m_shutdown; }
    std::uint64_t waitLimit = 0;
    // Both flags are atomic because the service may ask or cancel the job from a thread other than
    // the one on which the test sets or reads them.
    std::atomic<bool> cancellable{false};
    std::atomic<bool> cancelled{false};

private:
    Body m_body;
};

// Settles the promise with a CVtError carrying the code, as if that error had left the task. The
// error is really thrown and caught, because std::current_exception only yields something inside a
// handler. Throw(r, 5) thus makes the future rethrow a CVtError with code 5, whereas
// r.set_value(5) would deliver 5 as an ordinary result; RunnerOutcomes depends on that difference.
void Throw(std::promise<std::uint32_t>& result, DWORD code)
{
    try {
        VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"ScriptedJob::Task");
    } catch (VtBase::CVtError const&) {
        result.set_exception(std::current_exception());
    }
}

using tovrin_test::HostFile;
using tovrin_test::Narrow;
using tovrin_test::SetValue;
using tovrin_test::Utf16z;

// Gives each test its own machine root, trace log and service. Most tests call the service
// directly on the test thread; the queue thread runs only after StartQueue. The service is built
// by its member initializer, before SetUp installs the trace, and is destroyed after TearDown has
// removed it, so neither its construction nor its final destruction is traced.
class Service : public testing::Test {
protected:
    void SetUp() override
    {
        // The trace settings are in the registry before the trace object is made. The log name
        // follows the trace's name, and C:\traces is the folder c/traces under the machine root,
        // which is where Traced looks. The DWORD values are given as little-endian bytes, so
        // {0x1E, 0, 0, 0} is 0x1E.
        std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
        SetValue(key, L"TracePath", REG_SZ, Utf16z(L"C:\\traces"));
        SetValue(key + L"\\ServiceTest", L"EnableMask", REG_DWORD, {0x1E, 0, 0, 0});
        SetValue(key + L"\\ServiceTest", L"ParamsMask", REG_DWORD, {1, 0, 0, 0});
        m_trace = std::make_unique<VtBase::CVtTrace>(L"ServiceTest");
        // The module keeps a plain pointer, while the fixture owns the object. TearDown therefore
        // has to clear it before m_trace is destroyed.
        VtBase::SetModuleTrace(m_trace.get());
    }
    void TearDown() override
    {
        // The queue thread ends first: it uses the service and may still trace, and a std::thread
        // destroyed while joinable ends the whole process.
        StopQueue();
        VtBase::SetModuleTrace(nullptr);
    }


    // Reads the whole log anew on each call, so a polling test sees lines that other threads have
    // added since. Searches cover everything since the test began, which is why tests use distinct
    // ids when they look for a line about one task.
    std::string Traced() const { return HostFile(m_root.Path() + "/c/traces/ServiceTest.log"); }
    bool TracedLine(std::string const& text) const { return Traced().find(text) != std::string::npos; }

    void StartQueue()
    {
        // The tests call CreateObjetcs before this, so the events and the slot exist when the loop
        // starts.
        m_queue = std::thread([this] { m_service->TaskQueue(); });
    }
    void StopQueue()
    {
        // The check lets a test stop the queue itself and TearDown call this again without effect.
        // The stop flag has to be set before the join, which would otherwise wait for a loop that
        // nobody has asked to end.
        if (m_queue.joinable()) {
            m_service->SetStopFlag();
            m_queue.join();
        }
    }

    // Writes the slot as a client would, without the task contract.
    void Announce(std::vector<unsigned char> const& slot)
    {
        // The slot is filled first, then marked announced, and the event is set last, so the queue
        // thread is woken only for a complete announcement. Bytes beyond the slot size are
        // dropped. A failed ASSERT leaves only this helper, and the calling test goes on.
        HANDLE const mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kNewInstallTaskMapName);
        ASSERT_NE(mapping, nullptr);
        void* const view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
        ASSERT_NE(view, nullptr);
        std::memcpy(view, slot.data(), std::min(slot.size(), kAnnouncementSlotSize));
        SetSlotState(static_cast<unsigned char*>(view), kSlotAnnounced);
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        ASSERT_EQ(m_service->NewTaskEvent().Set(), 0u);
    }

    // Takes the announcement in the slot as the queue thread would, for the
    // tests that run tasks without it: the next client may announce then.
    void TakeAnnouncement()
    {
        // Only the state changes; the id and type are left in the slot and nothing is queued. A
        // test that calls this passes the task to RunTask itself.
        HANDLE const mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kNewInstallTaskMapName);
        ASSERT_NE(mapping, nullptr);
        void* const view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
        ASSERT_NE(view, nullptr);
        SetSlotState(static_cast<unsigned char*>(view), kSlotFree);
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }

    // Registers a job for the type whose task runs the body.
    void Register(int type, ScriptedJob::Body body = nullptr, std::shared_ptr<ScriptedJob>* made = nullptr)
    {
        // The factory outlives this call, so it holds its own copy of the body. It also keeps the
        // plain pointer made, whose target must live as long as jobs can be created; each new job
        // overwrites what it points to. The job takes its type from the task and not from the
        // registered number.
        m_service->RegisterJob(type, [body, made](std::shared_ptr<CInstallContext> context, CCommonInstallTask& task,
                                                  IMsgWriter* writer) {
            auto job = std::make_shared<ScriptedJob>(std::move(context), task.GetType(), writer, body);
            if (made)
                *made = job;
            return job;
        });
    }

    // The result a persistent task's client reads.
    static bool StoredResult(std::wstring const& id, DWORD& code)
    {
        // Tells a missing result from a result of 0, which the code alone could not. The value
        // must be a REG_DWORD, and because size is four bytes a longer value fails the query and
        // counts as not found. The code is meaningful only when true is returned.
        DWORD size = sizeof code;
        DWORD type = 0;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kTaskKeyPath) + id).c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return false;
        bool const found = RegQueryValueExW(key, L"Result", nullptr, &type, reinterpret_cast<BYTE*>(&code), &size) ==
                               ERROR_SUCCESS &&
                           type == REG_DWORD;
        RegCloseKey(key);
        return found;
    }

    // Runs the task on a thread of its own as the main routine does.
    std::uint32_t RunTask(std::shared_ptr<CCommonInstallTask> task)
    {
        // The runner owns the promise and answers through it; get then returns the code. The
        // thread is joined before options and the future are read, so the references it captured
        // stay valid and the options are not read while being written. A failure inside the job
        // also arrives here as a plain code: a body that throws 1604 makes this return 1604.
        std::promise<std::uint32_t> channel;
        std::future<std::uint32_t> answered = channel.get_future();
        CRebootOptions options(0);
        std::thread runner([&] { m_service->Task(std::move(channel), task, options); });
        runner.join();
        // The options start from 0 and must hold type 1 after the run. This is checked on each
        // call, also for the runs that find no job or no task.
        EXPECT_EQ(options.GetType(), 1);
        return answered.get();
    }

    void WriteResponseFile(std::wstring const& folder)
    {
        // The stream is a temporary, so the file is flushed and closed by the end of the statement
        // and can be read as soon as this returns. Binary mode keeps the line ends exactly as
        // written.
        std::filesystem::create_directories(platform::HostPathFromWindows(folder));
        std::ofstream(platform::HostPathFromWindows(folder + L"\\VtInst.rsp"), std::ios::binary)
            << "[Common]\r\nSource=C:\\dist\r\nlocale=en-US\r\n";
    }

    // Declared first so that it exists before the service is built and is destroyed last. Members
    // go in reverse order, which means that the service and the trace still have their registry
    // and files while they are torn down.
    platform::ScopedMachineRoot m_root;
    std::unique_ptr<VtBase::CVtTrace> m_trace;
    std::unique_ptr<CService> m_service = std::make_unique<CService>();
    std::thread m_queue;
};

// ----- status and controls

TEST_F(Service, EachControlReportsItsStateAndTheEntryForwardsToTheInstance)
{
    // The controls 2 and 3 are the service manager's pause and continue. A stop only raises the
    // request and reports nothing itself, shutdown reports STOP_PENDING as well, and an unknown
    // control such as 99 changes nothing but is still answered with 0.
    struct Case {
        DWORD control;
        std::vector<DWORD> reported; // after a RUNNING report
        bool stops;
    } const cases[] = {
        {SERVICE_CONTROL_STOP, {}, true},
        {2, {SERVICE_PAUSED}, false},
        {3, {SERVICE_RUNNING}, false},
        {SERVICE_CONTROL_INTERROGATE, {SERVICE_RUNNING}, false},
        {SERVICE_CONTROL_SHUTDOWN, {SERVICE_STOP_PENDING}, true},
        {99, {}, false},
    };
    for (Case const& c : cases) {
        // The old service is destroyed before the new one is made. Assigning the result of
        // make_unique alone would build the second while the first still lived, with one Instance
        // to share between them.
        m_service.reset();
        m_service = std::make_unique<CService>();
        m_service->CreateObjetcs();
        EXPECT_EQ(CService::Instance(), m_service.get());
        // Gives each case the same first report, so that an empty list of further reports can be
        // told from a service that reported nothing at all.
        m_service->Status().ReportToScm(SERVICE_RUNNING);
        EXPECT_EQ(CService::HandlerExEntry(c.control, 0, nullptr, nullptr), 0u) << c.control;
        std::vector<SERVICE_STATUS> const reports = m_service->Status().Reports();
        std::vector<DWORD> states;
        // Starts at 1 to leave out the RUNNING report made above. For control 2 the reports are
        // RUNNING and PAUSED, and states becomes just PAUSED.
        for (std::size_t i = 1; i < reports.size(); ++i)
            states.push_back(reports[i].dwCurrentState);
        EXPECT_EQ(states, c.reported) << c.control;
        EXPECT_EQ(m_service->IsStopRequested(), c.stops) << c.control;
        for (SERVICE_STATUS const& report : reports) {
            EXPECT_EQ(report.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
            // 0x105 is stop (1), shutdown (4) and pre-shutdown (0x100), or 261 in decimal as in
            // the trace line below. Pause (2) is not among the accepted controls, although the
            // handler answers it when called directly.
            EXPECT_EQ(report.dwControlsAccepted, 0x105u);
        }
    }
    // Outside the service manager the report itself fails and is traced.
    EXPECT_TRUE(TracedLine("CServiceStatus::ReportToScm { Status 4 Control 261")) << Traced();
    EXPECT_TRUE(TracedLine("CService::HandlerEx:SERVICE_CONTROL_INTERROGATE")) << Traced();
    m_service.reset();
    EXPECT_EQ(CService::Instance(), nullptr);
    // Without an instance the entry must still return 0 rather than call through a null pointer.
    EXPECT_EQ(CService::HandlerExEntry(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), 0u);
    m_service = std::make_unique<CService>();
}

// The first stop requests the end and leaves the reboot timer unsignalled, which the wait of 0
// checks without blocking. The second stop has to make the timer fire; the 30 seconds are only an
// upper bound for a slow machine.
TEST_F(Service, ASecondStopFiresTheRebootTimerAtOnce)
{
    m_service->CreateObjetcs();
    EXPECT_EQ(m_service->GetServiceName(), L"Tovrin");
    m_service->OnStop();
    EXPECT_TRUE(m_service->IsStopRequested());
    EXPECT_EQ(WaitForSingleObject(m_service->RebootTimer(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    m_service->OnStop();
    EXPECT_EQ(WaitForSingleObject(m_service->RebootTimer(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(TracedLine("CService::OnStop")) << Traced();
}

TEST_F(Service, PreshutdownWhileIdleStopsAtOnce)
{
    m_service->CreateObjetcs();
    // A signalled ready event means that no task is running. Pre-shutdown can then stop straight
    // away: one STOP_PENDING report, no thread that delays the stop, and no notice on the desktop.
    m_service->InstallerReadyEvent().Set();
    EXPECT_EQ(m_service->HandlerEx(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, nullptr), 0u);
    EXPECT_TRUE(m_service->IsPreshutdown());
    EXPECT_TRUE(m_service->IsStopRequested());
    ASSERT_EQ(m_service->Status().Reports().size(), 1u);
    EXPECT_EQ(m_service->Status().Reports()[0].dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_FALSE(m_service->DelayedStopThread() != INVALID_HANDLE_VALUE);
    EXPECT_TRUE(plindle::ReadDesktopLog().empty());
}

// A job that can be cancelled is, and no notice is shown; one that cannot
// keeps the service manager waiting with rising check points.
TEST_F(Service, PreshutdownWithARunningJob)
{
    // Each pass has its own service, so the check points start again from 1.
    for (bool const cancellable : {true, false}) {
        SCOPED_TRACE(cancellable);
        m_service.reset();
        m_service = std::make_unique<CService>();
        m_service->CreateObjetcs();
        // Short waits, so that the repeated reports and the attempt to cancel come quickly enough
        // for a test.
        m_service->SetStopPendingInterval(5);
        m_service->SetCancelWait(1, 3);
        auto context = std::make_shared<CApiInstallContext>(L"en-US", 1);
        auto job = std::make_shared<ScriptedJob>(context, 1, m_service.get(), nullptr);
        job->cancellable = cancellable;
        // Pre-shutdown is handled as busy here because a task and a job are published on the
        // service. No runner is involved, so the state stays until the test changes it.
        m_service->SetCurrentTask(std::make_shared<CInstallTask>(Id(1), L"", 0));
        m_service->SetTaskLocale(L"en-US");
        m_service->SetCurrentJob(job);
        // The desktop log is not cleared between the passes, so notices are counted from here. The
        // cancellable pass must add none and the other exactly one.
        std::size_t const shownBefore = plindle::ReadDesktopLog().size();

        m_service->HandlerEx(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, nullptr);
        EXPECT_EQ(job->cancelled.load(), cancellable);
        EXPECT_TRUE(job->ShutdownAsked());
        // The handler itself returns without requesting a stop while the job runs. The decision is
        // left to the delayed-stop thread, which goes on reporting to the service manager.
        EXPECT_FALSE(m_service->IsStopRequested());
        EXPECT_TRUE(TracedLine("Installation task is running. Shutdown will be delayed.")) << Traced();
        EXPECT_EQ(plindle::ReadDesktopLog().size(), shownBefore + (cancellable ? 0 : 1));
        ASSERT_NE(m_service->DelayedStopThread(), INVALID_HANDLE_VALUE);

        // At least three reports are needed to show that the check point keeps rising, and that it
        // is the thread that reports again after the first time.
        ASSERT_TRUE(Eventually([&] { return m_service->Status().Reports().size() >= 3; }));
        // The reporting thread has two ways out, and its exit code tells them apart: 1 when the
        // task is gone, 0 when the stopped event is set. Each pass takes one of them.
        if (cancellable) {
            // The task ends: the reporter ends with it.
            m_service->SetCurrentTask(nullptr);
        } else {
            m_service->StoppedEvent().Set();
        }
        ASSERT_EQ(WaitForSingleObject(m_service->DelayedStopThread(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        // Starts as a value the thread does not return, so a failed query cannot pass for 0 or 1.
        DWORD exitCode = 7;
        GetExitCodeThread(m_service->DelayedStopThread(), &exitCode);
        EXPECT_EQ(exitCode, cancellable ? 1u : 0u);
        std::vector<SERVICE_STATUS> const reports = m_service->Status().Reports();
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].dwCurrentState, SERVICE_STOP_PENDING);
            // The check points run 1, 2, 3 without a gap. The service manager takes a pending
            // service for stuck when its check point stops rising within the wait hint, so a
            // repeated number would undo the delay.
            EXPECT_EQ(reports[i].dwCheckPoint, i + 1);
            EXPECT_EQ(reports[i].dwWaitHint, 2100u);
        }
        m_service->SetCurrentJob(nullptr);
    }
}

TEST_F(Service, PreshutdownOrderPutsTheServiceFirst)
{
    struct Case {
        char const* name;
        std::vector<std::wstring> stored; // empty: no value
        std::vector<std::wstring> expected;
    } const cases[] = {
        {"missing", {}, {L"Tovrin"}},
        // Found first without regard to case: not written, so its case stays.
        {"first", {L"tovrin", L"Other"}, {L"tovrin", L"Other"}},
        {"further down", {L"Alpha", L"TOVRIN", L"Beta"}, {L"Tovrin", L"Alpha", L"Beta"}},
    };
    std::wstring const key = L"SYSTEM\\CurrentControlSet\\Control";
    // Builds the bytes of a REG_MULTI_SZ value: each name with its own zero, then one more zero to
    // end the list, all in UTF-16LE. The single name Tovrin gives six units and two zeros, 16
    // bytes. The same function makes the stored and the expected value, so the comparison covers
    // the terminators too.
    auto multi = [](std::vector<std::wstring> const& names) {
        std::wstring text;
        for (auto const& name : names)
            text += name + std::wstring(1, L'\0');
        text.push_back(L'\0');
        return platform::ToUtf16LeBytes(text);
    };
    for (Case const& c : cases) {
        HKEY control = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &control,
                                  nullptr),
                  ERROR_SUCCESS);
        // Removes what the previous case left behind, so that the case without stored names really
        // begins with no value. A failure is ignored because there may be nothing to delete.
        RegDeleteValueW(control, L"PreshutdownOrder");
        if (!c.stored.empty())
            SetValue(key, L"PreshutdownOrder", REG_MULTI_SZ, multi(c.stored));
        // The constructor does the whole work: it reads the list, moves or inserts the name, and
        // writes the value back when needed. The third case shows that TOVRIN is taken out of its
        // old place and put in front in the given spelling, with no second entry left.
        Tovrin::CFirstPreshutdownOrder const order(L"Tovrin");
        std::vector<std::uint8_t> bytes(4096);
        DWORD size = static_cast<DWORD>(bytes.size());
        DWORD type = 0;
        ASSERT_EQ(RegQueryValueExW(control, L"PreshutdownOrder", nullptr, &type, bytes.data(), &size), ERROR_SUCCESS)
            << c.name;
        RegCloseKey(control);
        EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ)) << c.name;
        // Cut to the size the registry returned. Otherwise the unused rest of the 4096 bytes would
        // take part in the comparison.
        bytes.resize(size);
        EXPECT_EQ(bytes, multi(c.expected)) << c.name;
    }
}

// ----- intake

TEST(ServiceSlot, AnIdIsCutAtWhatTheSlotHolds)
{
    // The bytes of a slot are a state, a type and the id's UTF-16 units from byte 4 on. In 120
    // bytes there is room for 58 units, and as one is kept for the zero an id has at most 57. The
    // limit also holds for larger buffers: 200 units in 406 bytes still give 57. A buffer that
    // ends early bounds the id itself, so 24 bytes without a zero give 10 units, and 3 bytes are
    // too short for even the header and give an empty id.
    struct Case {
        std::size_t units;
        bool terminated;
        std::size_t size; // of the buffer
        std::size_t expected;
    } const cases[] = {
        {38, true, 120, 38}, {57, true, 120, 57}, {58, false, 120, 57}, {200, false, 4 + 402, 57},
        {200, true, 4 + 402, 57}, {10, false, 4 + 20, 10}, {0, true, 120, 0}, {3, false, 3, 0},
    };
    for (Case const& c : cases) {
        // Filled with a byte other than zero, so that no terminator is there by accident and
        // whatever the parser reads beyond the written id shows up as extra length.
        std::vector<unsigned char> slot(std::max<std::size_t>(c.size, 4), 0xEE);
        slot.resize(c.size);
        if (c.size >= 4) {
            // The type is little-endian in bytes 2 and 3, so 3 and 1 make 0x103. Using both bytes
            // shows that the type is read as 16 bits.
            slot[0] = 0;
            slot[1] = 0;
            slot[2] = 3;
            slot[3] = 1;
        }
        // Only units that fit entirely into the buffer are written. With 58 units in 120 bytes the
        // last one ends at byte 119, exactly the end of the buffer, and no zero can follow.
        for (std::size_t i = 0; i < c.units && 4 + 2 * i + 1 < c.size; ++i) {
            slot[4 + 2 * i] = static_cast<unsigned char>('A' + i % 26);
            slot[4 + 2 * i + 1] = 0;
        }
        // The terminator is written only if it fits. With 57 units it takes bytes 118 and 119, the
        // last two of a slot of 120 bytes.
        if (c.terminated && 4 + 2 * c.units + 1 < c.size) {
            slot[4 + 2 * c.units] = 0;
            slot[4 + 2 * c.units + 1] = 0;
        }
        Tovrin::SlotAnnouncement const read = Tovrin::ParseAnnouncementSlot(slot.data(), slot.size());
        EXPECT_EQ(read.id.size(), c.expected) << c.units << " " << c.size;
        if (c.size >= 4) {
            EXPECT_EQ(read.type, 0x103);
        }
    }
}

// Everyone may see the agent ready and read the announcement slot; only the
// local system account and administrators may announce; a second creation
// opens what is there.
TEST_F(Service, NamedObjectsGiveTheWorldOnlyWhatClientsNeed)
{
    m_service->CreateObjetcs();
    // The first service stays alive with its objects open, so this second creation meets names
    // that already exist and must open them without raising.
    CService second;
    EXPECT_NO_THROW(second.CreateObjetcs());
    struct Case {
        wchar_t const* name;
        bool mapping;
        DWORD access;
        bool granted;
    } const cases[] = {
        {kNewInstallTaskEventName, false, SYNCHRONIZE | EVENT_QUERY_STATE, true},
        {kNewInstallTaskEventName, false, EVENT_MODIFY_STATE, false},
        {kNewInstallTaskEventName, false, EVENT_ALL_ACCESS, false},
        {kInstallerReadyEventName, false, SYNCHRONIZE | EVENT_QUERY_STATE | EVENT_MODIFY_STATE, true},
        {kInstallerReadyEventName, false, WRITE_DAC, false},
        {L"Global\\VtInstBaseProv_Progress_Event2", false, SYNCHRONIZE | EVENT_MODIFY_STATE, true},
        {L"Global\\VtInstBaseProv_Progress_Event", false, WRITE_OWNER, false},
        {kNewInstallTaskMapName, true, FILE_MAP_READ, true},
        {kNewInstallTaskMapName, true, FILE_MAP_WRITE, false},
        {kNewInstallTaskMapName, true, FILE_MAP_ALL_ACCESS, false},
        {L"Global\\VtInstBaseProv_Progress_Map", true, FILE_MAP_READ | FILE_MAP_WRITE, true},
    };
    // An ordinary domain-style account that is neither the local system account nor an
    // administrator. It stands for the world in the table above.
    std::vector<BYTE> user = platform::SidFromString(L"S-1-5-21-1-2-3-1107");
    HANDLE const token = platform::CreateAccountToken(user.data());
    ASSERT_NE(token, nullptr);
    for (Case const& c : cases) {
        // Impersonation affects the calling thread only and lasts until RevertToSelf. The error is
        // saved before reverting, since that call may replace it, and the result is checked only
        // after the thread has its own identity back.
        ASSERT_TRUE(ImpersonateLoggedOnUser(token));
        HANDLE const opened =
            c.mapping ? OpenFileMappingW(c.access, FALSE, c.name) : OpenEventW(c.access, FALSE, c.name);
        DWORD const error = GetLastError();
        RevertToSelf();
        EXPECT_EQ(opened != nullptr, c.granted) << Narrow(c.name) << " " << c.access << " " << error;
        if (opened)
            CloseHandle(opened);
        // The agent's own account has everything.
        HANDLE const own = c.mapping ? OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, c.name)
                                     : OpenEventW(EVENT_ALL_ACCESS, FALSE, c.name);
        EXPECT_NE(own, nullptr) << Narrow(c.name);
        if (own)
            CloseHandle(own);
    }
    CloseHandle(token);
}

// Events, mutexes and the other named kernel objects share one name space, so an event cannot be
// created under a name that a mutex holds. The creation must raise an error naming its function
// and leave the ready event without a handle, instead of going on with only some of the objects.
TEST_F(Service, AFailedCreationRaisesWithItsFunction)
{
    // Another kind of object holds the first name.
    HANDLE const squatter = CreateMutexW(nullptr, FALSE, kNewInstallTaskEventName);
    ASSERT_NE(squatter, nullptr);
    try {
        m_service->CreateObjetcs();
        ADD_FAILURE() << "created over a mutex";
    } catch (VtBase::CVtError const& error) {
        EXPECT_NE(error.Code(), 0u);
        EXPECT_EQ(error.Value(L"Function"), L"CService::CreateObjetcs");
    }
    EXPECT_FALSE(m_service->InstallerReadyEvent().IsValid());
    CloseHandle(squatter);
}

// Removal is tried without a registration first, which returns error 1060, the number looked for
// in the trace at the end, and then with one.
TEST_F(Service, RemoveDeletesTheRegistration)
{
    EXPECT_EQ(m_service->Remove(), ERROR_SERVICE_DOES_NOT_EXIST);
    SC_HANDLE const manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE const made = CreateServiceW(manager, L"Tovrin", L"Tovrin", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                          SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, L"\"C:\\Tovrin.exe\"", nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(made, nullptr) << GetLastError();
    // Closed before the removal. The service manager only marks a service for deletion while a
    // handle to it is open, and the OpenServiceW below could then still succeed.
    CloseServiceHandle(made);
    EXPECT_EQ(m_service->Remove(), 0u);
    EXPECT_EQ(OpenServiceW(manager, L"Tovrin", DELETE), nullptr);
    CloseServiceHandle(manager);
    EXPECT_TRUE(TracedLine("CService::Remove { Tovrin 1060}")) << Traced();
}

// The 1618 rule: a task is refused when it and a queued or running task both
// may not run beside others; uninstall and list-patches tasks always may.
TEST_F(Service, IntakeRefusesASecondTaskUnlessOneMayRunBesideOthers)
{
    // Queued means that the task joins the queue. Refused means that its client reads 1618 and the
    // queue stays as it was.
    enum Outcome { Queued, Refused };
    struct Step {
        int type;
        Outcome outcome;
    };
    struct Case {
        char const* name;
        // The case that starts with nothing running shows that the queue counts as well. The first
        // install joins beside a waiting uninstall, the second is refused because of the first,
        // and manage is refused for the same reason.
        int running; // 0: none
        std::vector<Step> steps;
    } const cases[] = {
        {"install running", kTaskTypeInstall,
         {{kTaskTypeRepair, Refused}, {kTaskTypeUninstall, Queued}, {kTaskTypeGetListPatches, Queued}}},
        {"uninstall running", kTaskTypeUninstall, {{kTaskTypeInstall, Queued}}},
        {"nothing running", 0,
         {{kTaskTypeUninstall, Queued}, {kTaskTypeInstall, Queued}, {kTaskTypeInstall, Refused},
          {kTaskTypeManage, Refused}}},
    };
    m_service->CreateObjetcs();
    StartQueue();
    // Counts on through all cases, so the registry entries and trace lines of earlier tasks cannot
    // be mistaken for those of a later one.
    int next = 100;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the queue that the previous case has filled, because each case counts its queued
        // tasks from 0.
        while (m_service->TakeFirstTask()) {
        }
        m_service->SetCurrentTask(c.running ? CreateInstallTask(Id(next++), c.running) : nullptr);
        std::vector<std::shared_ptr<CCommonInstallTask>> clients;
        std::size_t queued = 0;
        for (Step const& step : c.steps) {
            std::wstring const id = Id(next++);
            std::shared_ptr<CCommonInstallTask> client;
            switch (step.type) {
            case kTaskTypeInstall: client = std::make_shared<CInstallTask>(id, L"", 0); break;
            case kTaskTypeRepair: client = std::make_shared<CRepairTask>(id, 0); break;
            case kTaskTypeUninstall: client = std::make_shared<CUninstallTask>(id, 0); break;
            case kTaskTypeManage: client = std::make_shared<CManageTask>(id, 3, true, 0, false); break;
            default: client = std::make_shared<CGetListPatchesTask>(id); break;
            }
            clients.push_back(client);
            // Stored before it is announced: the slot carries only an id and a type, so everything
            // else about the task must already be where the intake can find it.
            client->Store();
            client->Run();
            if (step.outcome == Queued) {
                ++queued;
                // The count changes on the queue thread, so it has to be awaited. Waiting here
                // also makes sure that this announcement is dealt with before the next step uses
                // the single slot.
                EXPECT_TRUE(Eventually([&] { return m_service->QueuedTaskCount() == queued; })) << step.type;
                EXPECT_TRUE(TracedLine("Task " + Narrow(id) + " added to queue")) << step.type;
            } else {
                // A refusal is an answer like any other, so the client's wait ends with it. A
                // persistent task finds its result in the registry, another one in the code it
                // received itself.
                client->Wait(60000);
                std::uint32_t const code = client->IsPersistent() ? client->GetRegDword(L"Result")
                                                                  : client->GetResultCode();
                EXPECT_EQ(code, 1618u) << step.type;
                EXPECT_FALSE(TracedLine("Task " + Narrow(id) + " added to queue")) << step.type;
            }
        }
        // Refused steps must have added nothing. After the case with nothing running the count is
        // 2, from four steps.
        EXPECT_EQ(m_service->QueuedTaskCount(), queued);
    }
    m_service->SetCurrentTask(nullptr);
}

// A task announced again while it runs or waits is neither refused (its
// client would read 1618 while it runs) nor queued twice.
TEST_F(Service, IntakeTakesARepeatedAnnouncementAsTheSameTask)
{
    m_service->CreateObjetcs();
    StartQueue();
    auto running = std::make_shared<CInstallTask>(Id(1), L"", 0);
    running->Store();
    // Published as the current task without being run, which keeps it running for as long as the
    // test needs.
    m_service->SetCurrentTask(running);
    auto queued = std::make_shared<CUninstallTask>(Id(2), 0);
    queued->Store();
    queued->Run();
    ASSERT_TRUE(Eventually([&] { return m_service->QueuedTaskCount() == 1; })) << Traced();
    for (auto const& again : std::vector<std::shared_ptr<CCommonInstallTask>>{running, queued}) {
        again->Run();
        // A repeated announcement changes neither the queue nor a result, so its trace line is the
        // only sign that the queue thread has dealt with it. Without that wait the count below
        // could be read too early.
        std::string const line = "Task " + Narrow(again->GetId()) + " is queued or running already";
        EXPECT_TRUE(Eventually([&] { return TracedLine(line); })) << Traced();
    }
    EXPECT_EQ(m_service->QueuedTaskCount(), 1u);
    // Nor does reading the stored tasks at the start queue either again, as
    // when a client announces its task while the service starts.
    m_service->LoadStoredTasks();
    EXPECT_EQ(m_service->QueuedTaskCount(), 1u);
    EXPECT_TRUE(TracedLine("0 stored tasks queued")) << Traced();
    // Neither was refused.
    EXPECT_NE(running->GetRegDword(L"Result"), 1618u);
    EXPECT_FALSE(TracedLine("Task " + Narrow(Id(1)) + " added to queue"));
    m_service->SetCurrentTask(nullptr);
}

TEST_F(Service, IntakeDropsFinishedAndUnknownTasksAndCutsLongIds)
{
    m_service->CreateObjetcs();
    StartQueue();
    // A stored task that has its result already.
    auto done = std::make_shared<CInstallTask>(Id(1), L"", 0);
    done->Store();
    // The presence of a result marks a stored task as finished, whatever its value. With 0 the
    // test also shows that success is not mistaken for a missing result.
    done->SetRegDword(L"Result", 0);
    done->Run();
    ASSERT_TRUE(Eventually([&] { return TracedLine("New task: " + Narrow(Id(1)) + ", type: 1"); })) << Traced();
    // A type no task class serves.
    std::vector<unsigned char> slot(kAnnouncementSlotSize, 0);
    // Type 42 cannot be announced through a task object, so the slot is filled by hand. The intake
    // has to trace it and drop it without ending its loop.
    ASSERT_TRUE(WriteAnnouncement(slot.data(), slot.size(), Id(2), 42));
    Announce(slot);
    ASSERT_TRUE(Eventually([&] { return TracedLine("New task: " + Narrow(Id(2)) + ", type: 42"); })) << Traced();
    // An id without its terminator, filling the slot.
    std::vector<unsigned char> full(kAnnouncementSlotSize, 0);
    // Sets type 3. The loop then writes a Q into the low byte of each unit up to the end of the
    // slot, leaving no zero unit, so the parser's own limit of 57 has to end the id.
    full[2] = 3;
    for (std::size_t i = 4; i < full.size(); i += 2)
        full[i] = 'Q';
    Announce(full);
    ASSERT_TRUE(Eventually([&] { return TracedLine("New task: " + std::string(57, 'Q') + ", type: 3"); })) << Traced();
    // The queue goes on with the next announcement.
    auto sentinel = std::make_shared<CUninstallTask>(Id(3), 0);
    sentinel->Store();
    sentinel->Run();
    ASSERT_TRUE(Eventually([&] { return m_service->QueuedTaskCount() == 1; }));
    std::string const traced = Traced();
    EXPECT_EQ(traced.find("Task " + Narrow(Id(1)) + " added to queue"), std::string::npos);
    EXPECT_EQ(traced.find("Task " + Narrow(Id(2)) + " added to queue"), std::string::npos);
    EXPECT_NE(traced.find("Task " + Narrow(Id(3)) + " added to queue"), std::string::npos);
    // The task at the head is the sentinel, which shows that none of the dropped announcements
    // stands in front of it.
    EXPECT_EQ(m_service->TakeFirstTask()->GetId(), Id(3));
    // Stopped here rather than in TearDown, because the line checked next is written only when the
    // loop ends.
    StopQueue();
    EXPECT_TRUE(TracedLine("TaskQueue shutdown"));
}

// Many threads on one service: announcers (one slot, so one at a time, as
// the clients' own processes would take turns), a taker as the main
// routine, and the control handler, the runner's publication and the pipe's
// reads of the results meanwhile.
TEST_F(Service, ManyThreadsAnnounceTakeAndControlConcurrently)
{
    m_service->CreateObjetcs();
    StartQueue();
    constexpr int kAnnouncers = 6;
    constexpr int kEach = 8;
    // Held from an announcement until its task has been taken, so the one slot is not filled again
    // too early. It is locked before takenLock, and the taker locks only takenLock, so the two
    // cannot block each other.
    std::mutex slotTurn;
    std::mutex takenLock;
    std::set<std::wstring> taken;
    std::atomic<bool> done{false};

    std::thread taker([&] {
        while (!done) {
            // The wait is short so that the taker notices done within about 5 ms even when nothing
            // arrives any more. One signal may stand for several tasks, hence the inner loop that
            // empties the queue.
            if (WaitForSingleObject(m_service->QueueEvent().GetHandle(), 5) != WAIT_OBJECT_0)
                continue;
            while (auto task = m_service->TakeFirstTask()) {
                std::lock_guard const guard(takenLock);
                taken.insert(task->GetId());
            }
        }
    });
    std::thread controls([&] {
        // This thread checks nothing itself. It republishes the current task and job, reports
        // status, and adds and reads results while the intake works, so that missing locks show up
        // as crashes, lost tasks or findings of a thread checker.
        auto context = std::make_shared<CApiInstallContext>(L"en-US", 3);
        int round = 0;
        while (!done) {
            // Ids from 900000 to 900003 stay clear of the announcers' ids. The current task is at
            // times an install, which does not lead to refusals because the announced tasks are
            // uninstalls.
            auto task = std::make_shared<CInstallTask>(Id(900000 + round % 4), L"", 0);
            m_service->SetCurrentTask(round % 2 ? task : nullptr);
            m_service->SetCurrentJob(std::make_shared<ScriptedJob>(context, 1, m_service.get(), nullptr));
            m_service->HandlerEx(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr);
            m_service->AddResult(Id(round % 300), L"<r/>");
            std::wstring xml;
            m_service->FindResult(Id(round % 7), xml);
            (void)m_service->Results();
            ++round;
        }
        m_service->SetCurrentJob(nullptr);
    });
    std::vector<std::thread> announcers;
    std::atomic<int> failures{0};
    for (int a = 0; a < kAnnouncers; ++a) {
        announcers.emplace_back([&, a] {
            for (int i = 0; i < kEach; ++i) {
                // Each announcer has its own range, the first 1000 to 1007 and the last 6000 to
                // 6007, so a task that is lost or mixed up leaves the set short of 48.
                std::wstring const id = Id(1000 * (a + 1) + i);
                auto client = std::make_shared<CUninstallTask>(id, 0);
                client->Store();
                std::lock_guard const turn(slotTurn);
                client->Run();
                // Failures are counted and checked after the threads have joined. An announcer
                // whose task does not arrive within the limit goes on with its next one instead of
                // blocking the others.
                if (!Eventually([&] {
                        std::lock_guard const guard(takenLock);
                        return taken.count(id) == 1;
                    }))
                    ++failures;
            }
        });
    }
    for (auto& thread : announcers)
        thread.join();
    // Set only after the announcers have finished, since each of them relies on the taker to see
    // its task. After the joins the set can be read without its lock.
    done = true;
    taker.join();
    controls.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kAnnouncers * kEach));
    EXPECT_LE(m_service->Results().size(), CService::kMaxResults);
}

// ----- the runner

TEST_F(Service, RunnerOutcomes)
{
    // The channel is what the main routine reads, clientAnswered and clientCode are what the
    // client finds in the registry, and reported is the number of entries in the service's error
    // list. The cases show that a code delivered as a value, such as 1603, adds no entry, while a
    // thrown 5 adds a critical one and still answers the client.
    struct Case {
        char const* name;
        std::function<void(std::promise<std::uint32_t>&)> body;
        std::uint32_t channel;
        bool clientAnswered;
        std::uint32_t clientCode;
        std::size_t reported;
        bool resultXml;
    } const cases[] = {
        {"success", [](auto& r) { r.set_value(0); }, 0, true, 0, 0, true},
        {"fatal installer error", [](auto& r) { r.set_value(1603); }, 1603, true, 1603, 0, true},
        // The job base reports the error that left the task; suspended, the
        // task is left without a result.
        {"suspended", [](auto& r) { Throw(r, 1604); }, 1604, false, 0, 1, false},
        {"agent restart", [](auto& r) { Throw(r, 753); }, 753, false, 0, 0, false},
        {"access denied", [](auto& r) { Throw(r, 5); }, 5, true, 5, 1, true},
    };
    m_service->CreateObjetcs();
    int next = 1;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = c.body;
        // Registered anew for each case, so a later registration for a type has to replace the
        // earlier one.
        Register(kTaskTypeRepair, [body](ScriptedJob&, std::promise<std::uint32_t>& r) { body(r); });
        std::wstring const id = Id(next++);
        auto client = std::make_shared<CRepairTask>(id, 0);
        client->Store();
        client->Run();
        TakeAnnouncement();
        // Builds the service's own view of the task from the id and type, separate from the
        // client's object, as the two sides would have it in different processes.
        std::shared_ptr<CCommonInstallTask> const task = GetCurrentTask(id, kTaskTypeRepair);
        EXPECT_EQ(RunTask(task), c.channel);
        // However the task ended, the service must be idle afterwards: ready event signalled, and
        // neither a current task nor a job. A state left behind would make the next task look as
        // if it ran beside another.
        EXPECT_TRUE(m_service->InstallerReadyEvent().Wait(0) == WAIT_OBJECT_0);
        EXPECT_FALSE(m_service->IsRunning());
        EXPECT_EQ(m_service->CurrentTask(), nullptr);
        EXPECT_EQ(m_service->CurrentJob(), nullptr);

        DWORD code = 0;
        EXPECT_EQ(StoredResult(id, code), c.clientAnswered);
        if (c.clientAnswered) {
            EXPECT_EQ(code, c.clientCode);
        }
        // The list belongs to the latest run. The suspended case leaves one error, and the agent
        // restart after it expects none, so each run has to begin with an empty list.
        std::vector<Tovrin::ReportedError> const reported = m_service->ReportedErrors();
        EXPECT_EQ(reported.size(), c.reported);
        if (c.channel == 5 && !reported.empty()) {
            EXPECT_EQ(reported[0].code, 5u);
            EXPECT_TRUE(reported[0].critical);
        }
        std::wstring xml;
        // An entry exists for each case, even when the client got no result. For those cases its
        // text is empty, which is how a reader tells them from an unknown id.
        ASSERT_TRUE(m_service->FindResult(id, xml));
        EXPECT_EQ(!xml.empty(), c.resultXml) << Narrow(xml);
        if (c.resultXml) {
            EXPECT_EQ(CInstallTaskResult(xml).code, static_cast<std::int32_t>(c.clientCode));
        }
    }
    EXPECT_TRUE(TracedLine("CService::Task")) << Traced();
}

// A code the job counts as success is no error: an is-installed answer of 1
// ("installed") reaches the client and is reported nowhere else.
TEST_F(Service, RunnerReportsNoErrorForACodeTheJobCountsAsSuccess)
{
    m_service->CreateObjetcs();
    // Answers 1 as a value. ScriptedJob::IsSucceeded accepts that code for this type only; for a
    // repair task the same 1 would count as a failure.
    Register(kTaskTypeIsInstalled, [](ScriptedJob&, std::promise<std::uint32_t>& r) { r.set_value(1); });
    std::wstring const id = Id(1);
    auto client = std::make_shared<CIsInstalledTask>(id, 3);
    client->Store();
    client->Run();
    // The client waits on a thread of its own: the runner's completion keeps
    // the result until the client has taken it.
    std::thread waiter([client] {
        // An exception that leaves a thread function ends the process, so it is held here and the
        // checks below report the missing result instead.
        try {
            client->Wait(60000);
        } catch (VtBase::CVtError const&) {
            // No result: the code below stays 0.
        }
    });
    EXPECT_EQ(RunTask(GetCurrentTask(id, kTaskTypeIsInstalled)), 1u);
    // Joined before the client is read, because its result code is set by the waiting thread.
    waiter.join();
    EXPECT_EQ(client->GetResultCode(), 1u);
    EXPECT_TRUE(m_service->ReportedErrors().empty());
    std::wstring xml;
    ASSERT_TRUE(m_service->FindResult(id, xml));
    EXPECT_EQ(CInstallTaskResult(xml).code, 1);
}

TEST_F(Service, RunnerWithoutJobOrOwnerCompletesWithUnexpected)
{
    m_service->CreateObjetcs();
    // Only repair has a job class here, so the uninstall task below finds none while the later
    // repair task fails for another reason.
    Register(kTaskTypeRepair);
    // No job class for uninstall tasks.
    auto uninstall = std::make_shared<CUninstallTask>(Id(1), 0);
    uninstall->Store();
    uninstall->Run();
    std::shared_ptr<CCommonInstallTask> task = GetCurrentTask(Id(1), kTaskTypeUninstall);
    EXPECT_EQ(RunTask(task), kUnexpected);
    DWORD code = 0;
    ASSERT_TRUE(StoredResult(Id(1), code));
    EXPECT_EQ(code, kUnexpected);
    EXPECT_EQ(uninstall->GetRegString(L"error"), L"");
    std::vector<Tovrin::ReportedError> const reported = m_service->ReportedErrors();
    ASSERT_EQ(reported.size(), 1u);
    // The two codes differ on purpose: the error list keeps the cause raised by GetInstallJob,
    // while the client and the channel get the general failure code.
    EXPECT_EQ(reported[0].code, kInvalidArgument);
    EXPECT_TRUE(TracedLine("CService::GetInstallJob")) << Traced();

    // Stored, but nobody waits for it.
    auto orphan = std::make_shared<CRepairTask>(Id(2), 0);
    // A task that is not persistent needs a client waiting for it. This one is stored but not run
    // or waited for, so the runner has to notice that there is nobody to answer.
    orphan->SetPersistent(false);
    orphan->Store();
    task = CreateInstallTask(Id(2), kTaskTypeRepair);
    task->SetPersistent(false);
    EXPECT_EQ(RunTask(task), kUnexpected);
    EXPECT_TRUE(TracedLine("Task " + Narrow(Id(2)) + " has no waiting owner.")) << Traced();
    // Starts with some text, so that the check below shows the lookup found an entry and replaced
    // it with an empty result.
    std::wstring xml = L"x";
    ASSERT_TRUE(m_service->FindResult(Id(2), xml));
    EXPECT_EQ(xml, L"");

    // Nothing to run.
    EXPECT_EQ(RunTask(CreateInstallTask(L"", 0)), kUnexpected);
    EXPECT_TRUE(m_service->InstallerReadyEvent().Wait(0) == WAIT_OBJECT_0);
}

TEST_F(Service, ContextsFollowTheTaskType)
{
    // The install case and its server context use C:\dist, so the response file must be there
    // before the contexts are built.
    WriteResponseFile(L"C:\\dist");
    struct Case {
        std::shared_ptr<CCommonInstallTask> task;
        char const* kind;
    } const cases[] = {
        {std::make_shared<CInstallTask>(Id(1), L"C:\\dist", 30), "server"},
        {std::make_shared<CRepairTask>(Id(2), 0), "api"},
        {std::make_shared<CUninstallTask>(Id(3), 0), "api"},
        {std::make_shared<CManageTask>(Id(4), 3, true, 0, false), "api"},
        {std::make_shared<CIsInstalledTask>(Id(5), 3), "api"},
        {std::make_shared<CGetListPatchesTask>(Id(6)), "api"},
        {std::make_shared<CUpgradeTask>(Id(7), L"C:\\new", 0, std::list<std::wstring>{L"C:\\p1"}, 0), "upgrade"},
        {std::make_shared<CApplyRemovePatchesTask>(Id(8), 100, std::list<std::wstring>{L"C:\\a.msp"}, 0), "patches"},
        {std::make_shared<CApplyRemovePatchesTask>(Id(9), 6, std::list<std::wstring>{L"C:\\b.msp"}, 30), "patches"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.task->GetType());
        std::shared_ptr<CInstallContext> const context = m_service->GetContext(c.task);
        std::string const kind = c.kind;
        CInstallContext* const raw = context.get();
        // An upgrade context is also an API context, which is why the third check excludes only
        // the server kind while the second picks out upgrades.
        EXPECT_EQ(dynamic_cast<CSrvInstallContext*>(raw) != nullptr, kind == "server");
        EXPECT_EQ(dynamic_cast<CUpgradeInstallContext*>(raw) != nullptr, kind == "upgrade");
        EXPECT_EQ(dynamic_cast<CApiInstallContext*>(raw) != nullptr, kind != "server");
        EXPECT_EQ(context->GetErrorWriter(), m_service.get());
        EXPECT_EQ(context->GetTask(), c.task);
        // A timeout goes into the response file as text, so 30 becomes "30". A timeout of 0 leaves
        // the value empty rather than "0".
        EXPECT_EQ(context->GetResponseFile()->GetWellKnownValue(20),
                  c.task->GetTimeout() != 0 ? std::to_wstring(c.task->GetTimeout()) : std::wstring());
        if (kind == "upgrade") {
            EXPECT_EQ(context->GetSource(), L"C:\\new");
            EXPECT_EQ(context->GetSourceRoot(), L"C:\\new");
            // The patch folder is stored with a closing backslash, unlike the source above, which
            // is kept as given.
            EXPECT_EQ(context->GetPatches(), (std::list<std::wstring>{L"C:\\p1\\"}));
        }
        if (kind == "patches") {
            EXPECT_EQ(context->GetSource(), c.task->GetSource());
        }
    }
}

TEST_F(Service, JobsGetTheInteractiveAttributeAndTheRebootWaitLimit)
{
    std::shared_ptr<ScriptedJob> made;
    // Keeps hold of the job the factory makes, so that the test can check it is this very object
    // that GetInstallJob returns, and can look at its writer.
    Register(kTaskTypeRepair, nullptr, &made);
    auto task = std::make_shared<CRepairTask>(Id(1), 0);
    task->SetInteractive(true);
    auto context = m_service->GetContext(task);
    // No registry value has been set yet, so the default applies.
    EXPECT_EQ(CService::ReadRebootWaitLimit(), CInstallerJob::kDefaultRebootWaitLimit);
    std::shared_ptr<CInstallerJob> const job = m_service->GetInstallJob(context, task);
    EXPECT_EQ(job, made);
    EXPECT_TRUE(job->IsInteractive());
    EXPECT_EQ(made->Writer(), m_service.get());
    EXPECT_TRUE(TracedLine("Interactive:Yes")) << Traced();
    SetValue(Tovrin::kAgentKeyPath, Tovrin::kRebootWaitLimitValue, REG_DWORD, {30, 0, 0, 0});
    // The registry holds seconds and the limit is in milliseconds, so 30 becomes 30000.
    EXPECT_EQ(CService::ReadRebootWaitLimit(), 30000u);

    try {
        m_service->GetInstallJob(context, std::make_shared<CUninstallTask>(Id(2), 0));
        ADD_FAILURE() << "no job class for the type";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), kInvalidArgument);
        EXPECT_EQ(error.Value(L"Function"), L"CService::GetInstallJob");
    }
}

TEST_F(Service, ResultsKeepTheLatestPerTaskWithinTheirBound)
{
    // Ten more than fit, so the ten oldest have to go: Id(0) to Id(9) are dropped and Id(10)
    // becomes the front entry.
    for (std::size_t i = 0; i < CService::kMaxResults + 10; ++i)
        m_service->AddResult(Id(static_cast<int>(i)), L"<r n=\"" + std::to_wstring(i) + L"\"/>");
    std::vector<Tovrin::TaskResultEntry> results = m_service->Results();
    ASSERT_EQ(results.size(), CService::kMaxResults);
    EXPECT_EQ(results.front().id, Id(10));
    std::wstring xml;
    EXPECT_FALSE(m_service->FindResult(Id(9), xml));

    // A re-run replaces the earlier entry, whatever the letter case.
    std::wstring lower = Id(20);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
    m_service->AddResult(Id(20), L"<rerun/>");
    m_service->AddResult(Id(21), L"");
    results = m_service->Results();
    // The size is unchanged although two results were added, because both replaced an entry. A
    // replaced entry also moves to the end as the newest, so with Id(21) added last Id(20) is the
    // last but one.
    EXPECT_EQ(results.size(), CService::kMaxResults);
    EXPECT_EQ(std::count_if(results.begin(), results.end(), [](auto const& r) { return r.id == Id(20); }), 1);
    EXPECT_EQ(results[results.size() - 2].id, Id(20));
    ASSERT_TRUE(m_service->FindResult(lower, xml));
    EXPECT_EQ(xml, L"<rerun/>");
    ASSERT_TRUE(m_service->FindResult(Id(21), xml));
    EXPECT_EQ(xml, L"");

    // The pipe counts the units with one u16.
    struct Case {
        // An answer's count covers the text, the closing zero and the count itself. The text can
        // therefore have at most 65533 units, since 65533 + 2 is 65535, the largest value of a
        // u16. One unit more is already cut.
        std::size_t units;
        std::size_t kept;
    } const lengths[] = {{65533, 65533}, {65534, 65533}, {70000, 65533}};
    for (Case const& c : lengths) {
        m_service->AddResult(Id(5000), std::wstring(c.units, L'x'));
        ASSERT_TRUE(m_service->FindResult(Id(5000), xml));
        EXPECT_EQ(xml.size(), c.kept) << c.units;
    }
    // A pair across the cut is not split.
    m_service->AddResult(Id(5001), std::wstring(65532, L'x') + L"\U0001F600");
    ASSERT_TRUE(m_service->FindResult(Id(5001), xml));
    EXPECT_EQ(xml.size(), 65532u);
    EXPECT_TRUE(TracedLine("cut from 70000 units")) << Traced();
}

// The install-errors file: the errors of an install task that ended with
// 1603, against its golden file and xmllint; a task without errors gives an
// empty element.
TEST_F(Service, InstallErrorsFile)
{
    std::wstring const path = GetInstallErrorFilePath();
    std::string const hostPath = platform::HostPathFromWindows(path);
    // The program's folder as the machine root sees it.
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
    // Without an XML document class nothing is written; the failure is traced.
    m_service->SaveErrorFile();
    EXPECT_FALSE(std::filesystem::exists(hostPath));
    EXPECT_TRUE(TracedLine("Code: 0x800401F3")) << Traced();
    std::vector<std::uint8_t> clsid = Utf16z(L"{88D96A05-F192-11D4-A65F-0040963251E5}");
    // Maps the document's program id to a class, after which the same call can succeed.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, L"Msxml2.DOMDocument.6.0\\CLSID", nullptr, REG_SZ, clsid.data(),
                              static_cast<DWORD>(clsid.size())),
              ERROR_SUCCESS);
    // Replaces the time stamps, which differ on each run, so that the file can be compared with a
    // fixed one. A stamp in any other format does not match and stays, which makes the comparison
    // fail.
    auto masked = [&] {
        return std::regex_replace(HostFile(hostPath), std::regex("time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.000Z\""),
                                  "time=\"TIME\"");
    };
    m_service->CreateObjetcs();
    WriteResponseFile(L"C:\\dist");
    Register(kTaskTypeInstall, [](ScriptedJob& job, std::promise<std::uint32_t>& r) {
        // The text holds characters that XML has to escape, and the same error is sent twice to
        // fix how the file treats a repetition. The last message is a critical error, a different
        // kind.
        job.Writer()->Msg(CErrorMsg(L"Disk <full> & more", 112, 0));
        job.Writer()->Msg(CErrorMsg(L"Disk <full> & more", 112, 0));
        job.Writer()->Msg(CCriticalErrorMsg(L"Unexpected", kUnexpected, 0));
        r.set_value(1603);
    });
    auto client = std::make_shared<CInstallTask>(Id(1), L"C:\\dist", 0);
    client->Store();
    client->Run();
    EXPECT_EQ(RunTask(GetCurrentTask(Id(1), kTaskTypeInstall)), 1603u);
    EXPECT_EQ(client->GetRegDword(L"Result"), 1603u);
    std::string const written = masked();
    EXPECT_EQ(written, HostFile(TOVRIN_TEST_DATA "/install_errors.xml"));
    // xmllint returns 0 only for a well-formed document, which the comparison alone would not
    // establish if the golden file were malformed too.
    EXPECT_EQ(std::system(("xmllint --noout '" + hostPath + "'").c_str()), 0);

    m_service->ClearReportedErrors();
    // Saves over the earlier file, so nothing of the previous errors may remain in it.
    m_service->SaveErrorFile();
    EXPECT_EQ(masked(), HostFile(TOVRIN_TEST_DATA "/install_errors_empty.xml"));
    EXPECT_TRUE(TracedLine("CService::SaveErrorFile")) << Traced();
}


// ----- the status pipe

// Asks the agent's pipe from a process of its own (Python's sockets, as any
// local program would reach the instance): one line per request, the answer's
// bytes in hex, "-" for a client that leaves without asking. Requests: the id
// as UTF-16LE hex, "leave" (connect and go), "silent" (connect and keep
// quiet while the next requests are asked). Run as the given host account.
constexpr char kPipeClient[] = R"(import binascii, os, socket, sys, time
folder, uid = sys.argv[1], int(sys.argv[2])
os.chdir(folder)
if uid >= 0:
    os.setgid(uid)
    os.setuid(uid)
def connect():
    until = time.time() + 60
    while True:
        for name in sorted(os.listdir('.')):
            if name.endswith('.sock'):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                s.setblocking(False)
                try:
                    s.connect(name)
                    s.setblocking(True)
                    return s
                except OSError:
                    s.close()
        if time.time() > until:
            sys.exit('no instance')
        time.sleep(0.001)
quiet = []
for request in sys.argv[3:]:
    s = connect()
    if request == 'leave':
        s.close()
        print('-')
    elif request == 'silent':
        quiet.append(s)
        print('-')
    elif request == 'hold':
        print('-')
        sys.stdout.flush()
        until = time.time() + 120
        while not os.path.exists('../../released') and time.time() < until:
            time.sleep(0.001)
        s.close()
    else:
        s.send(binascii.unhexlify(request))
        print(binascii.hexlify(s.recv(1 << 20)).decode())
        s.close()
    sys.stdout.flush()
)";

// Two digits a byte, high half first, in lower case as Python's hexlify prints them. The client's
// output can then be compared as text.
std::string Hex(std::vector<std::uint8_t> const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

std::string RequestHex(std::wstring const& id, bool terminated)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(id);
    // The closing zero is one UTF-16 unit, hence two bytes. Clients may send an id with or without
    // it, and the pipe test asks in both ways.
    if (terminated)
        bytes.insert(bytes.end(), {0, 0});
    return Hex(bytes);
}

// Runs the service's pipe loop on a thread of its own and talks to it through a separate client
// process. The queue thread is not started. A test stores its results, starts the pipe, asks, and
// stops; TearDown stops it if the test has not.
class StatusPipe : public Service {
protected:
    void StartPipe()
    {
        m_service->CreateObjetcs();
        // A silent client holds the pipe this long (10 s rather than the
        // agent's 1 s): a client that asks is still read on a busy machine.
        m_service->SetPipeReadWait(10, 1000);
        m_pipeThread = std::thread([this] {
            m_service->PipeMain();
            // Set after PipeMain has returned. A thread cannot be joined with a time limit, so the
            // tests poll this flag to find out whether it ended in time.
            m_pipeEnded = true;
        });
    }
    // The pipe thread ends on the agent's own connection.
    bool StopPipe()
    {
        // OnStop both raises the stop request and wakes the pipe loop. The return value says
        // whether the loop ended within a minute; the join after it waits as long as it takes.
        m_service->OnStop();
        bool const ended = Eventually([this] { return m_pipeEnded.load(); }, 60000);
        if (m_pipeThread.joinable())
            m_pipeThread.join();
        return ended;
    }
    void TearDown() override
    {
        // The pipe thread has to end before the base class removes the trace, which the thread
        // still uses. A test that has already joined it makes this a no-op, which avoids a second
        // OnStop.
        if (m_pipeThread.joinable())
            StopPipe();
        Service::TearDown();
    }

    FILE* Launch(std::vector<std::string> const& requests, int uid = -1)
    {
        std::string const script = m_root.Path() + "/pipe_client.py";
        // Written through a temporary stream, so the script is complete and closed before the
        // interpreter opens it.
        std::ofstream(script) << kPipeClient;
        // The script changes into the folder that holds the pipe's sockets. An account of -1 keeps
        // the current one; a value from 0 up makes the script switch before it connects. The
        // requests go to the shell unquoted, so they must be hex or plain words.
        std::string command = "python3 " + script + " " + m_root.Path() + "/pipes/tovrin " + std::to_string(uid);
        for (std::string const& r : requests)
            command += " " + r;
        FILE* const out = ::popen(command.c_str(), "r");
        EXPECT_NE(out, nullptr) << command;
        return out;
    }
    std::vector<std::string> Ask(std::vector<std::string> const& requests, int uid = -1)
    {
        return Collect(Launch(requests, uid));
    }
    // Reads to the end of the client's output and closes the stream, so the FILE must not be used
    // afterwards. A null stream gives no lines.
    static std::vector<std::string> Collect(FILE* out)
    {
        std::vector<std::string> lines;
        if (!out)
            return lines;
        char line[1 << 16];
        std::string current;
        // fgets returns a long line in pieces of at most 65535 characters, so pieces are joined
        // until the line end arrives. Reading goes on until the client closes its output.
        while (std::fgets(line, sizeof line, out)) {
            current += line;
            if (!current.empty() && current.back() == '\n') {
                current.pop_back();
                lines.push_back(current);
                current.clear();
            }
        }
        // Waits for the client and checks its exit code, so a script that gave up because it found
        // no instance fails the test.
        EXPECT_EQ(::pclose(out), 0);
        return lines;
    }

    std::thread m_pipeThread;
    std::atomic<bool> m_pipeEnded{false};
};

TEST_F(StatusPipe, AnswersByTaskId)
{
    // An id with capital letters, asked for in small letters below. The ids from Id hold digits
    // only and could not show the folding.
    m_service->AddResult(L"{ABCDEF-UPPER}", L"<r case=\"upper\"/>");
    m_service->AddResult(Id(1), L"");
    m_service->AddResult(Id(2), std::wstring(5000, L'y'));
    m_service->AddResult(Id(3), L"<r>\u00e9</r>");
    StartPipe();
    std::wstring const unknownId = Id(99);
    std::wstring const folded = L"{abcdef-upper}";
    std::wstring const found = L"<r case=\"upper\"/>";
    // An answer starts with a little-endian count of all its units. An unknown id gets only the
    // count 0, "0000"; an empty result gets count 2 and the zero unit, "02000000". The text with
    // the accented letter has 8 units, so its count is 10, "0a00".
    struct Case {
        char const* what;
        std::string request;
        std::string answer;
    } const cases[] = {
        {"unknown id", RequestHex(unknownId, true), "0000"},
        {"empty result", RequestHex(Id(1), true), "02000000"},
        {"id without its zero", RequestHex(Id(1), false), "02000000"},
        {"letter case folded", RequestHex(folded, true), Hex(CService::PipeAnswer(&found))},
        {"a client that leaves", "leave", "-"},
        {"after it, the next is served", RequestHex(Id(3), true), "0a00" + RequestHex(L"<r>\u00e9</r>", true)},
        {"a silent client", "silent", "-"},
        {"does not keep the next waiting", RequestHex(Id(1), true), "02000000"},
        {"longer than any id", RequestHex(std::wstring(50, L'x'), true), "0000"},
    };
    std::vector<std::string> requests;
    for (Case const& c : cases)
        requests.push_back(c.request);
    // Asked last and kept out of the table, because its answer is checked by length and by its two
    // ends rather than as a whole.
    requests.push_back(RequestHex(Id(2), true));
    std::vector<std::string> const answers = Ask(requests);
    // One line per request, also for clients that leave or stay silent, so answers and requests
    // match by position.
    ASSERT_EQ(answers.size(), requests.size());
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(answers[i], cases[i].answer) << cases[i].what;
    // A long result: its count, 5000 units of text, the zero unit.
    std::string const& large = answers.back();
    // Each unit is four hex digits and there are 5002 units with the count and the zero. The count
    // 5002 is 0x138a, which reads "8a13" in little-endian order.
    ASSERT_EQ(large.size(), 4u * 5002u);
    EXPECT_EQ(large.substr(0, 4), "8a13");
    EXPECT_EQ(large.substr(large.size() - 4), "0000");

    EXPECT_TRUE(StopPipe());
    std::string const traced = Traced();
    // The text has 17 units; with the count and the zero that is 19, or 38 bytes. The line with 2
    // bytes below belongs to an answer that is the count alone.
    EXPECT_NE(traced.find("Answer written: <r case=\"upper\"/> (38 bytes)"), std::string::npos) << traced;
    EXPECT_NE(traced.find("Answer written:  (2 bytes)"), std::string::npos) << traced;
    EXPECT_NE(traced.find(" connected."), std::string::npos) << traced;
    EXPECT_NE(traced.find("Shutdown"), std::string::npos) << traced;
    EXPECT_NE(traced.find("PipeMain shutdown"), std::string::npos) << traced;
}

// A stored task does not say who stored it: only the local system account
// and administrators read results.
TEST_F(StatusPipe, AnOrdinaryAccountReadsNoResult)
{
    m_service->AddResult(Id(7), L"<secret/>");
    StartPipe();
    // Asks as an unprivileged host account. The answer is the same "0000" as for an unknown id, so
    // the client does not even learn that the result exists; only the trace tells the refusal.
    std::vector<std::string> const answers = Ask({RequestHex(Id(7), true)}, 65534);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], "0000");
    EXPECT_TRUE(TracedLine("refused to the client")) << Traced();
    std::vector<std::string> const own = Ask({RequestHex(Id(7), true)});
    ASSERT_EQ(own.size(), 1u);
    EXPECT_NE(own[0], "0000") << "the agent's own account reads it";
    EXPECT_TRUE(StopPipe());
}

// The stop does not wait for a client that says nothing.
TEST_F(StatusPipe, ASilentClientDoesNotHoldTheStop)
{
    StartPipe();
    FILE* const client = Launch({"hold"});
    ASSERT_NE(client, nullptr);
    char line[8];
    // The client prints its line right after connecting, so this read returns once it is connected
    // and holding on. The stop then meets a client that is really there.
    ASSERT_NE(std::fgets(line, sizeof line, client), nullptr);
    // Waits for the service's side of the connection too, so that OnStop comes while the loop is
    // occupied with this client.
    ASSERT_TRUE(Eventually([this] { return TracedLine(" connected."); })) << Traced();
    m_service->OnStop();
    // The read's 10 s bound ends it; the client would hold on for 120 s.
    EXPECT_TRUE(Eventually([this] { return m_pipeEnded.load(); }, 60000)) << Traced();
    EXPECT_FALSE(std::filesystem::exists(m_root.Path() + "/released")) << "ended while the client still held on";
    // The file is the client's signal to let go. Collect waits for the client to exit, so without
    // it the test would sit out the client's own limit.
    std::ofstream(m_root.Path() + "/released") << "";
    Collect(client);
    // Joined here, so TearDown finds no thread to stop and does not call OnStop again.
    m_pipeThread.join();
    EXPECT_TRUE(TracedLine("PipeMain shutdown")) << Traced();
}

TEST_F(StatusPipe, TheWorldConnectsButMakesNoInstance)
{
    // This creates the pipe's instance without the loop that serves it, which is enough to test
    // who may open it.
    m_service->CreateObjetcs();
    std::vector<BYTE> user = platform::SidFromString(L"S-1-5-21-1-2-3-1107");
    HANDLE const token = platform::CreateAccountToken(user.data());
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    HANDLE const client =
        CreateFileW(Tovrin::kStatusPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD const clientError = GetLastError();
    // A further instance of an existing pipe needs a right of its own beyond reading and writing.
    // Access must be denied, or any local account could answer clients in the service's place.
    HANDLE const squatter =
        CreateNamedPipeW(Tovrin::kStatusPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 10,
                         2048, 2048, 100, nullptr);
    DWORD const squatError = GetLastError();
    // Both error codes are saved before this, and the checks run only after it, so the test
    // framework does its work under the test's own account.
    RevertToSelf();
    CloseHandle(token);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << clientError;
    if (client != INVALID_HANDLE_VALUE)
        CloseHandle(client);
    EXPECT_EQ(squatter, INVALID_HANDLE_VALUE);
    EXPECT_EQ(squatError, ERROR_ACCESS_DENIED);
}

} // namespace service_test

namespace service_test {

// An error that escaped every handler: a dump of the caller, then the end.
TEST_F(Service, TheTerminateHandlerWritesADumpAndAborts)
{
    // Forked, so the child writes into this test's machine root.
    testing::FLAGS_gtest_death_test_style = "fast";
    // The statement runs in a child process, which must not survive it; the empty pattern accepts
    // any error output. The child's trace and dump are files in the shared machine root, so the
    // parent can examine them afterwards.
    EXPECT_DEATH(Tovrin::TerminateHandler(), "");
    std::string const traced = Traced();
    std::smatch dump;
    // The dump's name is not known beforehand, so it is taken from the trace line. The path is
    // then widened character by character, which is enough for plain ASCII names.
    ASSERT_TRUE(std::regex_search(traced, dump, std::regex("Dump: (.*\\.dmp)"))) << traced;
    std::string const file = dump[1].str();
    EXPECT_TRUE(std::filesystem::exists(platform::HostPathFromWindows(std::wstring(file.begin(), file.end()))))
        << file;
}

} // namespace service_test
