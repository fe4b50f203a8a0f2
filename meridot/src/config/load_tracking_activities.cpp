// The load's journal records: the tracking record of a load (its failure
// form when the load raised) and the failure record of the error activity.

#include "meridot/config/load_tracking_activities.h"

#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "qe/sid.h"
#include "qe/throw_place.h"

namespace VelixServer {

wchar_t const* const CLoadZemConfigurationErrorActivity::m_name = L"LoadZemConfigurationErrorActivity";
wchar_t const* const CLoadZemConfigurationTrackingActivity::m_name = L"LoadZemConfigurationTrackingActivity";

CLoadZemConfigurationErrorActivity::CLoadZemConfigurationErrorActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CLoadZemConfigurationErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext>)
{
    _value_t const held = GetValue(m_dpException);
    SmartPtr<qe::CExceptionHolder> const holder =
        held.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(held) : SmartPtr<qe::CExceptionHolder>();
    if (!holder)
        qe::Guard::ThrowNullArgumentException(
            L"Exception", QE_THROW_PLACE("VelixServer::CLoadZemConfigurationErrorActivity::Execute"));
    CSessionActionWriter writer(617, 617, 617, 617);
    writer.SetError(holder->GetException());
    SetValue(m_dpSessionActionInfo, writer.GetValue());
    return Closed;
}

CLoadZemConfigurationTrackingActivity::CLoadZemConfigurationTrackingActivity() : Velix::CActivity(165)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpObjectList);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CLoadZemConfigurationTrackingActivity::Execute(
    SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    SetValue(m_dpSessionId, _value_t(server->GetSelfSessionId()));

    CSessionActionWriter writer(603, 604, 603, 604);
    try {
        SmartPtr<qe::INtSystemService> const system(
            CActivityHelper::GetService(provider, typeid(qe::INtSystemService)));
        writer.AddParameter(system->GetComputerNameW());
        writer.AddParameter(system->GetDomainComputerSID()->toString());
        writer.AddParameter(static_cast<std::wstring>(GetValue(m_dpObjectList)));
    } VELIX_CATCH_ALL {
        // The journal still gets the load; what could not be collected is
        // left to the writer's padding.
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CLoadZemConfigurationTrackingActivity::Execute] An "
                                              L"error occurred while data collect for write to server log");
    }
    // A load that failed is journaled as the failure, with its reason last.
    _value_t const held = GetValue(m_dpException);
    if (held.has_value() && held.is_object()) {
        if (SmartPtr<qe::CExceptionHolder> const holder = value_cast<SmartPtr<qe::CExceptionHolder>>(held))
            writer.SetError(holder->GetException());
    }
    SetValue(m_dpSessionActionInfo, writer.GetValue());
    return Closed;
}

} // namespace VelixServer
