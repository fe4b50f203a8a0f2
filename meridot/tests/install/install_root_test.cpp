// The root of an install task item's workflow: its properties and their
// defaults, the workflow-instance counter it lowers (read back from the real
// counter block), the item it hands its children and its children run in
// order after that.

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "counter_probe.h"
#include "ko/value.h"
#include "meridot/install_command_activity.h"
#include "meridot_test_support.h"
#include "platform/perflib.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/perf.h"

namespace {

using namespace meridot_test;
using VelixServer::CInstallCommandRootActivity;

ULONG InstallRootCounter(PERF_COUNTERSET_INSTANCE const* instance, ULONG counterId)
{
    ULONG value = 0;
    std::memcpy(&value,
                reinterpret_cast<char const*>(instance) + sizeof(PERF_COUNTERSET_INSTANCE) + 8 * (counterId - 1),
                sizeof value);
    return value;
}

class InstallRoot : public MeridotRuntime {
protected:
    void SetUp() override
    {
        MeridotRuntime::SetUp();
        runtime->GetActivityFactoryLocatorService()->Add(
            CInstallCommandRootActivity::m_name,
            SmartPtr<IActivityFactory>(new CActivityFactory<CInstallCommandRootActivity>));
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
        qe::perf::CloseServerCounters();
        std::lock_guard lock(g_counterLock);
        g_counterProbe = nullptr;
        g_instance = nullptr;
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(InstallRoot, NameCodeAndProperties)
{
    CInstallCommandRootActivity const root;
    EXPECT_STREQ(L"InstallCommandRootActivity", CInstallCommandRootActivity::m_name);
    EXPECT_EQ(1u, root.GetCode());
    std::vector<std::wstring> names;
    for (auto const& property : root.GetProperties())
        names.push_back(property->GetName());
    EXPECT_EQ((std::vector<std::wstring>{L"Context", L"Exception"}), names);
    // No exception, but an object value: the schema's conditions read it as one.
    _value_t const exception = root.GetValue(CInstallCommandRootActivity::m_dpException);
    ASSERT_TRUE(exception.has_value());
    EXPECT_TRUE(exception.is_object());
    EXPECT_FALSE(value_cast<SmartPtr<qe::CExceptionHolder>>(exception));
    EXPECT_FALSE(root.GetValue(CInstallCommandRootActivity::m_dpContext).has_value());
}

TEST_F(InstallRoot, LowersTheInstanceCounterByOneThenRunsItsChildrenInOrder)
{
    using drumlet_test::Linked;
    using drumlet_test::Node;
    qe::perf::SetCounterValue(1, 31, 5);
    // The children see the item the executor set on the root.
    SmartPtr<CSchemaNode> first = Node(L"Record", L"First");
    Linked(first, L"Root", L"Context", L"In");
    AddSchema(L"InstallCommand", Node(CInstallCommandRootActivity::m_name, L"Root",
                                      {first, Node(L"Record", L"Last")}));
    drumlet_test::Ending const ending = RunToEnd(L"InstallCommand", {{L"Context", _value_t(std::wstring(L"item"))}});
    EXPECT_FALSE(ending.terminated) << ending.description;
    EXPECT_EQ((std::vector<std::wstring>{L"counter 2/31 -1", L"First:item", L"Last:-"}),
              probe->LogCopy());
    std::lock_guard lock(g_counterLock);
    ASSERT_NE(nullptr, g_instance);
    EXPECT_EQ(4u, InstallRootCounter(g_instance, 31));
}

} // namespace
