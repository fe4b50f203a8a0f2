#include "drumlet/if_else_activity.h"

#include "drumlet/execution_context.h"
#include "drumlet/terminate_activity.h"

namespace Velix {

wchar_t const* const CIfElseActivity::m_name = L"IfElseActivity";
wchar_t const* const CIfElseBranchActivity::m_name = L"IfElseBranchActivity";
wchar_t const* const CTerminateActivity::m_name = L"TerminateActivity";

CIfElseBranchActivity::CIfElseBranchActivity() : CSequenceActivity(0) {}

void CIfElseBranchActivity::SetCondition(std::wstring const& name, SmartPtr<IActivityCondition> condition)
{
    m_conditionName = name;
    m_condition = std::move(condition);
}

CIfElseActivity::CIfElseActivity() : CCompositeActivity(0) {}

namespace {
// What a condition looks at: the activity that ran just before the if/else
// (it holds what the conditions test), else the if/else's parent, else the
// if/else itself.
SmartPtr<CActivity> EvaluationTarget(CIfElseActivity* self)
{
    SmartPtr<CCompositeActivity> const parent = self->GetContainer();
    if (!parent)
        return SmartPtr<CActivity>(self);
    SmartPtr<CActivity> previous;
    for (auto const& sibling : parent->GetActivities()) {
        if (sibling.get() == self)
            break;
        previous = sibling;
    }
    return previous ? previous : SmartPtr<CActivity>(parent);
}
} // namespace

CActivity::EStatus CIfElseActivity::Execute(SmartPtr<CActivityExecutionContext> context)
{
    SmartPtr<CActivity> const target = EvaluationTarget(this);
    for (auto const& child : GetActivities()) {
        auto* const branch = dynamic_cast<CIfElseBranchActivity*>(child.get());
        if (!branch)
            continue;
        if (!branch->HasCondition() || branch->GetCondition()->Evaluate(target, context)) {
            context->ExecuteChild(child);
            return Executing;
        }
    }
    return Closed;
}

CActivity::EStatus CIfElseActivity::OnActivityClosed(SmartPtr<CActivityExecutionContext>, SmartPtr<CActivity>)
{
    return Closed;
}

CTerminateActivity::CTerminateActivity() : CActivity(0) {}

CActivity::EStatus CTerminateActivity::Execute(SmartPtr<CActivityExecutionContext> context)
{
    context->CompleteInstance();
    return Closed;
}

} // namespace Velix
