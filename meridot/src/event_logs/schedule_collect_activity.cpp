#include <list>
#include <utility>

#include "collect_selection.h"
#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/collect_activities.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/perf.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/schedule.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterScheduleCollectProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

bool Pending(_value_t const& value)
{
    return value.has_value() && value.is_object() && value_cast<SmartPtr<qe::CExceptionHolder>>(value);
}

SmartPtr<Rix::IRix> ScheduleCollectStoreOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService)))->GetRix();
}

// The request an agent gets: one EventLog per log, in the fixed order.
std::wstring RequestBody(std::vector<std::wstring> const& types)
{
    std::wstring body = L"<CollectEventLog><EventLogs>";
    for (std::wstring const& type : types)
        body += L"<EventLog type=\"" + type + L"\"/>";
    return body + L"</EventLogs></CollectEventLog>";
}

} // namespace

// The schedule's root ---------------------------------------------------------

wchar_t const* const CScheduleCollectRootActivity::m_name = L"ScheduleCollectRootActivity";

SmartPtr<Velix::CDependencyProperty> const CScheduleCollectRootActivity::m_dpObjectKey = RegisterScheduleCollectProperty(L"ObjectKey");
SmartPtr<Velix::CDependencyProperty> const CScheduleCollectRootActivity::m_dpClientSessionId =
    RegisterScheduleCollectProperty(L"ClientSessionId");
SmartPtr<Velix::CDependencyProperty> const CScheduleCollectRootActivity::m_dpException = RegisterScheduleCollectProperty(L"Exception");

CScheduleCollectRootActivity::CScheduleCollectRootActivity() : Velix::CSequenceActivity(1)
{
    RegisterProperty(m_dpObjectKey);
    RegisterProperty(m_dpClientSessionId);
    RegisterProperty(m_dpException);
    // No failure yet: the holder pointer is empty.
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

Velix::CActivity::EStatus CScheduleCollectRootActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    qe::perf::DecCounterValue(1, 31, 1);
    return Velix::CSequenceActivity::Execute(std::move(context));
}

// The schedule's selection -----------------------------------------------------

wchar_t const* const CScheduleCollectActivity::m_name = L"ScheduleCollectActivity";

SmartPtr<Velix::CDependencyProperty> const CScheduleCollectActivity::m_dpObjectKey = RegisterScheduleCollectProperty(L"ObjectKey");
SmartPtr<Velix::CDependencyProperty> const CScheduleCollectActivity::m_dpCollectBalanceParameter =
    RegisterScheduleCollectProperty(L"CollectBalanceParameter");
SmartPtr<Velix::CDependencyProperty> const CScheduleCollectActivity::m_dpServicesList = RegisterScheduleCollectProperty(L"ServicesList");
SmartPtr<Velix::CDependencyProperty> const CScheduleCollectActivity::m_dpServiceMessage = RegisterScheduleCollectProperty(L"ServiceMessage");
SmartPtr<Velix::CDependencyProperty> const CScheduleCollectActivity::m_dpTypeLogs = RegisterScheduleCollectProperty(L"TypeLogs");
SmartPtr<Velix::CDependencyProperty> const CScheduleCollectActivity::m_dpException = RegisterScheduleCollectProperty(L"Exception");

CScheduleCollectActivity::CScheduleCollectActivity() : Velix::CActivity(73)
{
    RegisterProperty(m_dpObjectKey);
    RegisterProperty(m_dpCollectBalanceParameter);
    RegisterProperty(m_dpServicesList);
    RegisterProperty(m_dpServiceMessage);
    RegisterProperty(m_dpTypeLogs);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CScheduleCollectActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    if (Pending(GetValue(m_dpException)))
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    SetValue(m_dpCollectBalanceParameter, _value_t(server->GetCollectBalanceParameter()));

    // A key gone from the model fails here, outside the guard: the runtime
    // ends the instance.
    SmartPtr<Rix::CObjectKey> const key = value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpObjectKey));
    SetServiceMessage(provider, key);

    try {
        std::list<Rix::CObjectKey> const agents = collect::ScheduledAgents(
            ScheduleCollectStoreOf(provider), *key, true, L"VelixServer::CScheduleCollectActivity::Execute");
        SetValue(m_dpServicesList, _value_t(collect::AsKeyList(agents)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CScheduleCollectActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

void CScheduleCollectActivity::SetServiceMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                 SmartPtr<Rix::CObjectKey> const& key)
{
    if (!key)
        qe::Guard::ThrowNullArgumentException(L"ObjectKey",
                                              QE_THROW_PLACE("VelixServer::CScheduleCollectActivity::SetServiceMessage"));
    SmartPtr<CSchedule const> const schedule =
        collect::ScheduleOf(ScheduleCollectStoreOf(provider), *key, L"VelixServer::CScheduleCollectActivity::SetServiceMessage");
    std::vector<std::wstring> const types = collect::ScheduledLogTypes(*schedule);
    SetValue(m_dpTypeLogs, _value_t(collect::LogsText(types)));
    SetValue(m_dpServiceMessage,
             _value_t(CActivityHelper::CreateMessage(provider, L"CollectEventLog", RequestBody(types))));
}

} // namespace VelixServer
