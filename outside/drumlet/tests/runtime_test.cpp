/*
 * Tests the runtime as its host sees it: queues, completion events, scheduling order, the load
 * limit, refused creations and the life of services. The fixture supplies a started runtime and a
 * probe; tests that need another scheduler, extra services or a second runtime build their own and
 * stop it themselves. Timing is settled without sleeps: a Block activity or a blocking handler
 * holds a worker at the probe's gate until the test opens it.
 */
#include <atomic>
#include <set>
#include <thread>

#include "toys.h"

namespace drumlet_test {
namespace {

using Log = std::vector<std::wstring>;

class Runtime : public RuntimeFixture {};

// Gives the name of the argument a call was refused for, or a fixed text when it went through.
// Exceptions of other kinds are passed on to the caller.
std::wstring ArgumentOf(std::function<void()> const& f)
{
    try {
        f();
    } catch (qe::Guard::CArgumentException const& e) {
        return e.get_value("ArgumentName").as_wstring();
    }
    return L"(nothing raised)";
}

TEST_F(Runtime, QueuesAreReusedDeletedAndEmptyWithoutRaising)
{
    // The checks run inside an activity because the instance's queuing service is taken from an
    // activity's context.
    probe->hook = [&](CActivity&, SmartPtr<CActivityExecutionContext> const& context) {
        auto const queuing = SmartPtr<IInstanceQueuingService>(context->Get(typeid(IInstanceQueuingService)));
        SmartPtr<IWorkflowQueue> const q = queuing->CreateQueue(L"q");
        // Creating a queue that exists hands back the same object, so its items and handlers are
        // kept.
        EXPECT_EQ(queuing->CreateQueue(L"q").get(), q.get());
        EXPECT_EQ(queuing->GetQueue(L"q").get(), q.get());
        EXPECT_TRUE(queuing->QueueExists(L"q"));
        EXPECT_FALSE(queuing->QueueExists(L"Q"));
        EXPECT_EQ(ArgumentOf([&] { queuing->GetQueue(L"none"); }), L"queueName");
        EXPECT_FALSE(queuing->DeleteQueue(L"none"));
        // An empty queue gives an empty value and does not raise.
        EXPECT_FALSE(q->Dequeue().has_value());

        auto const runtimeQueuing = SmartPtr<IRuntimeQueuingService>(
            context->GetCoreRuntimeInfo()->GetService(typeid(IRuntimeQueuingService)));
        _GUID const id = context->GetCoreRuntimeInfo()->GetInstanceId();
        runtimeQueuing->EnqueueItem(id, L"q", _value_t(1));
        runtimeQueuing->EnqueueItem(id, L"q", _value_t(2));
        // Two refusals told apart by argument: here the instance is live but has no such queue,
        // while below the id itself is unknown.
        EXPECT_EQ(ArgumentOf([&] { runtimeQueuing->EnqueueItem(id, L"none", _value_t(0)); }), L"queueName");
        EXPECT_EQ(ArgumentOf([&] { runtimeQueuing->EnqueueItem(CVelixRuntime::CreateNewInstanceID(), L"q", 0); }),
                  L"instanceId");
        // Deleted, the queue keeps its items for whoever holds it.
        EXPECT_TRUE(queuing->DeleteQueue(L"q"));
        EXPECT_FALSE(queuing->QueueExists(L"q"));
        // Deleting takes away the name only. Both items are still there for the holder of q and
        // come out in the order posted.
        EXPECT_EQ(q->GetCount(), 2u);
        EXPECT_EQ(q->Dequeue().as_int(), 1);
        EXPECT_EQ(q->Dequeue().as_int(), 2);
        EXPECT_FALSE(q->Dequeue().has_value());
        // Shows that the hook got to its end, which the check on the log relies on.
        ProbeOf(*context)->Log(L"checked");
    };
    AddSchema(L"S", Node(L"Sequence", L"", {Node(L"Hook", L"h")}));
    EXPECT_FALSE(RunToEnd(L"S").terminated);
    EXPECT_EQ(probe->LogCopy(), (Log{L"checked"}));
}

class CContextLogger : public virtual SmartPtrObj {
public:
    void OnItem(SmartPtr<CActivityExecutionContext> context, CQueueEventArgs& args)
    {
        // The activity's name shows whose context came with the item.
        ProbeOf(*context)->Log(args.GetQueueName() + L" to " + context->GetActivity()->GetName());
    }
};

// One handler is added once, by "maker", yet the context it gets changes. The first item arrives
// with the context of "maker"; after "fetcher" has merely called GetQueue, the second arrives with
// that of "fetcher".
TEST_F(Runtime, HandlersGetTheContextOfWhoLastCreatedOrFetchedTheQueue)
{
    SmartPtr<CContextLogger> const logger(new CContextLogger);
    probe->hook = [&](CActivity& self, SmartPtr<CActivityExecutionContext> const& context) {
        auto const queuing = SmartPtr<IInstanceQueuingService>(context->Get(typeid(IInstanceQueuingService)));
        auto const posting = SmartPtr<IRuntimeQueuingService>(
            context->GetCoreRuntimeInfo()->GetService(typeid(IRuntimeQueuingService)));
        _GUID const id = context->GetCoreRuntimeInfo()->GetInstanceId();
        // Both nodes share this hook, so the name decides which part each plays.
        if (self.GetName() == L"maker") {
            queuing->CreateQueue(L"q")->GetItemAvailableEvent().Add(std::make_pair(logger.get(), &CContextLogger::OnItem));
            posting->EnqueueItem(id, L"q", _value_t(1));
        } else {
            queuing->GetQueue(L"q");
            posting->EnqueueItem(id, L"q", _value_t(2));
        }
    };
    // The Wait at the end keeps the instance open until the test closes it. Its "w" comes last in
    // the log because each delivery goes ahead of the next activity.
    AddSchema(L"S", Node(L"Sequence", L"", {Node(L"Hook", L"maker"), Node(L"Hook", L"fetcher"), Node(L"Wait", L"w")}));
    Run(L"S");
    probe->WaitContext(0)->CloseActivity();
    EXPECT_FALSE(probe->WaitEndings(1).at(0).terminated);
    EXPECT_EQ(probe->LogCopy(), (Log{L"q to maker", L"q to fetcher", L"w"}));
    probe->DropContexts();
}

TEST_F(Runtime, ItemsFromManyThreadsArriveInEachThreadsOrder)
{
    constexpr int kThreads = 8;
    constexpr int kItems = 100;
    // The activity closes after 800 items, so the ending shows that all of them were delivered.
    AddSchema(L"S", Node(L"Sequence", L"", {With(With(Node(L"QueueWait", L"q"), L"Kind", _value_t(L"items")), L"In",
                                                 _value_t(kThreads * kItems))}));
    SmartPtr<CVelixInstance> const instance = Run(L"S");
    // The queue exists only once the activity has run. Posting earlier would raise, and an
    // exception leaving a std::thread ends the program.
    SmartPtr<CActivityExecutionContext> const context = probe->WaitContext(0);
    auto const queuing = SmartPtr<IRuntimeQueuingService>(runtime->Get(typeid(IRuntimeQueuingService)));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Thread and position share one number: item 42 of thread 3 is 3042, which gives 3
            // when divided by 1000 and leaves 42. This holds only while kItems is at most 1000.
            for (int i = 0; i < kItems; ++i)
                queuing->EnqueueItem(instance->GetInstanceID(), L"items", _value_t(t * 1000 + i));
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(probe->WaitEndings(1).at(0).terminated);
    // Starts at -1 so that position 0 passes the strict comparison below.
    std::vector<int> last(kThreads, -1);
    std::size_t count = 0;
    for (auto const& entry : probe->LogCopy()) {
        // True for entries that do not begin with "q<"; the rest of the entry is the number.
        if (entry.rfind(L"q<", 0) != 0)
            continue;
        ++count;
        int const value = std::stoi(entry.substr(2));
        // Items of different threads may mix freely, but within one thread positions must rise.
        // Being strict, the test also catches an item delivered twice.
        EXPECT_GT(value % 1000, last[value / 1000]);
        last[value / 1000] = value % 1000;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kItems));
}

// Instance handlers that take themselves off, start another instance, or throw.
class CHandlers : public virtual SmartPtrObj {
public:
    void RemoveSelf(SmartPtr<CVelixRuntime>, SmartPtr<CVelixInstance> instance, CInstanceCompletedEventArgs&)
    {
        ++removed;
        // Removal happens while the event is being raised, and must match the same object and
        // method that were added.
        EXPECT_TRUE(instance->GetCompletedEvent().Remove(std::make_pair(this, &CHandlers::RemoveSelf)));
    }
    void StartAnother(SmartPtr<CVelixRuntime> runtime, SmartPtr<CVelixInstance>, CInstanceCompletedEventArgs&)
    {
        // Counts each call but starts an instance on the first only, so a handler called again
        // would not set off a chain of them.
        if (started++ == 0)
            runtime->CreateInstance(EExecutionPriority::Normal, L"S", {}, CVelixRuntime::CreateNewInstanceID())->Start();
    }
    void Throw(SmartPtr<CVelixRuntime>, SmartPtr<CVelixInstance>, CInstanceCompletedEventArgs&)
    {
        throw std::runtime_error("handler failed");
    }
    // Atomic because the handlers run on worker threads while the test reads the counts from its
    // own.
    std::atomic<int> removed{0};
    std::atomic<int> started{0};
};

TEST_F(Runtime, HandlersMayRemoveThemselvesStartInstancesAndThrow)
{
    AddSchema(L"S", Node(L"Sequence", L"", {Node(L"Record", L"a")}));
    SmartPtr<CHandlers> handlers(new CHandlers);
    SmartPtr<CVelixInstance> const instance =
        runtime->CreateInstance(EExecutionPriority::Normal, L"S", {}, CVelixRuntime::CreateNewInstanceID());
    // The throwing handler is added first, so the two after it show that its exception does not
    // cut the raising short.
    instance->GetCompletedEvent().Add(std::make_pair(handlers.get(), &CHandlers::Throw));
    instance->GetCompletedEvent().Add(std::make_pair(handlers.get(), &CHandlers::RemoveSelf));
    instance->GetCompletedEvent().Add(std::make_pair(handlers.get(), &CHandlers::StartAnother));
    instance->Start();
    // The started one ends too: two endings, each raised once, despite the throw.
    auto const endings = probe->WaitEndings(2);
    EXPECT_EQ(endings.size(), 2u);
    EXPECT_EQ(handlers->removed.load(), 1);
    EXPECT_EQ(handlers->started.load(), 1);
    // Only RemoveSelf went away; the other two handlers are still attached.
    EXPECT_TRUE(instance->GetCompletedEvent().IsEmpty() == false);
    EXPECT_EQ(trace->Find(L"handler failed").size(), 1u);
    EXPECT_EQ(trace->Find(L"handler failed").at(0).first, 2);
    // The exception was traced and had no effect on the state of the instance.
    EXPECT_EQ(instance->GetState(), CVelixInstance::Completed);
}

class CBlockingHandler : public virtual SmartPtrObj {
public:
    explicit CBlockingHandler(SmartPtr<CProbe> probe) : m_probe(std::move(probe)) {}
    // Keeps the thread that raises the event until the test opens the probe's gate.
    void Block(SmartPtr<CVelixRuntime>, SmartPtr<CVelixInstance>, CInstanceCompletedEventArgs&) { m_probe->WaitOpen(); }

private:
    SmartPtr<CProbe> m_probe;
};

TEST_F(Runtime, ABlockedCompletionHandlerDoesNotStallOtherInstances)
{
    SmartPtr<CProbe> const other(new CProbe);
    SmartPtr<CRecordingTrace> const otherTrace(new CRecordingTrace);
    // Passing false leaves the runtime unstarted, so that a scheduler can be added before
    // StartRuntime.
    SmartPtr<CVelixRuntime> const two = MakeRuntime(other, otherTrace, false);
    // Two workers at most: the handler holds one, and the five later instances must get by on the
    // other.
    two->AddService(typeid(ISchedulerService), SmartPtr<qe::IService>(new CDefaultInstanceSchedulerService(2, 1)));
    two->StartRuntime();
    SmartPtr<CSchema> schema(new CSchema);
    schema->SetRootNode(Node(L"Sequence", L"", {Node(L"Record", L"a")}));
    two->GetInstanceSchemaLocatorService()->Add(L"S", schema);

    SmartPtr<CBlockingHandler> const blocking(new CBlockingHandler(other));
    SmartPtr<CVelixInstance> const first =
        two->CreateInstance(EExecutionPriority::Normal, L"S", {}, CVelixRuntime::CreateNewInstanceID());
    first->GetCompletedEvent().Add(std::make_pair(blocking.get(), &CBlockingHandler::Block));
    first->Start();
    // Waits until the handler really stands at the gate; otherwise the others might finish before
    // anything was blocked.
    other->WaitAtGate(1);
    for (int i = 0; i < 5; ++i)
        two->CreateInstance(EExecutionPriority::Normal, L"S", {}, CVelixRuntime::CreateNewInstanceID())->Start();
    // The runtime's own event of the first comes after its instance event.
    EXPECT_EQ(other->WaitEndings(5).size(), 5u);
    other->Open();
    // The sixth ending is that of the first instance, reported once its handler returns.
    EXPECT_EQ(other->WaitEndings(6).size(), 6u);
    two->StopRuntime();
}

TEST_F(Runtime, ImmediateWorkGoesFirstOnASingleWorker)
{
    SmartPtr<CProbe> const other(new CProbe);
    SmartPtr<CVelixRuntime> const one = MakeRuntime(other, trace, false);
    // With a single worker the order of the log is the order in which the scheduler picked the
    // work.
    one->AddService(typeid(ISchedulerService), SmartPtr<qe::IService>(new CDefaultInstanceSchedulerService(1, 1)));
    one->StartRuntime();
    SmartPtr<CSchema> block(new CSchema), record(new CSchema);
    block->SetRootNode(Node(L"Block", L"block"));
    one->GetInstanceSchemaLocatorService()->Add(L"block", block);
    auto add = [&](std::wstring const& name) {
        SmartPtr<CSchema> schema(new CSchema);
        schema->SetRootNode(Node(L"Record", name));
        one->GetInstanceSchemaLocatorService()->Add(name, schema);
    };
    for (auto const* name : {L"n1", L"n2", L"i1", L"i2"})
        add(name);
    auto start = [&](std::wstring const& name, EExecutionPriority priority) {
        one->CreateInstance(priority, name, {}, CVelixRuntime::CreateNewInstanceID())->Start();
    };
    start(L"block", EExecutionPriority::Normal);
    // The worker has to be held before anything else is started, or n1 could run before i1 is even
    // queued.
    other->WaitAtGate(1);
    start(L"n1", EExecutionPriority::Normal);
    start(L"i1", EExecutionPriority::Immediate);
    start(L"n2", EExecutionPriority::Normal);
    start(L"i2", EExecutionPriority::Immediate);
    other->Open();
    other->WaitEndings(5);
    // Queued as n1, i1, n2, i2 and run as i1, i2, n1, n2: immediate work overtakes normal work,
    // and within each priority the order of starting is kept.
    EXPECT_EQ(other->LogCopy(), (Log{L"block", L"i1:-", L"i2:-", L"n1:-", L"n2:-"}));
    one->StopRuntime();
}

TEST_F(Runtime, NormalStartsWaitAtTheLoadLimitAndImmediateOnesDoNot)
{
    SmartPtr<CProbe> const other(new CProbe);
    SmartPtr<CVelixRuntime> const limited = MakeRuntime(other, trace, false);
    SmartPtr<RuntimeHighloadService> const highload(new RuntimeHighloadService);
    EXPECT_EQ(highload->CheckLoad(1), 0);
    // One object goes in under two keys, once as a runtime service with a category and once under
    // its own interface.
    limited->AddService(typeid(IRuntimeService), CVelixRuntime::RuntimeHighloadServiceCategory,
                        SmartPtr<qe::IService>(highload));
    limited->AddService(typeid(IRuntimeHighloadService), SmartPtr<qe::IService>(highload));
    limited->StartRuntime();
    EXPECT_EQ(highload->GetState(), IRuntimeService::Started);
    auto add = [&](std::wstring const& name, std::wstring const& type) {
        SmartPtr<CSchema> schema(new CSchema);
        schema->SetRootNode(Node(type, name));
        limited->GetInstanceSchemaLocatorService()->Add(name, schema);
    };
    add(L"block", L"Block");
    add(L"normal", L"Record");
    add(L"urgent", L"Record");
    auto make = [&](std::wstring const& name, EExecutionPriority priority) {
        return limited->CreateInstance(priority, name, {}, CVelixRuntime::CreateNewInstanceID());
    };
    make(L"block", EExecutionPriority::Normal)->Start();
    // From here on the first instance is running and counts towards the load.
    other->WaitAtGate(1);
    SmartPtr<CVelixInstance> const normal = make(L"normal", EExecutionPriority::Normal);
    normal->Start();
    // Start returns without raising; the instance is merely held back and reports Waiting.
    EXPECT_EQ(normal->GetState(), CVelixInstance::Waiting);
    make(L"urgent", EExecutionPriority::Immediate)->Start();
    // The first ending is that of "urgent", though it was started last, while "block" still stands
    // at the gate.
    EXPECT_EQ(other->WaitEndings(1).at(0).outputs.at(L"Out").as_wstring(), L"urgent");
    EXPECT_EQ(highload->CheckLoad(1), 2);
    EXPECT_EQ(normal->GetState(), CVelixInstance::Waiting);
    // Ending the block makes room, and the waiting instance goes ahead without a second call to
    // Start.
    other->Open();
    other->WaitEndings(3);
    EXPECT_EQ(other->LogCopy(), (Log{L"block", L"urgent:-", L"normal:-"}));
    // With all three instances ended the load is back at nothing.
    EXPECT_EQ(highload->CheckLoad(0), 0);
    limited->StopRuntime();
}

TEST_F(Runtime, CreationRefusesAndLeavesNothingBehind)
{
    class CFailingInit : public CRecord {
    public:
        void Initialize(SmartPtr<qe::IServiceProvider> provider) override
        {
            // Logged before the throw, so the log shows "init bad" as well as the calls that
            // succeeded.
            ProbeOf(*provider)->Log(L"init " + GetName());
            if (GetName() == L"bad")
                throw std::runtime_error("init failed");
        }
        void Uninitialize(SmartPtr<qe::IServiceProvider> provider) override
        {
            ProbeOf(*provider)->Log(L"uninit " + GetName());
        }
    };
    runtime->GetActivityFactoryLocatorService()->Add(L"Init", SmartPtr<IActivityFactory>(new CActivityFactory<CFailingInit>));
    // Initialization runs a, b, bad. When "bad" throws, those already initialized are undone in
    // reverse, b then a; "bad" itself gets no Uninitialize, as its Initialize never finished.
    AddSchema(L"init", Node(L"Sequence", L"", {Node(L"Init", L"a"), Node(L"Init", L"b"), Node(L"Init", L"bad")}));
    AddSchema(L"factory", Node(L"Sequence", L"", {Node(L"Unknown ")}));
    AddSchema(L"condition", Node(L"Sequence", L"", {IfElse({Branch(L"Nothing ", {})})}));
    // An if/else takes branches only, so a plain Record beneath it is refused; the next schema
    // fails the other way round, with a child under a leaf.
    AddSchema(L"shape if", Node(L"Sequence", L"", {IfElse({Node(L"Record")})}));
    AddSchema(L"shape leaf", Node(L"Record", L"", {Node(L"Record")}));
    AddSchema(L"attribute", Node(L"Sequence", L"", {With(Node(L"Record"), L"Nope", _value_t(1))}));
    AddSchema(L"fine", Node(L"Sequence", L"", {Node(L"Record", L"a")}));

    // All the attempts share this one id. If a refused creation left it behind, the next would
    // fail for its id and not for the reason being tested.
    _GUID const id = CVelixRuntime::CreateNewInstanceID();
    auto create = [&](std::wstring const& schema, TPropertyMap properties = {}) {
        return runtime->CreateInstance(EExecutionPriority::Normal, schema, properties, id);
    };
    auto refusal = [&](std::function<void()> const& f) -> std::wstring {
        try {
            f();
        } catch (EGeneric const& e) {
            // Joins description and argument name with a bar, so searching for "|schemaName"
            // matches the argument and not a mention in the text. Either part may be empty.
            return std::wstring(e.get_value("Description").has_value() ? e.get_value("Description").as_wstring()
                                                                       : L"") +
                   L"|" + (e.get_value("ArgumentName").has_value() ? e.get_value("ArgumentName").as_wstring() : L"");
        }
        return L"(nothing raised)";
    };
    // The space inside the quotes is part of the name and must show in the message.
    EXPECT_NE(refusal([&] { create(L"factory"); }).find(L"\"Unknown \""), std::wstring::npos);
    EXPECT_NE(refusal([&] { create(L"condition"); }).find(L"\"Nothing \""), std::wstring::npos);
    EXPECT_NE(refusal([&] { create(L"shape if"); }).find(L"not a branch"), std::wstring::npos);
    EXPECT_NE(refusal([&] { create(L"shape leaf"); }).find(L"cannot hold children"), std::wstring::npos);
    EXPECT_NE(refusal([&] { create(L"attribute"); }).find(L"\"Nope\""), std::wstring::npos);
    // The schema is sound here; it is the property passed by the caller that the root does not
    // have.
    EXPECT_NE(refusal([&] { create(L"fine", {{L"Nope", 1}}); }).find(L"\"Nope\""), std::wstring::npos);
    EXPECT_NE(refusal([&] { create(L"missing"); }).find(L"|schemaName"), std::wstring::npos);
    EXPECT_NE(refusal([&] {
                  // The cast makes a priority that the runtime does not accept, and the refusal
                  // names that argument.
                  runtime->CreateInstance(static_cast<EExecutionPriority>(2), L"fine", {}, id);
              }).find(L"|priority"),
              std::wstring::npos);
    // The exception from Initialize comes out as it was thrown, not wrapped in one of the
    // framework's.
    EXPECT_THROW(create(L"init"), std::runtime_error);
    EXPECT_EQ(probe->LogCopy(), (Log{L"init a", L"init b", L"init bad", L"uninit b", L"uninit a"}));
    // Finds the same faults as creation does, such as an unknown factory, without needing an
    // instance id.
    EXPECT_NO_THROW(runtime->ValidateSchema(L"fine"));
    EXPECT_THROW(runtime->ValidateSchema(L"factory"), qe::Guard::CInvalidOperationException);

    // Nothing of the refused ones holds the id; a live id is refused.
    SmartPtr<CVelixInstance> const instance = create(L"fine");
    // The id is taken from creation onwards; the instance holding it has not been started yet.
    EXPECT_NE(refusal([&] { create(L"fine"); }).find(L"|instanceId"), std::wstring::npos);
    EXPECT_EQ(instance->GetState(), CVelixInstance::Created);
    instance->Start();
    // An instance starts once. A second call raises whether or not the first run has already
    // ended.
    EXPECT_THROW(instance->Start(), qe::Guard::CInvalidOperationException);
    probe->WaitEndings(1);
    EXPECT_EQ(probe->Endings().size(), 1u);
}

class CLoggedService : public IRuntimeService {
public:
    CLoggedService(SmartPtr<CProbe> probe, std::wstring label) : m_probe(std::move(probe)), m_label(std::move(label)) {}
    void Start(SmartPtr<CVelixRuntime> runtime) override
    {
        // The base keeps the state and the runtime pointer that the test reads, so it has to be
        // called from both overrides.
        IRuntimeService::Start(runtime);
        m_probe->Log(L"start " + m_label);
    }
    void Stop() override
    {
        m_probe->Log(L"stop " + m_label);
        IRuntimeService::Stop();
    }

private:
    SmartPtr<CProbe> m_probe;
    std::wstring m_label;
};
// Serves purely as a key: the service registered under it below does not derive from it.
struct IOther : qe::IService {};

TEST_F(Runtime, ServicesStartOnceInOrderAndStopInReverse)
{
    SmartPtr<CProbe> const other(new CProbe);
    SmartPtr<CVelixRuntime> const fresh = MakeRuntime(other, trace, false);
    SmartPtr<CLoggedService> const a(new CLoggedService(other, L"a")), b(new CLoggedService(other, L"b")),
        c(new CLoggedService(other, L"c"));
    EXPECT_TRUE(fresh->AddService(typeid(CLoggedService), SmartPtr<qe::IService>(a)));
    EXPECT_TRUE(fresh->AddService(typeid(IRuntimeService), L"Second", SmartPtr<qe::IService>(b)));
    // The same object under a second key is accepted, yet it must be started and stopped only
    // once.
    EXPECT_TRUE(fresh->AddService(typeid(IRuntimeService), L"Again", SmartPtr<qe::IService>(a)));
    // Category names match without regard to case, so "SECOND" is already taken. The call returns
    // false, leaves b in place and writes one trace line.
    EXPECT_FALSE(fresh->AddService(typeid(IRuntimeService), L"SECOND", SmartPtr<qe::IService>(c)));
    auto const refused = trace->Find(L"[Velix::CVelixRuntime::AddService] ");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].first, 2);
    // Both sides are compared as IService pointers, since a cast to a base class may change the
    // address.
    EXPECT_EQ(fresh->Get(typeid(IRuntimeService), L"second").get(), static_cast<qe::IService*>(b.get()));
    EXPECT_FALSE(fresh->Get(typeid(IOther)));
    EXPECT_FALSE(fresh->IsContains(typeid(IOther)));
    EXPECT_EQ(a->GetState(), IRuntimeService::Created);
    // Creation is refused before the runtime is started and, as checked at the end, again after it
    // is stopped.
    EXPECT_THROW(fresh->CreateInstance(EExecutionPriority::Normal, L"S", {}, CVelixRuntime::CreateNewInstanceID()),
                 qe::Guard::CInvalidOperationException);

    fresh->StartRuntime();
    EXPECT_THROW(fresh->StartRuntime(), qe::Guard::CInvalidOperationException);
    // The test added no scheduler, yet after the start one is found under both keys.
    EXPECT_TRUE(fresh->Get(typeid(ISchedulerService)));
    EXPECT_TRUE(fresh->Get(typeid(IRuntimeService), CVelixRuntime::InstanceSchedulerServiceCategory));
    EXPECT_EQ(a->GetRuntime().get(), fresh.get());
    // A service added while the runtime is running is started at once, hence "start c" after the
    // other two.
    fresh->AddService(typeid(IOther), L"late", SmartPtr<qe::IService>(c));
    EXPECT_EQ(other->LogCopy(), (Log{L"start a", L"start b", L"start c"}));
    // Removing a key does not stop the service.
    EXPECT_TRUE(fresh->RemoveService(typeid(IOther), L"LATE"));
    EXPECT_FALSE(fresh->RemoveService(typeid(IOther), L"late"));
    EXPECT_EQ(c->GetState(), IRuntimeService::Started);

    fresh->StopRuntime();
    // Stopping goes by the order of starting, not by the keys: c is stopped first although no key
    // leads to it any longer.
    EXPECT_EQ(other->LogCopy(), (Log{L"start a", L"start b", L"start c", L"stop c", L"stop b", L"stop a"}));
    EXPECT_EQ(a->GetState(), IRuntimeService::Stopped);
    // A stopped service no longer holds its runtime.
    EXPECT_FALSE(a->GetRuntime());
    EXPECT_THROW(fresh->CreateInstance(EExecutionPriority::Normal, L"S", {}, CVelixRuntime::CreateNewInstanceID()),
                 qe::Guard::CInvalidOperationException);
}

