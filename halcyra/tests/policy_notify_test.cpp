// The policy notice service on the workflow test host, on the test clock: a
// burst of notices becomes one "ZemPoliciesChanged" run (the test's own
// schema under that name, recording what it was given) once the delay has
// passed without a notice.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock_helpers.h"
#include "drumlet/activity.h"
#include "drumlet/factories.h"
#include "drumlet/schema.h"
#include "meridot/check_privileges_activity.h"
#include "platform/test_clock.h"
#include "platform/waitable_timer.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "rix/rix.h"
#include "rixserver/task_context.h"
#include "support/recording_schema.h"
#include "support/workflow_host.h"
#include "zem_policy_notify_service.h"

namespace {

using halcyra_test::CRecorder;
using halcyra_test::CWorkflowHost;
using halcyra_test::RecordedRun;
using halcyra_test::HostOptions;
using halcyra_test::kHostWait;
using Keys = std::vector<Rix::CObjectKey>;
using halcyra_test::kSecond;

constexpr ULONG kDelaySeconds = 10;

struct PolicyRun {
    Keys servers;
    Keys containers;
};

Keys KeysOf(_value_t const& value)
{
    Keys keys;
    std::list<SmartPtr<SmartPtrObj>> const items = value;
    for (SmartPtr<SmartPtrObj> const& item : items)
        keys.push_back(*SmartPtr<Rix::CObjectKey>(item));
    return keys;
}

// The recorder's runs as "ZemPoliciesChanged" runs.
class CPolicyRuns {
public:
    static CPolicyRuns& Get()
    {
        static CPolicyRuns runs;
        return runs;
    }
    void Reset() { CRecorder::Get().Reset(); }
    std::vector<PolicyRun> Wait(std::size_t count)
    {
        std::vector<PolicyRun> runs;
        for (RecordedRun const& run : CRecorder::Get().WaitRuns(count))
            runs.push_back({KeysOf(run.at(L"HalcyrasList")), KeysOf(run.at(L"AdContainersList"))});
        return runs;
    }
    std::size_t Count() { return CRecorder::Get().Runs(); }
};

HostOptions PolicyRecording(bool withSchema)
{
    if (withSchema)
        return halcyra_test::Recording({L"ZemPoliciesChanged"});
    // A schema of that name whose root lacks the lists the service passes:
    // the start is refused.
    HostOptions options = halcyra_test::Recording({});
    SmartPtr<Velix::CSchemaNode> const root(new Velix::CSchemaNode(L"RootNetworkActivity"));
    root->AddAttribute(L"Name", _value_t(std::wstring(L"RootNetworkActivity")));
    options.schemas.emplace_back(L"ZemPoliciesChanged", root);
    return options;
}

Rix::CObjectKey ServerKey(std::wstring const& sid) { return Rix::MakeObjectKey(L"Server", L"Vantorel", sid); }

class PolicyNotify : public ::testing::Test {
protected:
    explicit PolicyNotify(bool withSchema = true) : m_host(PolicyRecording(withSchema))
    {
        CPolicyRuns::Get().Reset();
        SmartPtr<qe::IServiceLocator> const locator = halcyra_test::ServiceLocatorOf(m_host);
        // Timers count on the clock they were armed on: switch before any is.
        platform::UseTestClock(1700000000 * kSecond);
        m_service = SmartPtr<Halcyra::CZemPolicyNotifyService>(
            new Halcyra::CZemPolicyNotifyService(locator, kDelaySeconds));
        m_host.Runtime().AddService(qe::TypeInfo(typeid(Halcyra::IZemPolicyNotifyService)),
                                    SmartPtr<qe::IService>(m_service));
    }
    ~PolicyNotify() override
    {
        m_service->Dispose();
        platform::UseSystemClocks();
    }

    // Moves the clock once the worker waits on its armed timer.
    static void Advance(std::int64_t seconds)
    {
        ASSERT_TRUE(platform::WaitForTestClockWaiters(1, 30000));
        platform::AdvanceTestClock(seconds * kSecond);
    }

