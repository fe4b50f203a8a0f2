/*
 * Checks what stopping the runtime does to instances that are running, never started, held back
 * for load or stuck in an activity. Schemas are built from the toys, the probe's waits tell a test
 * that a worker has reached a known point, and the probe's log and endings then show what was
 * cancelled, in which order, and what was reported. StopRuntime is called on the test thread
 * except in the one test that calls it from a worker through the hook. A test that has stopped the
 * runtime clears running, so that TearDown does not stop it again.
 */
#include "toys.h"

namespace drumlet_test {
namespace {

using Log = std::vector<std::wstring>;

class Stop : public RuntimeFixture {};

TEST_F(Stop, TerminatesStartedInstancesAndDiscardsUnstartedOnes)
{
    AddSchema(L"wait", Node(L"Sequence", L"", {Node(L"Wait", L"w"), Node(L"Record", L"never")}));
    SmartPtr<CVelixInstance> const waiting = Run(L"wait");
    // The context arrives once Wait has executed, so the stop below finds an open activity.
    // Without this the stop could come before a worker ran anything, and the log would lack w.
    probe->WaitContext(0);
    SmartPtr<CVelixInstance> const unstarted =
        runtime->CreateInstance(EExecutionPriority::Normal, L"wait", {}, CVelixRuntime::CreateNewInstanceID());
    runtime->StopRuntime();
    running = false;
    auto const endings = probe->Endings();
    // One ending for two instances: the discarded one raises neither runtime event.
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_TRUE(endings[0].terminated);
    EXPECT_EQ(endings[0].description, L"Runtime stopped");
    EXPECT_EQ(waiting->GetState(), CVelixInstance::Terminated);
    EXPECT_EQ(unstarted->GetState(), CVelixInstance::Discarded);
    EXPECT_THROW(unstarted->Start(), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(probe->LogCopy(), (Log{L"w", L"cancel w"}));
    EXPECT_NO_THROW(runtime->StopRuntime());
    probe->DropContexts();
}

// Ending: the executing activities are cancelled innermost first, the
// instance's handlers run before the runtime's, and the activities are
// uninitialised in reverse after both.
class COrder : public virtual SmartPtrObj {
public:
    explicit COrder(SmartPtr<CProbe> probe) : m_probe(std::move(probe)) {}
    void OnTerminated(SmartPtr<CVelixRuntime>, SmartPtr<CVelixInstance>, CInstanceTerminatedEventArgs&)
    {
        // The count tells the order of the two events: 0 means the runtime's handler has not
        // recorded the ending yet; had it run first, this would log 1.
        m_probe->Log(L"instance event, runtime events so far " + std::to_wstring(m_probe->Endings().size()));
    }

private:
    SmartPtr<CProbe> m_probe;
};

TEST_F(Stop, EndingCancelsInnermostFirstThenRaisesThenUninitialises)
{
    probe->recordUninitialize = true;
    // The sequence is still at w1 when the stop comes, so w2 never executes: it gets no cancel
    // entry, yet it is uninitialised like the others.
    AddSchema(L"S", Node(L"Root", L"r", {Node(L"Wait", L"w1"), Node(L"Wait", L"w2")}));
    SmartPtr<COrder> const order(new COrder(probe));
    SmartPtr<CVelixInstance> const instance =
        runtime->CreateInstance(EExecutionPriority::Normal, L"S", {}, CVelixRuntime::CreateNewInstanceID());
    // Run would start the instance at once, so creation and start are separate here to get the
    // handler attached first.
    instance->GetTerminatedEvent().Add(std::make_pair(order.get(), &COrder::OnTerminated));
    instance->Start();
    probe->WaitContext(0);
    runtime->StopRuntime();
    running = false;
    EXPECT_EQ(probe->LogCopy(), (Log{L"w1", L"cancel w1", L"cancel r", L"instance event, runtime events so far 0",
                                     L"uninit w2", L"uninit w1", L"uninit r"}));
    EXPECT_EQ(probe->Endings().size(), 1u);
    probe->DropContexts();
}

TEST_F(Stop, InstancesWaitingForAdmissionAreTerminatedToo)
{
    SmartPtr<RuntimeHighloadService> const highload(new RuntimeHighloadService);
    runtime->AddService(typeid(IRuntimeHighloadService), SmartPtr<qe::IService>(highload));
    highload->CheckLoad(1);
    AddSchema(L"wait", Node(L"Wait", L"w"));
    Run(L"wait");
    probe->WaitContext(0);
    SmartPtr<CVelixInstance> const held = Run(L"wait");
    EXPECT_EQ(held->GetState(), CVelixInstance::Waiting);
    runtime->StopRuntime();
    running = false;
    auto const endings = probe->Endings();
    // Both instances report an ending, though the log shows just the first one's activity.
    ASSERT_EQ(endings.size(), 2u);
    for (auto const& ending : endings)
        EXPECT_EQ(ending.description, L"Runtime stopped");
    // The held one never ran.
    EXPECT_EQ(probe->LogCopy(), (Log{L"w", L"cancel w"}));
    probe->DropContexts();
}

TEST_F(Stop, IsRefusedOnAPoolThread)
{
    // The exception StopRuntime throws here leaves the toy's Execute and ends the instance, which
    // is how the test gets to see it.
    probe->hook = [&](CActivity&, SmartPtr<CActivityExecutionContext> const&) { runtime->StopRuntime(); };
    AddSchema(L"S", Node(L"Hook", L"h"));
    Ending const ending = RunToEnd(L"S");
    ASSERT_TRUE(ending.terminated);
    EXPECT_TRUE(ending.exception->IsInvalidOperationException());
    // The refused call must leave the runtime working, so a second schema has to run to
    // completion. running stays true and TearDown does the real stop.
    AddSchema(L"T", Node(L"Record", L"after"));
    EXPECT_FALSE(RunToEnd(L"T").terminated);
}

TEST_F(Stop, ReturnsAfterTheDrainTimeWhenAnActivityIsStuck)
{
    auto const scheduler =
        SmartPtr<CDefaultInstanceSchedulerService>(runtime->Get(typeid(ISchedulerService)));
    runtime->SetStopDrainTimeout(std::chrono::milliseconds(20));
    AddSchema(L"stuck", Node(L"Sequence", L"", {Node(L"Block", L"b"), Node(L"Record", L"never")}));
    Run(L"stuck");
    // The worker must already be at the gate, or the stop could find nothing to wait for and leave
    // no trace line.
    probe->WaitAtGate(1);
    runtime->StopRuntime();
    running = false;
    auto const drained = trace->Find(L"[Velix::CVelixRuntime::StopRuntime] ");
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].first, 2);
    EXPECT_TRUE(probe->Endings().empty());
    // Released, the worker ends the instance as it was told and leaves.
    probe->Open();
    // Once the workers have left, the ending is recorded, so a plain copy of the endings is enough
    // below.
    scheduler->JoinWorkers();
    auto const endings = probe->Endings();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].description, L"Runtime stopped");
    EXPECT_EQ(probe->LogCopy(), (Log{L"b"}));
}

} // namespace
} // namespace drumlet_test
