#pragma once
// The group policies linked to a server or a directory container: one policy
// per (revision, type), in that order.

#include <map>
#include <string>
#include <utility>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "yarrick/types.h"

namespace VelixServer {

struct CZemPolicy : public virtual SmartPtrObj {
    CZemPolicy() = default;
    // The template's fields; the change flag stays false.
    explicit CZemPolicy(Yarrick2::PolicyTemplate const& policyTemplate);

    std::wstring m_guid;
    ULONG m_version = 0;
    ULONG m_revision = 0;
    std::wstring m_type;
    // The policy-block XML text.
    std::wstring m_content;
    std::wstring m_extendedContent;
    // Set by the policy-apply activities on the policies they create.
    bool m_changed = false;
};

class CZemPolicyContainer : public virtual SmartPtrObj {
public:
    using Key = std::pair<ULONG, std::wstring>; // revision, type
    using Policies = std::map<Key, SmartPtr<CZemPolicy>>;

    CZemPolicyContainer() = default;
    // One policy per template, inserted in list order: the first template
    // of a key wins.
    explicit CZemPolicyContainer(Yarrick2::PolicyTemplateList const& templates);

    // Stores the policy under its own key, replacing one stored there.
    void Add(SmartPtr<CZemPolicy> const& policy);
    // A key already held keeps its policy; with raise, the held policy's
    // version then moves past the incoming one's when that is not lower (so
    // a replaced policy never goes down in version). True when the key was new.
    bool Insert(Key const& key, SmartPtr<CZemPolicy> const& policy, bool raise);
    // The key of a template is its revision and type.
    bool Insert(Yarrick2::PolicyTemplate const& policyTemplate, bool raise);
    // Every entry in key order; no lock is taken.
    template <class F>
    void ForEach(F&& visit) const
    {
        for (auto const& [key, policy] : m_policies)
            visit(key, policy);
    }
    // The policy of the key, or null.
    SmartPtr<CZemPolicy> Find(Key const& key) const;

    Policies const& GetPolicies() const { return m_policies; }
    Policies::const_iterator begin() const { return m_policies.begin(); }
    Policies::const_iterator end() const { return m_policies.end(); }
    bool empty() const { return m_policies.empty(); }

private:
    Policies m_policies;
};

} // namespace VelixServer
