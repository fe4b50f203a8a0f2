/*
 * Builds the tree that describes a workflow; links and attributes are kept in the order given and
 * nothing is checked, so duplicates and unknown names are stored as they come.
 */
#include "drumlet/schema.h"

namespace Velix {

CSchemaNode::CLink::CLink(std::wstring sourceName, std::wstring sourceProperty, std::wstring targetProperty)
    : m_sourceName(std::move(sourceName)), m_sourceProperty(std::move(sourceProperty)),
      m_targetProperty(std::move(targetProperty))
{
}

CSchemaNode::CSchemaNode(std::wstring activityName) : m_activityName(std::move(activityName)) {}

CSchemaNode::~CSchemaNode() = default;

void CSchemaNode::AddAttribute(TAttribute const& attribute) { m_attributes.push_back(attribute); }

void CSchemaNode::AddAttribute(std::wstring const& name, _value_t const& value)
{
    m_attributes.emplace_back(name, value);
}

void CSchemaNode::AddChildNode(SmartPtr<CSchemaNode> child) { m_children.push_back(std::move(child)); }

void CSchemaNode::AddLink(CLink const& link) { m_links.push_back(link); }

// Takes the first attribute spelled exactly "Name". A missing attribute and one without a value
// both give an empty string.
std::wstring CSchemaNode::GetNameAttribute() const
{
    for (auto const& [name, value] : m_attributes)
        if (name == L"Name")
            return value.has_value() ? value.as_wstring() : std::wstring();
    return std::wstring();
}

CIfElseBranchNode::CIfElseBranchNode(std::wstring activityName) : CSchemaNode(std::move(activityName)) {}

void CIfElseBranchNode::SetConditionName(std::wstring const& name)
{
    m_conditionName = name;
    // Kept apart from the text, so a branch given an empty name still counts as conditional.
    m_hasCondition = true;
}

} // namespace Velix
