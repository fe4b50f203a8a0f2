#pragma once
// Schemas: the trees of nodes that instances are made from. A node names the
// activity by its registered name; its attributes set properties ("Name"
// names the activity); its links bind its properties to those of another
// node, found by Name. Schemas are built at start-up and not changed once
// registered, so instances read them without locks.

#include <string>
#include <utility>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/value.h"

namespace Velix {

class CSchemaNode : public virtual SmartPtrObj {
public:
    class CLink {
    public:
        CLink(std::wstring sourceName, std::wstring sourceProperty, std::wstring targetProperty);
        std::wstring const& GetSourceName() const { return m_sourceName; }
        std::wstring const& GetSourceProperty() const { return m_sourceProperty; }
        std::wstring const& GetTargetProperty() const { return m_targetProperty; }

    private:
        std::wstring m_sourceName;
        std::wstring m_sourceProperty;
        std::wstring m_targetProperty;
    };
    using TAttribute = std::pair<std::wstring, _value_t>;

    explicit CSchemaNode(std::wstring activityName);
    ~CSchemaNode() override;

    void AddAttribute(TAttribute const& attribute);
    void AddAttribute(std::wstring const& name, _value_t const& value);
    void AddChildNode(SmartPtr<CSchemaNode> child);
    void AddLink(CLink const& link);

    std::wstring const& GetActivityName() const { return m_activityName; }
    std::vector<TAttribute> const& GetAttributes() const { return m_attributes; }
    std::vector<SmartPtr<CSchemaNode>> const& GetChildNodes() const { return m_children; }
    std::vector<CLink> const& GetLinks() const { return m_links; }
    // The "Name" attribute as wide text (a narrow value is widened), or empty.
    std::wstring GetNameAttribute() const;

private:
    std::wstring m_activityName;
    std::vector<TAttribute> m_attributes;
    std::vector<SmartPtr<CSchemaNode>> m_children;
    std::vector<CLink> m_links;
};

// A branch of an if/else; without a condition it is the else branch.
class CIfElseBranchNode : public CSchemaNode {
public:
    explicit CIfElseBranchNode(std::wstring activityName);
    void SetConditionName(std::wstring const& name);
    bool HasCondition() const { return m_hasCondition; }
    std::wstring const& GetConditionName() const { return m_conditionName; }

private:
    std::wstring m_conditionName;
    bool m_hasCondition = false;
};

class CSchema : public virtual SmartPtrObj {
public:
    CSchema() = default;
    void SetName(std::wstring const& name) { m_name = name; }
    std::wstring const& GetName() const { return m_name; }
    void SetRootNode(SmartPtr<CSchemaNode> root) { m_root = std::move(root); }
    SmartPtr<CSchemaNode> GetRootNode() const { return m_root; }

private:
    std::wstring m_name;
    SmartPtr<CSchemaNode> m_root;
};

} // namespace Velix
