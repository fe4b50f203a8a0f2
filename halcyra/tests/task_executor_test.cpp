// The task executor on the workflow test host: a task item's command document
// chooses the installation schema or the remote-command schema. Both schemas
// are the test's own, registered under the server's names; they record what
// they were started with and, when told, hold until the test lets them end.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/factories.h"
#include "drumlet/schema.h"
#include "ko/exceptions.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "rix/rix.h"
#include "rixserver/task_context.h"
#include "saffen/zem_task.h"
#include "support/recording_schema.h"
#include "support/workflow_host.h"
#include "zem_task_executor_service.h"

namespace {

using halcyra_test::CRecorder;
using halcyra_test::CWorkflowHost;
using halcyra_test::OpenAtEnd;
using halcyra_test::RecordedRun;
using halcyra_test::HostOptions;
using halcyra_test::kHostWait;

// A task item as the task manager hands it out.
class CTaskItem : public Halcyra::IZemTaskContext {
public:
    explicit CTaskItem(std::wstring command) : m_command(std::move(command)) {}
    std::wstring GetTaskId() override { return L"task-17"; }
    std::wstring GetObjectId() override { return L"S-1-5-21-7-7-7-1001"; }
    std::wstring GetCommand() override { return m_command; }
    std::wstring GetContext() override { return L""; }
    void Finish() override {}
    void SetNotReady() override {}
    void SetContext(std::wstring const&) override {}
    void SetError(EGeneric& error) override
    {
        std::lock_guard lock(m_lock);
        m_errors.push_back(error.get_value("Description").as_wstring());
    }
    void AddHistory(std::deque<VelixServer::ITaskManagerService::CItemHistory> const&) override {}
    std::vector<std::wstring> Errors()
    {
        std::lock_guard lock(m_lock);
        return m_errors;
    }

private:
    std::wstring m_command;
    std::mutex m_lock;
    std::vector<std::wstring> m_errors;
};

SmartPtr<Halcyra::IZemTaskContext> TaskItem(std::wstring const& command)
{
    return SmartPtr<Halcyra::IZemTaskContext>(new CTaskItem(L"<Invoke command=\"" + command + L"\"/>"));
}

struct StartedRun {
    std::wstring schema;
    _value_t context, flags;
};

// The recorder's runs as install runs.
class CTaskRuns {
public:
    static CTaskRuns& Get()
    {
        static CTaskRuns runs;
        return runs;
    }
    void Reset(bool hold) { CRecorder::Get().Reset(hold); }
    void Open() { CRecorder::Get().Open(); }
    std::vector<StartedRun> Wait(std::size_t count)
    {
        std::vector<StartedRun> runs;
        for (RecordedRun const& run : CRecorder::Get().WaitRuns(count))
            runs.push_back({run.schema, run.at(L"Context"), run.at(L"Flags")});
        return runs;
    }
    std::size_t Count() { return CRecorder::Get().Runs(); }
};

wchar_t const kInstallSoftware[] = L"InstallSoftware";
wchar_t const kInstallCommand[] = L"InstallCommand";

HostOptions TaskRecording() { return halcyra_test::Recording({kInstallSoftware, kInstallCommand}); }

class TaskExecutor : public ::testing::Test {
protected:
    TaskExecutor() : m_host(TaskRecording())
    {
        CTaskRuns::Get().Reset(false);
        SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
        locator->Add(qe::TypeInfo(typeid(qe::ITraceService)),
                     m_host.Runtime().Get(qe::TypeInfo(typeid(qe::ITraceService))));
        m_service = SmartPtr<Halcyra::CZemTaskExecutorService>(new Halcyra::CZemTaskExecutorService(locator));
        m_host.Runtime().AddService(qe::TypeInfo(typeid(Halcyra::IZemTaskExecutorService)),
                                    SmartPtr<qe::IService>(m_service));
    }

    Rix::ObjectList ContextsOfType(std::wstring const& type)
    {
        return m_host.Model()->Select(Rix::MakeObjectType(L"TaskContext", type));
    }

    std::size_t AllContexts()
    {
        return ContextsOfType(L"TaskContext").size() + ContextsOfType(L"InstallCommand").size();
    }

    // Until every context has left the model, as each does once its instance ended.
    bool WaitNoContexts()
    {
        auto const until = std::chrono::steady_clock::now() + kHostWait;
        while (AllContexts() != 0) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    CWorkflowHost m_host;
    SmartPtr<Halcyra::CZemTaskExecutorService> m_service;
};

// Each command of the table starts its schema under its own task context,
// with the item as "Context" and, for "install" alone, the flag word.
TEST_F(TaskExecutor, EachKnownCommandStartsItsSchemaWithItsProperties)
{
    struct Case {
        std::wstring command;
        std::uint32_t flags;
        wchar_t const* schema;
        wchar_t const* keyType;
        wchar_t const* commandText;
    } const cases[] = {
        {L"install", 0, kInstallSoftware, L"TaskContext", L"ZEM\\InternalCommand\\InstallSoftware"},
        {L"install", 0xFFFFFFFFu, kInstallSoftware, L"TaskContext", L"ZEM\\InternalCommand\\InstallSoftware"},
        {L"update", 5, kInstallCommand, L"InstallCommand", L"InstallCommand"},
        {L"uninstall", 5, kInstallCommand, L"InstallCommand", L"InstallCommand"},
        {L"installPatch", 5, kInstallCommand, L"InstallCommand", L"InstallCommand"},
        {L"uninstallAllPatches", 5, kInstallCommand, L"InstallCommand", L"InstallCommand"},
        {L"repair", 5, kInstallCommand, L"InstallCommand", L"InstallCommand"},
    };
    OpenAtEnd const open;
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.command.begin(), c.command.end()) + " " + std::to_string(c.flags));
        CTaskRuns::Get().Reset(true);
        SmartPtr<Halcyra::IZemTaskContext> const item = TaskItem(c.command);
        m_service->Execute(item, c.flags);
        std::vector<StartedRun> const runs = CTaskRuns::Get().Wait(1);
        ASSERT_EQ(1u, runs.size());

