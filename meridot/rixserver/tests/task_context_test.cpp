// Task contexts on a real workflow runtime and object model: how an ended
// instance is traced and cleaned up, the guards given back exactly once, and
// the child configuration requests a finished configuration load starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/activity_bind.h"
#include "ko/strings.h"
#include "qe/exception_holder.h"
#include "qe/guid.h"
#include "recording_trace.h"
#include "rix/rix.h"
#include "rixserver/task_context.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"
#include "toys.h"

namespace {

using namespace Velix;
using VelixServer::CTaskContext;

// The guards and the waiting configuration requests of a running server.
class CServer final : public meridot_test::CServerInfoFake {
public:
    bool TryBeginArchive() override
    {
        LONG expected = 0;
        return m_archive.compare_exchange_strong(expected, 1);
    }
    bool EndArchive() override
    {
        LONG expected = 1;
        bool const ended = m_archive.compare_exchange_strong(expected, 0);
        if (ended && onEndArchive)
            onEndArchive();
        return ended;
    }
    void AddConfigurationRequest(SmartPtr<Rix::CObjectKey> key) override
    {
        std::lock_guard lock(m_lock);
        m_requests.push_back(std::move(key));
    }
    Halcyra::ConfigurationRequests GetConfigurationRequests(bool take) override
    {
        std::lock_guard lock(m_lock);
        Halcyra::ConfigurationRequests copy = m_requests;
        if (take)
            m_requests.clear();
        return copy;
    }
    LONG Archive() const { return m_archive.load(); }

    // Runs after a successful EndArchive, as a newer run would.
    std::function<void()> onEndArchive;

private:
    std::atomic<LONG> m_archive{0};
    std::mutex m_lock;
    Halcyra::ConfigurationRequests m_requests;
};

// The root of the test schemas, and an activity that logs the "ServerKey".
class CChildRoot : public CSequenceActivity {
public:
    static SmartPtr<CDependencyProperty> const& ServerKey()
    {
        static SmartPtr<CDependencyProperty> const p =
            CDependencyProperty::Register(L"ServerKey", new CValuePropertyMetadata, false);
        return p;
    }
    CChildRoot() : CSequenceActivity(2) { RegisterProperty(ServerKey()); }
};
class CLogKey : public CActivity {
public:
    CLogKey() : CActivity(1) {}
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        _value_t const key = CActivityBind(L"Root", L"ServerKey").GetRuntimeValue(SmartPtr<CActivity>(this));
        drumlet_test::ProbeOf(*context)->Log(L"child " + value_cast<SmartPtr<Rix::CObjectKey>>(key)->GetInstanceID());
        return Closed;
    }
};

// A node that catches a failure and keeps it in its own "Exception", as the
// server's activities do ("Kind" "fail"), or holds none there.
SmartPtr<CDependencyProperty> const& KeptExceptionProperty()
{
    static SmartPtr<CDependencyProperty> const p =
        CDependencyProperty::Register(L"Exception", new CValuePropertyMetadata, false);
    return p;
}
class CKeepFailure : public CActivity {
public:
    CKeepFailure() : CActivity(1)
    {
        RegisterProperty(KeptExceptionProperty());
        RegisterProperty(drumlet_test::KindProperty());
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        if (drumlet_test::Text(GetValue(drumlet_test::KindProperty())) == L"fail")
            SetValue(KeptExceptionProperty(),
                     _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(
                         EGeneric(named_value("Text", std::string("kept by ") + as_string(GetName(), 65001)))))));
        return Closed;
    }
};
// A root sequence with an "Exception" of its own, which nodes may be linked to.
class CExceptionRoot : public CSequenceActivity {
public:
    CExceptionRoot() : CSequenceActivity(2) { RegisterProperty(KeptExceptionProperty()); }
};