TEST_F(Runtime, TwoRuntimesShareNothing)
{
    SmartPtr<CProbe> const other(new CProbe);
    SmartPtr<CVelixRuntime> const second = MakeRuntime(other, trace);
    AddSchema(L"S", Node(L"Record", L"first"));
    SmartPtr<CSchema> schema(new CSchema);
    schema->SetRootNode(Node(L"Record", L"second"));
    second->GetInstanceSchemaLocatorService()->Add(L"S", schema);
    // One id and one schema name serve both runtimes. Neither clashes, because live ids and
    // schemas are kept for each runtime separately.
    _GUID const id = CVelixRuntime::CreateNewInstanceID();
    runtime->CreateInstance(EExecutionPriority::Normal, L"S", {}, id)->Start();
    second->CreateInstance(EExecutionPriority::Normal, L"S", {}, id)->Start();
    EXPECT_EQ(Text(probe->WaitEndings(1).at(0).outputs.at(L"Out")), L"first");
    EXPECT_EQ(Text(other->WaitEndings(1).at(0).outputs.at(L"Out")), L"second");
    // The first runtime must go on working after the second has stopped, which the extra run below
    // proves.
    second->StopRuntime();
    AddSchema(L"T", Node(L"Record", L"still"));
    EXPECT_EQ(Text(RunToEnd(L"T").outputs.at(L"Out")), L"still");
    // Two runs here and one there: each probe saw only the endings of its own runtime.
    EXPECT_EQ(probe->Endings().size(), 2u);
    EXPECT_EQ(other->Endings().size(), 1u);
}

} // namespace
} // namespace drumlet_test
