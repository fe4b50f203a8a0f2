#include "drumlet/activity.h"

#include "drumlet/composite_activity.h"
#include "drumlet/execution_context.h"
#include "qe/guard.h"

namespace Velix {

CActivity::CActivity(std::uint32_t code) : m_code(code) {}

CActivity::~CActivity() = default;

void CActivity::Initialize(SmartPtr<qe::IServiceProvider>) {}

void CActivity::Uninitialize(SmartPtr<qe::IServiceProvider>) {}

SmartPtr<CCompositeActivity> CActivity::GetContainer() const
{
    std::lock_guard lock(m_placeLock);
    return SmartPtr<CCompositeActivity>(m_container);
}

CActivity::EStatus CActivity::Cancel(SmartPtr<CActivityExecutionContext>) { return Closed; }

CActivity::EStatus CActivity::HandleFault(SmartPtr<CActivityExecutionContext>, EGeneric const&) { return Faulting; }

SmartPtr<CActivity> CActivity::Clone() const { qe::Guard::ThrowNotImplementedException(L"Velix::CActivity::Clone"); }

SmartPtr<ICoreRuntime> CActivity::GetCoreRuntime() const
{
    std::lock_guard lock(m_placeLock);
    return m_core;
}

std::wstring CActivity::GetName() const
{
    std::lock_guard lock(m_placeLock);
    return m_name;
}

void CActivity::AttachToInstance(SmartPtr<ICoreRuntime> core, CCompositeActivity* container, std::wstring name)
{
    std::lock_guard lock(m_placeLock);
    m_core = std::move(core);
    m_container = container;
    m_name = std::move(name);
}

void CActivity::DetachFromInstance()
{
    // The core runtime stays: work finishing elsewhere may still ask it for
    // services, which then refuse posts to the ended instance.
    std::lock_guard lock(m_placeLock);
    m_container = nullptr;
}

CCompositeActivity::CCompositeActivity(std::uint32_t code) : CActivity(code) {}

CCompositeActivity::~CCompositeActivity() = default;

void CCompositeActivity::AddActivity(SmartPtr<CActivity> child)
{
    std::lock_guard lock(m_childrenLock);
    m_children.push_back(std::move(child));
}

std::vector<SmartPtr<CActivity>> CCompositeActivity::GetActivities() const
{
    std::lock_guard lock(m_childrenLock);
    return m_children;
}

void CCompositeActivity::ReleaseActivities()
{
    std::vector<SmartPtr<CActivity>> children;
    {
        std::lock_guard lock(m_childrenLock);
        children.swap(m_children);
    }
}

SmartPtr<CActivity> CCompositeActivity::NextActivity(CActivity const* child) const
{
    std::lock_guard lock(m_childrenLock);
    for (std::size_t i = 0; i < m_children.size(); ++i)
        if (m_children[i].get() == child)
            return i + 1 < m_children.size() ? m_children[i + 1] : SmartPtr<CActivity>();
    return SmartPtr<CActivity>();
}

CActivity::EStatus CCompositeActivity::OnActivityClosed(SmartPtr<CActivityExecutionContext>,
                                                        SmartPtr<CActivity> child)
{
    return NextActivity(child.get()) ? Executing : Closed;
}

CSequenceActivity::CSequenceActivity(std::uint32_t code) : CCompositeActivity(code) {}

CActivity::EStatus CSequenceActivity::Execute(SmartPtr<CActivityExecutionContext> context)
{
    auto const children = GetActivities();
    if (children.empty())
        return Closed;
    context->ExecuteChild(children.front());
    return Executing;
}

CActivity::EStatus CSequenceActivity::OnActivityClosed(SmartPtr<CActivityExecutionContext> context,
                                                       SmartPtr<CActivity> child)
{
    SmartPtr<CActivity> const next = NextActivity(child.get());
    if (!next)
        return Closed;
    context->ExecuteChild(next);
    return Executing;
}

} // namespace Velix