class TaskContexts : public drumlet_test::RuntimeFixture {
protected:
    void SetUp() override
    {
        drumlet_test::RuntimeFixture::SetUp();
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_rix = Rix::CreateRix(SmartPtr<qe::IServiceLocator>(m_locator));
        runtime->AddService(typeid(VelixServer::IRixService),
                            SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(L"ChildRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CChildRoot>));
        activities->Add(L"LogKey", SmartPtr<IActivityFactory>(new CActivityFactory<CLogKey>));
        activities->Add(L"KeepFailure", SmartPtr<IActivityFactory>(new CActivityFactory<CKeepFailure>));
        activities->Add(L"ExceptionRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CExceptionRoot>));
        AddSchema(L"GetChildServerConfiguration",
                  drumlet_test::Node(L"ChildRoot", L"Root", {drumlet_test::Node(L"LogKey", L"log")}));
    }

    template <class Context>
    SmartPtr<Context> Inserted(std::wstring const& command)
    {
        SmartPtr<Context> const context(new Context(Rix::g_NullKey, CTaskContext::MakeInternalCommandKey(), command,
                                                    SmartPtr<qe::IServiceLocator>(m_locator)));
        SmartPtr<Rix::CRixObject> object(context);
        m_rix->Insert(object);
        return context;
    }
    bool InModel(SmartPtr<CTaskContext> const& context) { return static_cast<bool>(m_rix->TrySelect(context->GetKey())); }

    std::size_t Contexts() { return m_rix->Select(Rix::MakeObjectType(L"TaskContext", L"TaskContext")).size(); }

    SmartPtr<qe::CServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    SmartPtr<Rix::IRix> m_rix;
    SmartPtr<CServer> m_server{new CServer};
};

TEST_F(TaskContexts, AnEndedInstanceIsTracedAndItsContextLeavesTheModel)
{
    AddSchema(L"ok", drumlet_test::Node(L"Record", L"done"));
    AddSchema(L"bad", drumlet_test::With(drumlet_test::Node(L"Throw", L"boom"), L"Kind", _value_t(L"generic")));
    struct Case {
        wchar_t const* schema;
        std::int32_t state;
        std::string line;
    };
    for (Case const& c : {Case{L"ok", CTaskContext::Completed, "completed, command cmd-ok successfully executed"},
                          Case{L"bad", CTaskContext::Terminated,
                               "failed, command cmd-bad not executed, error description: "}}) {
        SmartPtr<CTaskContext> const context = Inserted<CTaskContext>(std::wstring(L"cmd-") + c.schema);
        std::size_t const before = probe->Endings().size();
        VelixServer::StartTaskInstance(runtime, context, EExecutionPriority::Normal, c.schema, {});
        drumlet_test::Ending const ending = probe->WaitEndings(before + 1).at(before);
        // The runtime's own handler runs after the instance's.
        EXPECT_EQ(context->GetState(), c.state);
        EXPECT_FALSE(InModel(context));
        std::wstring const idText = qe::CGuid(ending.id).toString();
        // A terminated instance's line ends with the text of its exception.
        std::wstring const description = c.state == CTaskContext::Terminated ? ending.description : L"";
        EXPECT_FALSE(c.state == CTaskContext::Terminated && description.empty());
        EXPECT_EQ(m_trace->CountContaining("Instance " + std::string(idText.begin(), idText.end()) + " " + c.line +
                                           std::string(description.begin(), description.end())),
                  1u);
        EXPECT_EQ(qe::CGuid(context->GetInstanceID()).toString(), qe::CGuid(ending.id).toString());
    }
}

// A request whose workflow caught its failure and answered with it still
// completes; only one that ended without an exception succeeded.
TEST_F(TaskContexts, ACompletedInstanceIsASuccessOnlyWithoutAHeldException)
{
    struct Case {
        char const* what;
        bool withException; // the output "Exception" is present
        _value_t exception;
        std::string line; // after "Instance <id> completed, command cmd "
    } const cases[] = {
        {"no exception output", false, _value_t(), "successfully executed\n"},
        {"an empty exception", true, _value_t(), "successfully executed\n"},
        {"an empty holder", true, _value_t(SmartPtr<qe::CExceptionHolder>()), "successfully executed\n"},
        {"a held exception", true,
         _value_t(SmartPtr<qe::CExceptionHolder>(
             new qe::CExceptionHolder(EGeneric(named_value("Text", std::string("access denied")))))),
         "failed, error description: access denied\n"},
        {"a held exception without a text", true,
         _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(EGeneric()))),
         "failed, error description: \n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<CTaskContext> const context = Inserted<CTaskContext>(L"cmd");
        TPropertyMap outputs;
        if (c.withException)
            outputs[L"Exception"] = c.exception;
        _GUID const id = CVelixRuntime::CreateNewInstanceID();
        CInstanceCompletedEventArgs args(id, outputs);
        std::size_t const successes = m_trace->CountContaining("successfully executed");
        context->OnCompletedInstance(runtime, nullptr, args);
        EXPECT_EQ(context->GetState(), CTaskContext::Completed);
        EXPECT_FALSE(InModel(context));
        std::wstring const idText = qe::CGuid(id).toString();
        EXPECT_EQ(m_trace->CountContaining("[VelixServer::CTaskContext::OnCompletedInstance] Instance " +
                                           std::string(idText.begin(), idText.end()) + " completed, command cmd " +
                                           c.line),
                  1u);
        bool const succeeded = c.line.rfind("successfully", 0) == 0;
        EXPECT_EQ(m_trace->CountContaining("successfully executed"), successes + (succeeded ? 1u : 0u));
    }
}

// A failure a node kept for itself, and never handed to the root, still
// makes the command fail: what the root holds is not the only outcome.
TEST_F(TaskContexts, AnInstanceWhoseNodeKeptAFailureIsNoSuccess)
{
    using drumlet_test::Linked;
    using drumlet_test::Node;
    using drumlet_test::With;
    auto keep = [](wchar_t const* name, bool fails) {
        return With(Node(L"KeepFailure", name), L"Kind", _value_t(fails ? L"fail" : L"ok"));
    };
    struct Case {
        wchar_t const* schema;
        SmartPtr<CSchemaNode> root;
        std::string line; // after "completed, command <schema> "
    };
    Case const cases[] = {
        {L"none-failed", Node(L"ExceptionRoot", L"Root", {keep(L"first", false), keep(L"second", false)}),
         "successfully executed\n"},
        {L"node-kept", Node(L"ExceptionRoot", L"Root", {keep(L"first", true), Node(L"Record", L"after")}),
         "failed, error description: kept by first\n"},
        {L"later-node-kept", Node(L"ExceptionRoot", L"Root", {keep(L"first", false), keep(L"second", true)}),
         "failed, error description: kept by second\n"},
        {L"root-held", Node(L"ExceptionRoot", L"Root", {Linked(keep(L"first", true), L"Root", L"Exception", L"Exception")}),
         "failed, error description: kept by first\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(as_string(c.schema, 65001));
        AddSchema(c.schema, c.root);
        SmartPtr<CTaskContext> const context = Inserted<CTaskContext>(c.schema);
        std::size_t const before = probe->Endings().size();
        std::size_t const successes = m_trace->CountContaining("successfully executed");
        VelixServer::StartTaskInstance(runtime, context, EExecutionPriority::Normal, c.schema, {});
        drumlet_test::Ending const ending = probe->WaitEndings(before + 1).at(before);
        EXPECT_EQ(context->GetState(), CTaskContext::Completed);
        EXPECT_FALSE(InModel(context));
        std::wstring const idText = qe::CGuid(ending.id).toString();
        EXPECT_EQ(m_trace->CountContaining("Instance " + as_string(idText, 65001) + " completed, command " +
                                           as_string(c.schema, 65001) + " " + c.line),
                  1u);
        bool const succeeded = c.line.rfind("successfully", 0) == 0;
        EXPECT_EQ(m_trace->CountContaining("successfully executed"), successes + (succeeded ? 1u : 0u));
    }
}

TEST_F(TaskContexts, DetachWhileRunningChangesNothing)
{
    ASSERT_TRUE(m_server->TryBeginArchive());
    SmartPtr<CTaskContext> const context =
        Inserted<VelixServer::CBackupEventLogTaskContext>(L"ZEM\\InternalCommand\\ScheduleBackupEventLog");
    context->DetachInstance(runtime, nullptr);
    EXPECT_TRUE(InModel(context));
    EXPECT_EQ(m_server->Archive(), 1);
    EXPECT_EQ(context->GetState(), CTaskContext::Running);
    context->Abandon(runtime, nullptr);
    EXPECT_FALSE(InModel(context));
    EXPECT_EQ(m_server->Archive(), 0);
}

TEST_F(TaskContexts, AFailedDetachDoesNotFreeTheGuardOfANewerRun)
{
    ASSERT_TRUE(m_server->TryBeginArchive());
    // A runtime without the model service: the base detach fails after the
    // guard came back.
    SmartPtr<CVelixRuntime> const bare(new CVelixRuntime(L"bare"));
    bare->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
    SmartPtr<VelixServer::CBackupEventLogTaskContext> const context(new VelixServer::CBackupEventLogTaskContext(
        Rix::g_NullKey, CTaskContext::MakeInternalCommandKey(), L"CreateArchive",
        SmartPtr<qe::IServiceLocator>(m_locator)));
    m_server->onEndArchive = [&] {
        m_server->onEndArchive = nullptr;
        EXPECT_TRUE(m_server->TryBeginArchive()) << "a newer run takes the free guard";
    };
    EXPECT_THROW(context->Abandon(bare, nullptr), EGeneric);
    EXPECT_EQ(m_server->Archive(), 1) << "the newer run keeps its guard";
    // A later release of the same context gives nothing back either.
    context->ReleaseGuard(SmartPtr<Halcyra::IServerInfoService>(m_server));
    EXPECT_EQ(m_server->Archive(), 1);
}

TEST_F(TaskContexts, AFinishedConfigurationLoadStartsTheWaitingChildRequestsOnce)
{
    struct Case {
        char const* name;
        bool withException; // the output "Exception" is present
        bool holdsError;
        std::size_t started;
    };
    for (Case const& c : {Case{"clean", true, false, 2}, Case{"error", true, true, 0}, Case{"no output", false, false, 0}}) {
        SCOPED_TRACE(c.name);
        probe->DropContexts();
        m_server->GetConfigurationRequests(true);
        m_server->AddConfigurationRequest(Rix::MakePObjectKey(L"Server", L"Vantorel", L"child-1"));
        m_server->AddConfigurationRequest(Rix::MakePObjectKey(L"Server", L"Vantorel", L"child-2"));
        std::size_t const logged = probe->LogCopy().size();
        auto const load =
            Inserted<VelixServer::CLoadZemConfigurationContext>(L"ZEM\\InternalCommand\\LoadConfiguration");
        TPropertyMap outputs;
        if (c.withException)
            outputs[L"Exception"] =
                c.holdsError ? _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(
                                   EGeneric(named_value("Text", std::string("load failed"))))))
                             : _value_t();
        CInstanceCompletedEventArgs args(CVelixRuntime::CreateNewInstanceID(), outputs);
        load->OnCompletedInstance(runtime, nullptr, args);
        EXPECT_FALSE(InModel(load));
        EXPECT_EQ(m_server->GetConfigurationRequests(false).size(), c.started == 0 ? 2u : 0u);
        if (c.started) {
            probe->WaitLog(logged + c.started);
            std::vector<std::wstring> log = probe->LogCopy();
            std::vector<std::wstring> tail(log.begin() + static_cast<std::ptrdiff_t>(logged), log.end());
            std::sort(tail.begin(), tail.end());
            EXPECT_EQ(tail, (std::vector<std::wstring>{L"child child-1", L"child child-2"}));
            EXPECT_EQ(m_trace->CountContaining("Starts the configuration request from the child server: child-1"), 1u);
            // A second completion finds nobody waiting.
            auto const again =
                Inserted<VelixServer::CLoadZemConfigurationContext>(L"ZEM\\InternalCommand\\LoadConfiguration");
            again->OnCompletedInstance(runtime, nullptr, args);
            EXPECT_EQ(m_trace->CountContaining("Starts the configuration request"), 2u);
        }
        auto const until = std::chrono::steady_clock::now() + drumlet_test::kGuard;
        while (Contexts() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_EQ(Contexts(), 0u);
    }
    EXPECT_EQ(m_trace->CountContaining("command ZEM\\InternalCommand\\LoadChildConfiguration successfully executed"),
              2u);
}

} // namespace