        // While the instance runs, its context sits at the top of the model.
        Rix::ObjectList const contexts = ContextsOfType(c.keyType);
        ASSERT_EQ(1u, contexts.size());
        auto const context = smart_cast<VelixServer::CTaskContext>(contexts.front());
        ASSERT_TRUE(context);
        EXPECT_EQ(c.commandText, context->GetCommandName());
        EXPECT_EQ(Rix::g_NullKey, context->GetParentKey());
        EXPECT_EQ(L"TaskContext", Rix::GetClassValue(context->GetKey()));
        EXPECT_NO_THROW(qe::CGuid(context->GetKey().GetInstanceID()));
        EXPECT_EQ(1u, AllContexts());

        EXPECT_EQ(c.schema, runs[0].schema);
        EXPECT_EQ(item.get(), value_cast<SmartPtr<Halcyra::IZemTaskContext>>(runs[0].context).get());
        if (c.schema == kInstallSoftware) {
            ASSERT_TRUE(runs[0].flags.has_value());
            EXPECT_EQ(typeid(ULONG), runs[0].flags.type());
            EXPECT_EQ(c.flags, static_cast<ULONG>(runs[0].flags));
        } else {
            EXPECT_FALSE(runs[0].flags.has_value());
        }
        CTaskRuns::Get().Open();
        EXPECT_TRUE(WaitNoContexts());
    }
}

// Commands outside the table (compared exactly) are traced, start nothing
// and fail their item, which would otherwise stay open for ever.
TEST_F(TaskExecutor, AnUnknownCommandIsTracedStartsNothingAndFailsItsItem)
{
    for (std::wstring const command : {L"Install", L"INSTALL", L"install ", L"Repair", L"reinstall", L""}) {
        SCOPED_TRACE(std::string(command.begin(), command.end()));
        std::string const line = "[Halcyra::CZemTaskExecutorService::Execute] Unknown command type: '" +
                                 std::string(command.begin(), command.end()) +
                                 "' for task 'task-17' and object 'S-1-5-21-7-7-7-1001'";
        std::size_t const before = m_host.TraceCount(line);
        SmartPtr<CTaskItem> const item(new CTaskItem(L"<Invoke command=\"" + command + L"\"/>"));
        EXPECT_NO_THROW(m_service->Execute(SmartPtr<Halcyra::IZemTaskContext>(item), 1));
        EXPECT_EQ(before + 1, m_host.TraceCount(line));
        EXPECT_EQ(0u, AllContexts());
        EXPECT_EQ(item->Errors(), std::vector<std::wstring>{L"The task could not be started."});
    }
    EXPECT_EQ(0u, CTaskRuns::Get().Count());
}

// A document that does not parse is refused before any context exists; one
// without the element or attribute fails in the XML layer. Nothing starts.
TEST_F(TaskExecutor, ABadCommandDocumentRaisesAndStartsNothing)
{
    struct Case {
        char const* what;
        std::wstring document;
        bool invalidOperation;
    } const cases[] = {
        {"not XML", L"install", true},
        {"empty", L"", true},
        {"cut short", L"<Invoke command=\"install\"", true},
        {"another root", L"<Task command=\"install\"/>", false},
        {"no command", L"<Invoke/>", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            m_service->Execute(SmartPtr<Halcyra::IZemTaskContext>(new CTaskItem(c.document)), 0);
            ADD_FAILURE() << "nothing was raised";
        } catch (EGeneric const& e) {
            bool const invalid = e.get_value("TypeName").has_value() &&
                                 e.get_value("TypeName").as_string() == qe::Guard::TypeName_InvalidOperationException;
            EXPECT_EQ(c.invalidOperation, invalid) << e.what();
            if (c.invalidOperation) {
                EXPECT_EQ("Halcyra::CZemTaskExecutorService::Execute", e.get_value("SourceFunction").as_string());
                EXPECT_EQ("[Halcyra::CZemTaskExecutorService::Execute] ",
                          e.get_value(qe::Guard::Param_InvalidOperationName).as_string());
                EXPECT_FALSE(e.get_value(qe::Guard::Param_Description).as_wstring().empty());
            }
        }
        EXPECT_EQ(0u, AllContexts());
    }
    EXPECT_EQ(0u, CTaskRuns::Get().Count());
}

// Calls from several threads at once each start their own instance.
TEST_F(TaskExecutor, OverlappingCallsEachStartOneInstance)
{
    constexpr int kThreads = 6;
    constexpr int kCalls = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i)
                m_service->Execute(TaskItem((t + i) % 2 ? L"install" : L"repair"), static_cast<std::uint32_t>(i));
        });
    for (std::thread& thread : threads)
        thread.join();
    std::vector<StartedRun> const runs = CTaskRuns::Get().Wait(kThreads * kCalls);
    ASSERT_EQ(std::size_t(kThreads * kCalls), runs.size());
    std::map<std::wstring, int> bySchema;
    for (StartedRun const& run : runs)
        ++bySchema[run.schema];
    EXPECT_EQ(kThreads * kCalls / 2, bySchema[kInstallSoftware]);
    EXPECT_EQ(kThreads * kCalls / 2, bySchema[kInstallCommand]);
    EXPECT_TRUE(WaitNoContexts());
}

} // namespace
