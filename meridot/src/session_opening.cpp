#include "session_opening.h"

#include "halcyra/server_info_service.h"
#include "meridot/activity_helper.h"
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