    CWorkflowHost m_host;
    SmartPtr<Halcyra::CZemPolicyNotifyService> m_service;
};

TEST_F(PolicyNotify, ABurstBecomesOneRunOnceTheDelayHasPassedWithoutANotice)
{
    EXPECT_EQ(10000u, m_service->GetDelay());
    m_service->NotifyPolicyChanged(L"ZEM", L"S-1-5-21-7-7-7-1001");
    Advance(6);
    // Each notice pushes the run back by the whole delay; a repeat is held once.
    m_service->NotifyPolicyChanged({{L"OU", L"ou=sales,dc=alpha,dc=test"}, {L"ZEM", L"S-1-5-21-7-7-7-1001"}});
    Advance(6);
    m_service->NotifyPolicyChanged(L"zem", L"S-1-5-21-7-7-7-1002");
    Advance(6);
    m_service->NotifyPolicyChanged(L"Zem", L"S-1-5-21-7-7-7-1003");
    Advance(9);
    EXPECT_EQ(0u, CPolicyRuns::Get().Count());
    Advance(1);
    std::vector<PolicyRun> const runs = CPolicyRuns::Get().Wait(1);
    ASSERT_EQ(1u, runs.size());
    // In the order of the notices' names: "ZEM", "Zem", "zem".
    EXPECT_EQ((Keys{ServerKey(L"S-1-5-21-7-7-7-1001"), ServerKey(L"S-1-5-21-7-7-7-1003"),
                    ServerKey(L"S-1-5-21-7-7-7-1002")}),
              runs[0].servers);
    EXPECT_EQ((Keys{VelixServer::MakeAdObjectKey(L"OU", L"ou=sales,dc=alpha,dc=test")}), runs[0].containers);
    m_host.WaitNoTaskContexts();

    // The next burst is a run of its own, and a list of one kind leaves the other empty.
    m_service->NotifyPolicyChanged(L"DC", L"dc=alpha,dc=test");
    Advance(static_cast<std::int64_t>(kDelaySeconds));
    ASSERT_EQ(2u, CPolicyRuns::Get().Wait(2).size());
    PolicyRun const second = CPolicyRuns::Get().Wait(2)[1];
    EXPECT_TRUE(second.servers.empty());
    EXPECT_EQ((Keys{VelixServer::MakeAdObjectKey(L"DC", L"dc=alpha,dc=test")}), second.containers);
    m_host.WaitNoTaskContexts();
}

TEST_F(PolicyNotify, AnEmptyListLeavesThePendingRunWhereItWas)
{
    m_service->NotifyPolicyChanged(L"ZEM", L"S-1-5-21-7-7-7-1001");
    Advance(6);
    m_service->NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>>());
    Advance(4);
    std::vector<PolicyRun> const runs = CPolicyRuns::Get().Wait(1);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ((Keys{ServerKey(L"S-1-5-21-7-7-7-1001")}), runs[0].servers);
    EXPECT_TRUE(runs[0].containers.empty());
    m_host.WaitNoTaskContexts();
}

TEST_F(PolicyNotify, AStopDropsPendingNoticesAndStartsNothing)
{
    m_service->NotifyPolicyChanged(L"ZEM", L"S-1-5-21-7-7-7-1001");
    ASSERT_TRUE(platform::WaitForTestClockWaiters(1, 30000));
    m_service->Dispose();
    platform::AdvanceTestClock(60 * kSecond);
    // The worker is joined: nothing can run any more.
    EXPECT_EQ(0u, CPolicyRuns::Get().Count());
    EXPECT_EQ(0u, m_host.TaskContexts());
    m_service->NotifyPolicyChanged(L"ZEM", L"S-1-5-21-7-7-7-1002");
    m_service->Dispose();
    EXPECT_EQ(0u, CPolicyRuns::Get().Count());
}

// A run that fails loses its own notices only: the error is traced and the
// worker takes the next ones.
TEST_F(PolicyNotify, AFailedRunIsTracedAndTheNextNoticesStillRun)
{
    m_service->NotifyPolicyChanged(L"NoSuchClass", L"x");
    Advance(static_cast<std::int64_t>(kDelaySeconds));
    ASSERT_TRUE(m_host.WaitTrace(
        "[Halcyra::CZemPolicyNotifyService::WorkThread] Generating list of changed policies error: "));
    EXPECT_EQ(0u, m_host.TaskContexts());
    m_service->NotifyPolicyChanged(L"ZEM", L"S-1-5-21-7-7-7-1001");
    Advance(static_cast<std::int64_t>(kDelaySeconds));
    std::vector<PolicyRun> const runs = CPolicyRuns::Get().Wait(1);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ((Keys{ServerKey(L"S-1-5-21-7-7-7-1001")}), runs[0].servers);
    m_host.WaitNoTaskContexts();
}

// Notices from many activity threads at once: every one reaches the single
// run, each object once.
TEST_F(PolicyNotify, NoticesFromManyThreadsReachOneRun)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::wstring const sid = L"S-1-5-21-7-7-7-" + std::to_wstring(2000 + (t * kEach + i) % 100);
                if (i % 2 == 0)
                    m_service->NotifyPolicyChanged(L"ZEM", sid);
                else
                    m_service->NotifyPolicyChanged({{L"ZEM", sid}, {L"OU", L"ou=u" + std::to_wstring(t)}});
            }
        });
    for (auto& thread : threads)
        thread.join();
    Advance(static_cast<std::int64_t>(kDelaySeconds));
    std::vector<PolicyRun> const runs = CPolicyRuns::Get().Wait(1);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(100u, runs[0].servers.size());
    EXPECT_EQ(static_cast<std::size_t>(kThreads), runs[0].containers.size());
    m_host.WaitNoTaskContexts();
}

class PolicyNotifyWithoutSchema : public PolicyNotify {
protected:
    PolicyNotifyWithoutSchema() : PolicyNotify(false) {}
};

// A start the runtime refuses (the schema's root lacks a list the service
// passes) is traced, and no task context stays behind.
TEST_F(PolicyNotifyWithoutSchema, AFailedStartLeavesNoTaskContext)
{
    m_service->NotifyPolicyChanged(L"ZEM", L"S-1-5-21-7-7-7-1001");
    Advance(static_cast<std::int64_t>(kDelaySeconds));
    ASSERT_TRUE(m_host.WaitTrace(
        "[Halcyra::CZemPolicyNotifyService::WorkThread] Generating list of changed policies error: "));
    EXPECT_EQ(0u, m_host.TaskContexts());
    EXPECT_EQ(0u, CPolicyRuns::Get().Count());
}

} // namespace
