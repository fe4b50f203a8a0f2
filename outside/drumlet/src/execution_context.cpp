#include "drumlet/execution_context.h"

#include "drumlet/activity_bind.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "runtime_internal.h"

namespace Velix {

namespace {
detail::CInstance* InstanceOf(SmartPtr<CVelixInstance> const& instance)
{
    return static_cast<detail::CInstance*>(instance.get());
}
} // namespace

CActivityExecutionContext::CActivityExecutionContext(SmartPtr<CVelixInstance> instance, SmartPtr<CActivity> activity)
    : m_instance(std::move(instance)), m_activity(std::move(activity))
{
}

CActivityExecutionContext::~CActivityExecutionContext() = default;

SmartPtr<CVelixInstance> CActivityExecutionContext::GetInstance() const { return m_instance; }

void CActivityExecutionContext::CloseActivity()
{
    SmartPtr<CVelixInstance> const instance = m_instance;
    SmartPtr<CActivity> const activity = m_activity;
    InstanceOf(instance)->Post([instance, activity] { InstanceOf(instance)->CloseActivityNow(activity); });
}

ICoreRuntimeInfo* CActivityExecutionContext::GetCoreRuntimeInfo() const
{
    return InstanceOf(m_instance)->GetCore().get();
}

bool CActivityExecutionContext::IsContains(qe::TypeInfo const& type, std::wstring const& name) const
{
    return static_cast<bool>(Get(type, name));
}

bool CActivityExecutionContext::IsContains(qe::TypeInfo const& type) const { return IsContains(type, L""); }

SmartPtr<qe::IService> CActivityExecutionContext::Get(qe::TypeInfo const& type, std::wstring const& name) const
{
    if (name.empty() && type.Get() == typeid(IInstanceQueuingService)) {
        // A fresh one each time: the service holds this context, which must not
        // hold it back.
        class CInstanceQueuing : public IInstanceQueuingService {
        public:
            explicit CInstanceQueuing(SmartPtr<CActivityExecutionContext> context) : m_context(std::move(context)) {}
            SmartPtr<IWorkflowQueue> CreateQueue(std::wstring const& queue) override
            {
                return Instance()->CreateQueue(queue, m_context);
            }
            bool DeleteQueue(std::wstring const& queue) override { return Instance()->DeleteQueue(queue); }
            SmartPtr<IWorkflowQueue> GetQueue(std::wstring const& queue) override
            {
                return Instance()->GetQueue(queue, m_context);
            }
            bool QueueExists(std::wstring const& queue) override { return Instance()->QueueExists(queue); }

        private:
            detail::CInstance* Instance() const { return InstanceOf(m_context->GetInstance()); }
            SmartPtr<CActivityExecutionContext> const m_context;
        };
        return SmartPtr<qe::IService>(
            new CInstanceQueuing(SmartPtr<CActivityExecutionContext>(const_cast<CActivityExecutionContext*>(this))));
    }
    return InstanceOf(m_instance)->GetCore()->GetLink()->With([&](CVelixRuntime* runtime) {
        return runtime ? runtime->Get(type, name) : SmartPtr<qe::IService>();
    });
}

SmartPtr<qe::IService> CActivityExecutionContext::Get(qe::TypeInfo const& type) const { return Get(type, L""); }

void CActivityExecutionContext::ExecuteChild(SmartPtr<CActivity> child)
{
    SmartPtr<CVelixInstance> const instance = m_instance;
    InstanceOf(instance)->Post([instance, child] { InstanceOf(instance)->ExecuteActivity(child); });
}

void CActivityExecutionContext::CompleteInstance() { InstanceOf(m_instance)->RequestComplete(); }

CActivityBind::CActivityBind(std::wstring name, std::wstring property)
    : m_name(std::move(name)), m_property(std::move(property))
{
}

_value_t CActivityBind::GetRuntimeValue(SmartPtr<CActivity> const& activity) const
{
    SmartPtr<ICoreRuntime> const core = activity ? activity->GetCoreRuntime() : SmartPtr<ICoreRuntime>();
    SmartPtr<detail::CInstance> const instance =
        core ? static_cast<detail::CCoreRuntime*>(core.get())->GetInstance() : SmartPtr<detail::CInstance>();
    if (!instance)
        qe::Guard::ThrowInvalidOperationException(L"GetRuntimeValue", L"The activity is not in a live instance",
                                                  QE_THROW_PLACE("Velix::CActivityBind::GetRuntimeValue"));
    SmartPtr<CActivity> const source = instance->ResolveName(activity.get(), m_name);
    if (!source)
        qe::Guard::ThrowArgumentException(L"name", L"No activity \"" + m_name + L"\" in the instance",
                                          QE_THROW_PLACE("Velix::CActivityBind::GetRuntimeValue"));
    SmartPtr<CDependencyProperty> const property = source->GetPropertyByName(m_property);
    if (!property)
        qe::Guard::ThrowArgumentException(L"property",
                                          L"The activity \"" + m_name + L"\" has no property \"" + m_property + L"\"",
                                          QE_THROW_PLACE("Velix::CActivityBind::GetRuntimeValue"));
    return source->GetValue(property);
}

} // namespace Velix
