/*
 * Lets a test drive the runtime from outside and see what its worker threads did. The fixture
 * builds a runtime with one probe and one trace as services, registers the toys under short names,
 * and offers helpers that add a schema and run it. A toy looks the probe up through its context or
 * provider and logs to it, hands it its context or blocks at its gate, while the test thread waits
 * on the same probe for entries, contexts or endings. The probe and the trace guard their records
 * with a mutex, since workers write while the test reads. A schema must be added before an
 * instance of it is run.
 */
#pragma once
// Toy activities and conditions, a probe service that records what they do,
// and a trace that keeps its lines, for the runtime's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/activity_bind.h"
#include "drumlet/composite_activity.h"
#include "drumlet/execution_context.h"
#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "drumlet/queues.h"
#include "drumlet/runtime.h"
#include "drumlet/runtime_services.h"
#include "drumlet/schema.h"
#include "drumlet/terminate_activity.h"
#include "qe/guard.h"
#include "qe/trace_service.h"

namespace drumlet_test {

using namespace Velix;

// Waits on the probe are bounded only so that a broken build fails instead
// of hanging; they return as soon as the condition holds. The bound is far
// past what a loaded two-core machine under ThreadSanitizer needs (a
// thousand requests there took more than 20 s).
constexpr auto kGuard = std::chrono::seconds(120);

// Keeps the format text rather than the formatted message, so a test searches for the fixed part
// of a line.
class CRecordingTrace : public qe::ITraceService {
public:
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override
    {
        std::wstring text = format;
        // A bare "%s" says nothing about the line, so its one argument is stored instead, read as
        // a wide string. Format "%s" with "abc" is kept as "abc", while "n=%d" with 5 stays
        // "n=%d".
        if (text == L"%s")
            text = va_arg(args, wchar_t const*);
        std::lock_guard lock(m_lock);
        m_lines.emplace_back(category, text);
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        // The lock is taken in the va_list overload. Taking it here as well would lock a
        // non-recursive mutex twice on one thread.
        WriteTrace(category, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category category, char const* format, std::va_list) override
    {
        std::lock_guard lock(m_lock);
        // Widens char by char, which is right for ASCII text. The arguments are not looked at, so
        // a narrow "%s" is stored as it stands.
        m_lines.emplace_back(category, std::wstring(format, format + std::char_traits<char>::length(format)));
    }
    void WriteTrace(_trc_category category, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    // The lines that contain the text, in their categories.
    std::vector<std::pair<int, std::wstring>> Find(std::wstring const& part) const
    {
        // The result is a copy in the order of writing, so the caller can read it while workers go
        // on tracing.
        std::lock_guard lock(m_lock);
        std::vector<std::pair<int, std::wstring>> found;
        for (auto const& line : m_lines)
            if (line.second.find(part) != std::wstring::npos)
                found.push_back(line);
        return found;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<int, std::wstring>> m_lines;
};

// How one instance ended, whichever of the two runtime events reported it. After a completion
// terminated is false, the description is empty and no exception is set; the outputs are filled in
// both cases.
struct Ending {
    _GUID id;
    bool terminated;
    std::wstring description;
    TPropertyMap outputs;
    SmartPtr<qe::CExceptionHolder> exception;
};

// Shared by a test and its toys: the toys find it among the runtime's services.
class CProbe : public qe::IService {
public:
    void Log(std::wstring const& entry)
    {
        std::lock_guard lock(m_lock);
        m_log.push_back(entry);
        m_changed.notify_all();
    }
    std::vector<std::wstring> LogCopy() const
    {
        std::lock_guard lock(m_lock);
        return m_log;
    }
    // Contexts are numbered by arrival, not by activity: with several Wait toys in parallel
    // instances, index 0 is whichever executed first.
    void Keep(SmartPtr<CActivityExecutionContext> context)
    {
        std::lock_guard lock(m_lock);
        m_contexts.push_back(std::move(context));
        m_changed.notify_all();
    }
    // Index 0 needs one kept context, index 1 needs two. A timeout records a test failure but does
    // not end the test, so the caller then gets an empty pointer.
    SmartPtr<CActivityExecutionContext> WaitContext(std::size_t index)
    {
        std::unique_lock lock(m_lock);
        EXPECT_TRUE(m_changed.wait_for(lock, kGuard, [&] { return m_contexts.size() > index; }));
        return m_contexts.size() > index ? m_contexts[index] : SmartPtr<CActivityExecutionContext>();
    }
    // Numbering starts again at 0 for contexts kept after this.
    void DropContexts()
    {
        std::lock_guard lock(m_lock);
        m_contexts.clear();
    }
    // A gate the blocking toys wait at until the test opens it.
    void Open()
    {
        std::lock_guard lock(m_lock);
        // Nothing closes the gate again, so toys that reach it later pass straight through.
        m_open = true;
        m_changed.notify_all();
    }
    void WaitOpen()
    {
        std::unique_lock lock(m_lock);
        // Counts arrivals and is never lowered, so WaitAtGate(2) means that two toys have come to
        // the gate, not that two are standing there now. It is raised before the wait, so the test
        // learns of a toy that is about to block.
        ++m_atGate;
        m_changed.notify_all();
        // This wait has no time limit: the toy is stuck until Open is called, which TearDown does
        // at the latest.
        m_changed.wait(lock, [&] { return m_open; });
    }
    void WaitAtGate(int count)
    {
        std::unique_lock lock(m_lock);
        EXPECT_TRUE(m_changed.wait_for(lock, kGuard, [&] { return m_atGate >= count; }));
    }

    // These two handlers turn the runtime's events into Ending records; MakeRuntime attaches them.
    void OnCompleted(SmartPtr<CVelixRuntime>, CInstanceCompletedEventArgs& args)
    {
        Record(Ending{args.GetInstanceID(), false, L"", args.GetOutputProperties(), {}});
    }
    void OnTerminated(SmartPtr<CVelixRuntime>, CInstanceTerminatedEventArgs& args)
    {
        Record(Ending{args.GetInstanceID(), true, args.GetErrorDescription(), args.GetOutputProperties(),
                      args.GetException()});
    }
    void Record(Ending ending)
    {
        std::lock_guard lock(m_lock);
        m_endings.push_back(std::move(ending));
        m_changed.notify_all();
    }
    // Returns every ending so far, which can be more than asked for, or fewer if the wait timed
    // out.
    std::vector<Ending> WaitEndings(std::size_t count)
    {
        std::unique_lock lock(m_lock);
        EXPECT_TRUE(m_changed.wait_for(lock, kGuard, [&] { return m_endings.size() >= count; }))
            << "endings: " << m_endings.size() << " of " << count;
        return m_endings;
    }
    std::vector<Ending> Endings() const
    {
        std::lock_guard lock(m_lock);
        return m_endings;
    }
    // Returns once there are at least count entries, counted from the start of the test, since the
    // log is never cleared.
    void WaitLog(std::size_t count)
    {
        std::unique_lock lock(m_lock);
        EXPECT_TRUE(m_changed.wait_for(lock, kGuard, [&] { return m_log.size() >= count; }));
    }

    // Whether the toys that can log their Uninitialize do.
    std::atomic<bool> recordUninitialize{false};
    // A hook a toy runs in its Execute, set by the test before it starts.
    std::function<void(CActivity&, SmartPtr<CActivityExecutionContext> const&)> hook;

private:
    mutable std::mutex m_lock;
    // Serves all the waits, each with its own condition, so changes wake every waiter; waking just
    // one could pick a thread whose condition is still false.
    std::condition_variable m_changed;
    std::vector<std::wstring> m_log;
    std::vector<SmartPtr<CActivityExecutionContext>> m_contexts;
    std::vector<Ending> m_endings;
    bool m_open = false;
    int m_atGate = 0;
};

// The lookup is by the type under which MakeRuntime adds the probe.
inline SmartPtr<CProbe> ProbeOf(qe::IServiceProvider const& provider)
{
    return SmartPtr<CProbe>(provider.Get(typeid(CProbe)));
}

inline SmartPtr<CDependencyProperty> const& InProperty()
{
    // A static in an inline function is one object for the whole program and is initialised once,
    // even if several threads come first together. All toys thus share one descriptor, and the
    // property is registered a single time.
    static SmartPtr<CDependencyProperty> const p = CDependencyProperty::Register(L"In", new CValuePropertyMetadata, false);
    return p;
}
inline SmartPtr<CDependencyProperty> const& OutProperty()
{
    static SmartPtr<CDependencyProperty> const p = CDependencyProperty::Register(L"Out", new CValuePropertyMetadata, false);
    return p;
}
inline SmartPtr<CDependencyProperty> const& KindProperty()
{
    static SmartPtr<CDependencyProperty> const p = CDependencyProperty::Register(L"Kind", new CValuePropertyMetadata, false);
    return p;
}

// The dash makes a missing value visible in the log: a Record named r without In logs "r:-", with
// In "x" it logs "r:x".
inline std::wstring Text(_value_t const& value) { return value.has_value() ? value.as_wstring() : L"-"; }

// Logs "<Name>:<In>" and sets Out to its "Kind" (or its name).
class CRecord : public CActivity {
public:
    CRecord() : CActivity(1)
    {
        RegisterProperty(InProperty());
        RegisterProperty(OutProperty());
        RegisterProperty(KindProperty());
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        ProbeOf(*context)->Log(GetName() + L":" + Text(GetValue(InProperty())));
        _value_t const kind = GetValue(KindProperty());
        // Out is set in either case, so whatever reads it after this toy has run finds a value.
        SetValue(OutProperty(), kind.has_value() ? kind : _value_t(GetName()));
        return Closed;
    }
};

// Throws by its "Kind": "generic", "std" or anything else.
class CThrow : public CActivity {
public:
    CThrow() : CActivity(1) { RegisterProperty(KindProperty()); }
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        std::wstring const kind = Text(GetValue(KindProperty()));
        if (kind == L"generic")
            qe::Guard::ThrowArgumentException(L"toy", L"generic failure");
        if (kind == L"std")
            throw std::runtime_error("std failure");
        // The one kind that does not throw: it reports the fault through the returned status.
        if (kind == L"status")
            return Faulting;
        // An int is not derived from std::exception, so this reaches the runtime's handling for
        // exceptions of unknown type.
        throw 42;
    }
};

// Stays open: hands its context to the probe, closed by whoever holds it.
class CWait : public CActivity {
public:
    CWait() : CActivity(1) { RegisterProperty(OutProperty()); }
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        // Logged before the context is kept, so a test that has come back from WaitContext can
        // rely on the entry being in the log.
        ProbeOf(*context)->Log(GetName());
        ProbeOf(*context)->Keep(context);
        // Execute returns and frees the worker while the activity stays open; CBlock, in contrast,
        // keeps its worker.
        return Executing;
    }
    EStatus Cancel(SmartPtr<CActivityExecutionContext> context) override
    {
        ProbeOf(*context)->Log(L"cancel " + GetName());
        // Closed ends the activity within the cancel itself, so nobody has to close it through the
        // kept context.
        return Closed;
    }
    void Uninitialize(SmartPtr<qe::IServiceProvider> provider) override
    {
        SmartPtr<CProbe> const probe = ProbeOf(*provider);
        // The flag is off by default, so tests that compare the whole log need not list these
        // entries.
        if (probe && probe->recordUninitialize)
            probe->Log(L"uninit " + GetName());
    }
};

// Blocks its worker at the probe's gate.
class CBlock : public CActivity {
public:
    CBlock() : CActivity(1) {}
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        SmartPtr<CProbe> const probe = ProbeOf(*context);
        // Logged before blocking, so the entry is there as soon as WaitAtGate returns.
        probe->Log(GetName());
        probe->WaitOpen();
        return Closed;
    }
};

// Runs the probe's hook.
class CHook : public CActivity {
public:
    CHook() : CActivity(1)
    {
        RegisterProperty(InProperty());
        RegisterProperty(OutProperty());
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        // Runs on the worker, and whatever the hook throws leaves Execute as if the toy had thrown
        // it. An empty hook throws std::bad_function_call, so a test must set it before running a
        // schema with this toy.
        ProbeOf(*context)->hook(*this, context);
        return Closed;
    }
};

// Waits on a queue named by its "Kind" for as many items as its "In" says,
// logging each, then unsubscribes, deletes the queue and closes.
class CQueueWait : public CActivity {
public:
    CQueueWait() : CActivity(1)
    {
        RegisterProperty(InProperty());
        RegisterProperty(KindProperty());
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        auto const queuing = SmartPtr<IInstanceQueuingService>(context->Get(typeid(IInstanceQueuingService)));
        // The remaining count is kept in the object because the items arrive in later calls of
        // OnItem.
        m_left = GetValue(InProperty()).as_int();
        queuing->CreateQueue(GetValue(KindProperty()).as_wstring())->GetItemAvailableEvent().Add(
            std::make_pair(this, &CQueueWait::OnItem));
        // Kept last, after the queue is created and the handler attached, so a test that gets the
        // context can send items at once.
        ProbeOf(*context)->Keep(context);
        return Executing;
    }
    void OnItem(SmartPtr<CActivityExecutionContext> context, CQueueEventArgs& args)
    {
        auto const queuing = SmartPtr<IInstanceQueuingService>(context->Get(typeid(IInstanceQueuingService)));
        SmartPtr<IWorkflowQueue> const queue = queuing->GetQueue(args.GetQueueName());
        // Takes one item for each event. A toy named q that receives "a" logs "q<a".
        ProbeOf(*context)->Log(context->GetActivity()->GetName() + L"<" + Text(queue->Dequeue()));
        // With In = 3 the first two items leave 2 and 1 and return here; the third leaves 0 and
        // goes on to close.
        if (--m_left > 0)
            return;
        // The handler is removed while the queue still exists, and closing comes last, when the
        // activity no longer depends on the queue.
        queue->GetItemAvailableEvent().Remove(std::make_pair(this, &CQueueWait::OnItem));
        queuing->DeleteQueue(args.GetQueueName());
        context->CloseActivity();
    }

private:
    int m_left = 0;
};

// A root that prepares: Out = "prepared:" + In, or throws for In = "fail".
class CRoot : public CSequenceActivity {
public:
    CRoot() : CSequenceActivity(7)
    {
        RegisterProperty(InProperty());
        RegisterProperty(OutProperty());
        RegisterProperty(KindProperty());
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        // Thrown before the base class starts the children, so none of them executes.
        if (Text(GetValue(InProperty())) == L"fail")
            throw std::runtime_error("preparation failed");
        // Out must be set before the sequence runs, so that the children can already read it. In
        // "x" gives "prepared:x", an unset In gives "prepared:-".
        SetValue(OutProperty(), L"prepared:" + Text(GetValue(InProperty())));
        return CSequenceActivity::Execute(context);
    }
    EStatus Cancel(SmartPtr<CActivityExecutionContext> context) override
    {
        // Replaces the sequence's own Cancel without calling it, so this does nothing for the
        // children.
        ProbeOf(*context)->Log(L"cancel " + GetName());
        return Closed;
    }
    void Uninitialize(SmartPtr<qe::IServiceProvider> provider) override
    {
        SmartPtr<CProbe> const probe = ProbeOf(*provider);
        if (probe && probe->recordUninitialize)
            probe->Log(L"uninit " + GetName());
    }
};

// Holds when the activity it is given has Out = "yes"; logs what it got.
class CIsYes : public IActivityCondition {
public:
    bool Evaluate(SmartPtr<CActivity> activity, SmartPtr<qe::IServiceProvider> provider) override
    {
        // Logged before the result is known, so the log shows which conditions were evaluated and
        // in which order, also where they did not hold.
        ProbeOf(*provider)->Log(L"?" + activity->GetName());
        SmartPtr<CDependencyProperty> const out = activity->GetPropertyByName(L"Out");
        // An activity without an Out property counts as not holding instead of failing on the null
        // property.
        return out && Text(activity->GetValue(out)) == L"yes";
    }
};
class CNever : public IActivityCondition {
public:
    bool Evaluate(SmartPtr<CActivity> activity, SmartPtr<qe::IServiceProvider> provider) override
    {
        // Leaves the same entry as CIsYes, so a test can tell a condition that failed from one
        // that was never asked.
        ProbeOf(*provider)->Log(L"?" + activity->GetName());
        return false;
    }
};
class CThrowCondition : public IActivityCondition {
public:
    bool Evaluate(SmartPtr<CActivity>, SmartPtr<qe::IServiceProvider>) override
    {
        throw std::runtime_error("condition failed");
    }
};
// Holds when "Probe"'s Out, read through a binding, is "yes".
class CBoundYes : public IActivityCondition {
public:
    bool Evaluate(SmartPtr<CActivity> activity, SmartPtr<qe::IServiceProvider>) override
    {
        // Nothing is logged here, unlike in CIsYes.
        return Text(CActivityBind(L"Probe", L"Out").GetRuntimeValue(activity)) == L"yes";
    }
};

// Schema building in a line or two.
inline SmartPtr<CSchemaNode> Node(std::wstring const& type, std::wstring const& name = L"",
                                  std::vector<SmartPtr<CSchemaNode>> children = {})
{
    SmartPtr<CSchemaNode> node(new CSchemaNode(type));
    // An empty name means no Name attribute at all, not one with an empty value.
    if (!name.empty())
        node->AddAttribute(L"Name", _value_t(name));
    for (auto& child : children)
        node->AddChildNode(child);
    return node;
}
inline SmartPtr<CSchemaNode> Branch(std::wstring const& condition, std::vector<SmartPtr<CSchemaNode>> children)
{
    // Built as the derived type because the condition name is set through it, then returned as a
    // plain node so that it fits into a child list.
    SmartPtr<CIfElseBranchNode> node(new CIfElseBranchNode(CIfElseBranchActivity::m_name));
    // An empty condition is left unset, which makes a branch without a condition.
    if (!condition.empty())
        node->SetConditionName(condition);
    for (auto& child : children)
        node->AddChildNode(child);
    return SmartPtr<CSchemaNode>(node);
}
inline SmartPtr<CSchemaNode> IfElse(std::vector<SmartPtr<CSchemaNode>> branches, std::wstring const& name = L"")
{
    return Node(CIfElseActivity::m_name, name, std::move(branches));
}
inline SmartPtr<CSchemaNode> With(SmartPtr<CSchemaNode> node, std::wstring const& attribute, _value_t value)
{
    // Changes the node it was given and returns the same one, so calls can be nested around Node;
    // a node used in two places gets the attribute in both.
    node->AddAttribute(attribute, value);
    return node;
}
inline SmartPtr<CSchemaNode> Linked(SmartPtr<CSchemaNode> node, std::wstring const& source,
                                    std::wstring const& sourceProperty, std::wstring const& target)
{
    node->AddLink(CSchemaNode::CLink(source, sourceProperty, target));
    return node;
}

// A runtime with the toys registered, a probe and a recording trace, and
// handlers on both runtime events.
class RuntimeFixture : public ::testing::Test {
protected:
    // Each test gets a fresh fixture object, so log, endings and gate start out empty and closed.
    void SetUp() override { runtime = MakeRuntime(probe, trace); }

