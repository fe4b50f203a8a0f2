// The configuration load's apply steps for directory containers, on a real
// object model: created containers with their policies, stable ones that
// move or change their links, deleted ones.

#include <string>
#include <utility>
#include <vector>

#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot_test_support.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/zem_policy.h"
#include "server_info_fake.h"
#include "trace_lines.h"

namespace {

using VelixServer::CAdObject;

class ContainerLoad : public VelixServer::CLoadZemConfigurationActivity {
public:
    using CLoadZemConfigurationActivity::ApplyCreatedAdObjects;
    using CLoadZemConfigurationActivity::ApplyDeletedAdObjects;
    using CLoadZemConfigurationActivity::ApplyStableAdObjects;
};

Yarrick2::CContainerInfo ContainerRecord(std::wstring const& id, std::uint32_t kind, std::wstring const& parent,
                                   std::uint32_t parentKind, std::vector<std::wstring> const& policies)
{
    Yarrick2::CContainerInfo c;
    c.id = {id, kind};
    if (!parent.empty())
        c.parentId = {parent, parentKind};
    c.name = L"name of " + id;
    c.adPath = L"OU=Mixed,DC=Alpha,DC=Test";
    c.securityDomainIds = {L"{S1}", L"{S2}"};
    for (std::wstring const& guid : policies)
        c.policies.push_back({guid, L"", 1, 1, L"Firewall", L"<p/>", L""});
    return c;
}

Rix::CObjectKey AdKey(std::wstring const& type, std::wstring const& id)
{
    return Rix::MakeObjectKey(L"ActiveDirectory", type, id);
}

class LoadApplyContainers : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
    }

    SmartPtr<CAdObject> Select(std::wstring const& type, std::wstring const& id)
    {
        return SmartPtr<CAdObject>(m_rix->Select(AdKey(type, id)));
    }

    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new meridot_test::CLocatorProvider(m_locator)};
    SmartPtr<meridot_test::CTraceLines> m_lines{new meridot_test::CTraceLines};
    SmartPtr<meridot_test::CServerInfoFake> m_server{new meridot_test::CServerInfoFake};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    ContainerLoad m_load;
};

TEST_F(LoadApplyContainers, CreatedContainersTakeTheRecordAndItsPolicies)
{
    m_load.ApplyCreatedAdObjects(
        m_provider, m_rix,
        {ContainerRecord(L"{DC1}", 1, L"", 0, {}), ContainerRecord(L"{OU1}", 2, L"{DC1}", 1, {L"{P1}"})});
    SmartPtr<CAdObject> const domain = Select(L"DC", L"{dc1}");
    EXPECT_EQ(Rix::g_NullKey, domain->GetParentKey());
    SmartPtr<CAdObject> const unit = Select(L"OU", L"{ou1}");
    EXPECT_EQ(domain->GetKey(), unit->GetParentKey());
    EXPECT_EQ(L"name of {OU1}", unit->GetName());
    EXPECT_EQ(L"ou=mixed,dc=alpha,dc=test", unit->GetADPath());
    CAdObject::SecurityDomains const domains = unit->GetSecurityDomains();
    ASSERT_EQ(2u, domains.size());
    EXPECT_EQ(L"{S1}", domains.front().id);
    EXPECT_EQ(1u, unit->GetPolicyContainer()->GetPolicies().size());
    // Created containers are no changed owners; a new policy is a change of the load.
    EXPECT_TRUE(m_load.m_changedPolicyOwners.empty());
    EXPECT_TRUE(m_load.m_policiesChanged);

    // A kind the load does not know ends it.
    try {
        m_load.ApplyCreatedAdObjects(m_provider, m_rix, {ContainerRecord(L"{X}", 7, L"", 0, {})});
        ADD_FAILURE() << "an unknown kind was created";
    } catch (EGeneric const& e) {
        EXPECT_TRUE(qe::CExceptionHolder(e).IsArgumentException());
    }
}

TEST_F(LoadApplyContainers, AStableContainerThatMovedIsAChangedOwnerOnce)
{
    m_load.ApplyCreatedAdObjects(m_provider, m_rix,
                                 {ContainerRecord(L"{DC1}", 1, L"", 0, {}), ContainerRecord(L"{DC2}", 1, L"", 0, {}),
                                  ContainerRecord(L"{OU1}", 2, L"{DC1}", 1, {L"{P1}"})});
    ContainerLoad next;
    Yarrick2::CContainerInfo moved = ContainerRecord(L"{OU1}", 2, L"{DC2}", 1, {L"{P1}"});
    moved.name = L"renamed";
    next.ApplyStableAdObjects(m_provider, m_rix, {ContainerRecord(L"{DC1}", 1, L"", 0, {}), moved});
    SmartPtr<CAdObject> const unit = Select(L"OU", L"{ou1}");
    EXPECT_EQ(AdKey(L"DC", L"{dc2}"), unit->GetParentKey());
    EXPECT_EQ(L"renamed", unit->GetName());
    using Owners = VelixServer::CParseConfigurationHelper::PolicyOwners;
    EXPECT_EQ((Owners{{L"OU", L"{ou1}"}}), next.m_changedPolicyOwners);
    EXPECT_FALSE(next.m_policiesChanged);

    // Another policy set: the container is noted again, its policies replaced.
    ContainerLoad third;
    third.ApplyStableAdObjects(m_provider, m_rix, {ContainerRecord(L"{OU1}", 2, L"{DC2}", 1, {L"{P2}"})});
    EXPECT_EQ((Owners{{L"OU", L"{ou1}"}}), third.m_changedPolicyOwners);
    EXPECT_TRUE(third.m_policiesChanged);
    EXPECT_EQ(L"{P2}", unit->GetPolicyContainer()->GetPolicies().begin()->second->m_guid);

    // A stable record the model lacks ends the load.
    EXPECT_THROW(third.ApplyStableAdObjects(m_provider, m_rix, {ContainerRecord(L"{OU9}", 2, L"", 0, {})}), EGeneric);
}

TEST_F(LoadApplyContainers, DeletedContainersLeaveTheModel)
{
    m_load.ApplyCreatedAdObjects(
        m_provider, m_rix, {ContainerRecord(L"{DC1}", 1, L"", 0, {}), ContainerRecord(L"{OU1}", 2, L"{DC1}", 1, {})});
    m_load.ApplyDeletedAdObjects(m_rix, {m_rix->Select(AdKey(L"DC", L"{dc1}"))});
    EXPECT_FALSE(m_rix->TrySelect(AdKey(L"DC", L"{dc1}")));
    EXPECT_EQ(Rix::g_NullKey, Select(L"OU", L"{ou1}")->GetParentKey());
}

} // namespace
