#include "session_opening.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "halcyra/server_info_service.h"
#include "meridot/activity_helper.h"
#include "meridot/close_tracking_session_activity.h"
#include "meridot/session_action_writer.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/throw_place.h"
#include "quornel/endpoint_component.h"
#include "quornel/server/handle_smart_ptr.h"
#include "quornel/session_tracking.h"
#include "rixserver/halcyra.h"

namespace VelixServer::detail {

HANDLE RequireUserToken(_value_t const& held, char const* function)
{
    // A value of another kind holds no token either.
    SmartPtr<SmartPtrObj const> const object =
        held.has_value() ? ko::detail::value_const_object(held) : SmartPtr<SmartPtrObj const>();
    auto const* token = dynamic_cast<qe::CHandleSmartPtr const*>(object.get());
    HANDLE const handle = token ? token->GetHandle() : nullptr;
    if (!handle || handle == INVALID_HANDLE_VALUE)
        qe::Guard::ThrowNullArgumentException(L"spUserToken", QE_THROW_PLACE(function));
    return handle;
}

void HoldException(Velix::CDependencyObject& activity, SmartPtr<Velix::CDependencyProperty> const& property,
                   EGeneric const& exception)
{
    activity.SetValue(property, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(exception))));
}

void JournalFailedOpening(SmartPtr<qe::IServiceProvider> const& provider, CSessionActionWriter& writer,
                          EGeneric const& exception, Velix::CDependencyObject& activity,
                          SmartPtr<Velix::CDependencyProperty> const& property, char const* where)
{
    try {
        writer.SetError(exception);
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        CActivityHelper::WriteSessionAction(
            provider, {server->GetSelfSessionId()},
            value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(writer.GetValue()));
    } catch (qe::Guard::CDBConnectionLostException const& lost) {
        CActivityHelper::WriteTraceEx(provider, where, lost);
        HoldException(activity, property, lost);
    } catch (EGeneric const& failure) {
        // The opening's own failure is what the client must hear about.
        CActivityHelper::WriteTraceEx(provider, where, failure);
    }
}

namespace {

std::mutex g_claimLock;
std::condition_variable g_claimReleased;
std::set<std::wstring> g_claimed;

} // namespace

CSessionIdClaim::CSessionIdClaim(std::wstring id) : m_id(std::move(id))
{
    std::unique_lock lock(g_claimLock);
    g_claimReleased.wait(lock, [this] { return g_claimed.count(m_id) == 0; });
    g_claimed.insert(m_id);
}

CSessionIdClaim::~CSessionIdClaim()
{
    std::lock_guard lock(g_claimLock);
    g_claimed.erase(m_id);
    g_claimReleased.notify_all();
}

void CloseFailedTracking(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sessionId,
                         char const* where)
{
    try {
        ITrackingService::CClosingSessionInfo closing;
        closing.time = _time_t::time();
        closing.exitCode = 1;
        CCloseTrackingSessionActivity::CloseTrackingSession(provider, {sessionId}, closing);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, where, e);
    }
}

void NotifySessionOpened(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& clientId,
                         Rix::CObjectType const& clientType, qe::CGuid const& session)
{
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
    SmartPtr<velix::networkwraper::IVelixSessionTrackingService> const tracking(
        CActivityHelper::GetService(provider, typeid(velix::networkwraper::IVelixSessionTrackingService)));
    tracking->NotifySessionOpened(
        {clientId, clientType.GetObjectClass().GetClassValue(), clientType.GetTypeValue(), session},
        velix::network::CEndpointComponent(L"Server", L"Vantorel", self->GetHostName(),
                                           self->GetKey().GetInstanceID()));
}

} // namespace VelixServer::detail