    void TearDown() override
    {
        // The gate is opened first, or a worker still blocked there would hold up the stop until
        // its drain time is over.
        probe->Open();
        if (runtime && running)
            runtime->StopRuntime();
    }

    // Static and given its probe and trace, so a test can build a further runtime beside the
    // fixture's. With start = false it can still add services before starting it.
    static SmartPtr<CVelixRuntime> MakeRuntime(SmartPtr<CProbe> const& probe, SmartPtr<CRecordingTrace> const& trace,
                                               bool start = true)
    {
        SmartPtr<CVelixRuntime> runtime(new CVelixRuntime(L"test"));
        runtime->AddService(typeid(CProbe), SmartPtr<qe::IService>(probe));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(trace));
        runtime->GetInstanceCompletedEvent().Add(std::make_pair(probe.get(), &CProbe::OnCompleted));
        runtime->GetInstanceTerminatedEvent().Add(std::make_pair(probe.get(), &CProbe::OnTerminated));
        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(L"Record", SmartPtr<IActivityFactory>(new CActivityFactory<CRecord>));
        activities->Add(L"Throw", SmartPtr<IActivityFactory>(new CActivityFactory<CThrow>));
        activities->Add(L"Wait", SmartPtr<IActivityFactory>(new CActivityFactory<CWait>));
        activities->Add(L"Block", SmartPtr<IActivityFactory>(new CActivityFactory<CBlock>));
        activities->Add(L"Hook", SmartPtr<IActivityFactory>(new CActivityFactory<CHook>));
        activities->Add(L"QueueWait", SmartPtr<IActivityFactory>(new CActivityFactory<CQueueWait>));
        activities->Add(L"Root", SmartPtr<IActivityFactory>(new CActivityFactory<CRoot>));
        // The name stands for the fixture's own sequence, which has In and Out, not for the plain
        // CSequenceActivity.
        activities->Add(L"Sequence", SmartPtr<IActivityFactory>(new CActivityFactory<CRootSequence>));
        activities->Add(CTerminateActivity::m_name, SmartPtr<IActivityFactory>(new CActivityFactory<CTerminateActivity>));
        auto const conditions = runtime->GetConditionFactoryLocatorService();
        conditions->Add(L"IsYes", SmartPtr<IConditionFactory>(new CConditionFactory<CIsYes>));
        conditions->Add(L"Never", SmartPtr<IConditionFactory>(new CConditionFactory<CNever>));
        conditions->Add(L"ThrowCondition", SmartPtr<IConditionFactory>(new CConditionFactory<CThrowCondition>));
        conditions->Add(L"BoundYes", SmartPtr<IConditionFactory>(new CConditionFactory<CBoundYes>));
        if (start)
            runtime->StartRuntime();
        return runtime;
    }

