#include "meridot/close_tracking_session_activity.h"

#include "meridot/activity_helper.h"

namespace VelixServer {

wchar_t const* const CCloseTrackingSessionActivity::m_name = L"CloseTrackingSessionActivity";

SmartPtr<Velix::CDependencyProperty> const CCloseTrackingSessionActivity::m_dpSessionId =
    Velix::CDependencyProperty::Register(L"SessionInfo", new Velix::CValuePropertyMetadata(1), false);

CCloseTrackingSessionActivity::CCloseTrackingSessionActivity() : Velix::CActivity(43)
{
    RegisterProperty(m_dpSessionId);
}

Velix::CActivity::EStatus CCloseTrackingSessionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext>)
{
    return Closed;
}

void CCloseTrackingSessionActivity::CloseTrackingSession(SmartPtr<qe::IServiceProvider> const& provider,
                                                         ITrackingService::CSessionInfo const& session,
                                                         ITrackingService::CClosingSessionInfo const& closing)
{
    SmartPtr<ITrackingService> const tracking(CActivityHelper::GetService(provider, typeid(ITrackingService)));
    tracking->CloseSession(session, closing);
}

} // namespace VelixServer
