#pragma once
// If/else: runs the first of its branches whose condition holds (a branch
// without a condition always holds), or none. Only branches may be its
// children.

#include <string>

#include "drumlet/activity_condition.h"
#include "drumlet/composite_activity.h"

namespace Velix {

// A branch runs its children in order, as a sequence does.
class CIfElseBranchActivity : public CSequenceActivity {
public:
    static wchar_t const* const m_name; // "IfElseBranchActivity"

    CIfElseBranchActivity();

    // Set by the runtime when it builds the instance; none is the else branch.
    void SetCondition(std::wstring const& name, SmartPtr<IActivityCondition> condition);
    bool HasCondition() const { return static_cast<bool>(m_condition); }
    std::wstring const& GetConditionName() const { return m_conditionName; }
    SmartPtr<IActivityCondition> GetCondition() const { return m_condition; }

private:
    std::wstring m_conditionName;
    SmartPtr<IActivityCondition> m_condition;
};

class CIfElseActivity : public CCompositeActivity {
public:
    static wchar_t const* const m_name; // "IfElseActivity"

    CIfElseActivity();
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override;
    // The branch that ran has closed: so does the if/else.
    EStatus OnActivityClosed(SmartPtr<CActivityExecutionContext> context, SmartPtr<CActivity> child) override;
};

} // namespace Velix