    // May be called while the runtime is running, as the tests do.
    void AddSchema(std::wstring const& name, SmartPtr<CSchemaNode> root)
    {
        SmartPtr<CSchema> schema(new CSchema);
        schema->SetName(name);
        schema->SetRootNode(std::move(root));
        runtime->GetInstanceSchemaLocatorService()->Add(name, schema);
    }

    // Returns without waiting for the instance to get anywhere; the caller waits on the probe for
    // the point it needs.
    SmartPtr<CVelixInstance> Run(std::wstring const& schema, TPropertyMap const& properties = {},
                                 EExecutionPriority priority = EExecutionPriority::Normal)
    {
        SmartPtr<CVelixInstance> instance =
            runtime->CreateInstance(priority, schema, properties, CVelixRuntime::CreateNewInstanceID());
        instance->Start();
        return instance;
    }

    // Runs one instance to its end and returns how it ended.
    Ending RunToEnd(std::wstring const& schema, TPropertyMap const& properties = {})
    {
        // With two endings recorded before, this waits for three and returns the one at index 2.
        // That is the right one only if no other instance ends in the meantime. If the wait times
        // out, at() throws std::out_of_range.
        std::size_t const before = probe->Endings().size();
        Run(schema, properties);
        return probe->WaitEndings(before + 1).at(before);
    }

    // A plain root sequence with a recordable Out.
    class CRootSequence : public CSequenceActivity {
    public:
        CRootSequence() : CSequenceActivity(2)
        {
            RegisterProperty(InProperty());
            RegisterProperty(OutProperty());
        }
    };

    SmartPtr<CProbe> probe{new CProbe};
    SmartPtr<CRecordingTrace> trace{new CRecordingTrace};
    // Declared after the probe and the trace, so the fixture lets go of it before them; the event
    // handlers are attached with a raw pointer to the probe.
    SmartPtr<CVelixRuntime> runtime;
    // Tells TearDown that the runtime still has to be stopped.
    bool running = true;
};

} // namespace drumlet_test
