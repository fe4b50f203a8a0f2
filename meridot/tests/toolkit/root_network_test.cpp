// The root of the network schemas: its properties and their defaults, the
// workflow-instance counter it lowers, read back from the real counter
// block, and its children run in order after that.

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "counter_probe.h"
#include "meridot/root_network_activity.h"
#include "meridot_test_support.h"
#include "platform/perflib.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/perf.h"

namespace {

using namespace meridot_test;
using VelixServer::CRootNetworkActivity;

// A 32-bit counter as the provider keeps it: at its offset (8 bytes a
// counter) after the instance head.
ULONG CounterValue(PERF_COUNTERSET_INSTANCE const* instance, ULONG counterId)
{
    ULONG value = 0;
    std::memcpy(&value,
                reinterpret_cast<char const*>(instance) + sizeof(PERF_COUNTERSET_INSTANCE) + 8 * (counterId - 1),
                sizeof value);
    return value;
}

class RootNetwork : public MeridotRuntime {
protected:
    void SetUp() override
    {
        MeridotRuntime::SetUp();
        runtime->GetActivityFactoryLocatorService()->Add(
            CRootNetworkActivity::m_name, SmartPtr<IActivityFactory>(new CActivityFactory<CRootNetworkActivity>));
        qe::perf::OpenServerCounters();
        std::lock_guard lock(g_counterLock);
        g_counterProbe = probe.get();
        g_instance = nullptr;
        g_realDecrement = qe::perf::Functions().decrementULongCounterValue;
        qe::perf::Functions().decrementULongCounterValue = &RecordDecrement;
    }
    void TearDown() override
    {
        MeridotRuntime::TearDown();
        // Puts every function of the table back.
        qe::perf::CloseServerCounters();
        std::lock_guard lock(g_counterLock);
        g_counterProbe = nullptr;
        g_instance = nullptr;
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(RootNetwork, NameCodeAndProperties)
{
    CRootNetworkActivity const root;
    EXPECT_STREQ(L"RootNetworkActivity", CRootNetworkActivity::m_name);
    EXPECT_EQ(1u, root.GetCode());
    std::vector<std::wstring> names;
    for (auto const& property : root.GetProperties())
        names.push_back(property->GetName());
    EXPECT_EQ((std::vector<std::wstring>{L"ReplyChannel", L"RequestContext", L"Message", L"Exception"}), names);
    // No exception, but an object value: the schemas' conditions read it as one.
    _value_t const exception = root.GetValue(CRootNetworkActivity::m_dpException);
    ASSERT_TRUE(exception.has_value());
    EXPECT_TRUE(exception.is_object());
    EXPECT_FALSE(value_cast<SmartPtr<qe::CExceptionHolder>>(exception));
    EXPECT_FALSE(root.GetValue(CRootNetworkActivity::m_dpMessage).has_value());
}

TEST_F(RootNetwork, LowersTheInstanceCounterByOneThenRunsItsChildrenInOrder)
{
    using drumlet_test::Node;
    qe::perf::SetCounterValue(1, 31, 5);
    AddSchema(L"Request", Node(CRootNetworkActivity::m_name, L"RootNetworkActivity",
                               {Node(L"Record", L"First"), Ask(L"IsExceptionOccuredCondition", L"failed"),
                                Node(L"Record", L"Last")}));
    drumlet_test::Ending const ending = RunToEnd(L"Request");
    EXPECT_FALSE(ending.terminated) << ending.description;
    // Counter 31 of the workflow-instance set, whose instance has the id 2.
    EXPECT_EQ((std::vector<std::wstring>{L"counter 2/31 -1", L"First:-", L"failed:no:-", L"Last:-"}), probe->LogCopy());
    std::lock_guard lock(g_counterLock);
    ASSERT_NE(nullptr, g_instance);
    EXPECT_EQ(4u, CounterValue(g_instance, 31));
}

} // namespace
