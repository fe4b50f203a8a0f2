#include "rixserver/zem_policy.h"

namespace VelixServer {

CZemPolicy::CZemPolicy(Yarrick2::PolicyTemplate const& policyTemplate)
    : m_guid(policyTemplate.guid), m_version(policyTemplate.version), m_revision(policyTemplate.revision),
      m_type(policyTemplate.type), m_content(policyTemplate.content),
      m_extendedContent(policyTemplate.extendedContent)
{
}

CZemPolicyContainer::CZemPolicyContainer(Yarrick2::PolicyTemplateList const& templates)
{
    for (Yarrick2::PolicyTemplate const& policyTemplate : templates)
        Insert(policyTemplate, false);
}

bool CZemPolicyContainer::Insert(Key const& key, SmartPtr<CZemPolicy> const& policy, bool raise)
{
    auto const [found, inserted] = m_policies.emplace(key, policy);
    if (!inserted && raise && found->second && policy && policy->m_version >= found->second->m_version)
        found->second->m_version = policy->m_version + 1;
    return inserted;
}

bool CZemPolicyContainer::Insert(Yarrick2::PolicyTemplate const& policyTemplate, bool raise)
{
    SmartPtr<CZemPolicy> const policy(new CZemPolicy(policyTemplate));
    return Insert(Key(policy->m_revision, policy->m_type), policy, raise);
}

void CZemPolicyContainer::Add(SmartPtr<CZemPolicy> const& policy)
{
    m_policies[Key(policy->m_revision, policy->m_type)] = policy;
}

SmartPtr<CZemPolicy> CZemPolicyContainer::Find(Key const& key) const
{
    auto const found = m_policies.find(key);
    return found == m_policies.end() ? SmartPtr<CZemPolicy>() : found->second;
}

} // namespace VelixServer
