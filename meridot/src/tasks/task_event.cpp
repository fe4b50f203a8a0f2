// The consoles' notice that the task list changed: no task data travels,
// each console reads the list again.

#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/task_activities.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterTaskEventProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

} // namespace

wchar_t const* const CPrepareZemTaskEventActivity::m_name = L"PrepareZemTaskEventActivity";

SmartPtr<Velix::CDependencyProperty> const CPrepareZemTaskEventActivity::m_dpSessionId =
    RegisterTaskEventProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CPrepareZemTaskEventActivity::m_dpZemTaskEvent =
    RegisterTaskEventProperty(L"ZemTaskEvent");
SmartPtr<Velix::CDependencyProperty> const CPrepareZemTaskEventActivity::m_dpTamselKeys =
    RegisterTaskEventProperty(L"TamselKeys");
SmartPtr<Velix::CDependencyProperty> const CPrepareZemTaskEventActivity::m_dpException =
    RegisterTaskEventProperty(L"Exception");

CPrepareZemTaskEventActivity::CPrepareZemTaskEventActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpZemTaskEvent);
    RegisterProperty(m_dpTamselKeys);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CPrepareZemTaskEventActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    // The body as text: a built document would carry a namespace of its own.
    SetValue(m_dpZemTaskEvent, _value_t(CActivityHelper::CreateMessage(
                                   provider, L"ZemTaskEvent", L"<ZemTaskEvent><Tasks changed=\"all\"/></ZemTaskEvent>")));

    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    std::list<SmartPtr<SmartPtrObj>> keys;
    for (SmartPtr<Rix::CRixObject> const& console : model->GetRix()->Select(Rix::MakeObjectClass(L"Console")))
        keys.push_back(SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(console->GetKey())));
    SetValue(m_dpTamselKeys, _value_t(keys));
    return Closed;
}

} // namespace VelixServer
