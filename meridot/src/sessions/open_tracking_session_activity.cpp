#include "meridot/open_tracking_session_activity.h"

#include "drumlet/execution_context.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterOpenTrackingSessionProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(1), false);
}

char const kOpenTrackingExecute[] = "VelixServer::COpenTrackingSessionActivity::Execute";

} // namespace

wchar_t const* const COpenTrackingSessionActivity::m_name = L"OpenTrackingSessionActivity";

SmartPtr<Velix::CDependencyProperty> const COpenTrackingSessionActivity::m_dpClientId = RegisterOpenTrackingSessionProperty(L"ClientId");
SmartPtr<Velix::CDependencyProperty> const COpenTrackingSessionActivity::m_dpSessionId = RegisterOpenTrackingSessionProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const COpenTrackingSessionActivity::m_dpClientComputerName =
    RegisterOpenTrackingSessionProperty(L"ClientComputerName");
SmartPtr<Velix::CDependencyProperty> const COpenTrackingSessionActivity::m_dpOutMessage = RegisterOpenTrackingSessionProperty(L"OutMessage");

COpenTrackingSessionActivity::COpenTrackingSessionActivity() : Velix::CActivity(41)
{
    RegisterProperty(m_dpClientId);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpClientComputerName);
    RegisterProperty(m_dpOutMessage);
}

Velix::CActivity::EStatus COpenTrackingSessionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<velix::messaging::IMessage> reply;
    try {
        std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpSessionId));
        _value_t const clientId = GetValue(m_dpClientId);
        auto const client =
            clientId.has_value() ? value_cast<SmartPtr<Rix::CObjectKey>>(clientId) : SmartPtr<Rix::CObjectKey>();
        // A schema that links no client key asks to track nobody.
        if (!client)
            qe::Guard::ThrowNullArgumentException(L"ClientId", QE_THROW_PLACE(kOpenTrackingExecute));
        std::wstring const computerName = static_cast<std::wstring>(GetValue(m_dpClientComputerName));
        ITrackingService::CClientInfo info;
        info.clientClass = client->GetObjectType().GetObjectClass().GetClassValue();
        info.clientType = client->GetObjectType().GetTypeValue();
        info.computerSid = client->GetInstanceID();
        info.computerName = computerName;
        ITrackingService::COpeningSessionInfo opening;
        opening.time = _time_t::time();
        OpenTrackingSession(provider, {sessionId}, info, opening);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::COpenTrackingSessionActivity::Execute] ", e);
        SmartPtr<velix::network::ICommunicationManagerService> const service(
            CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)));
        SmartPtr<velix::messaging::IMessagingFactories> const factories =
            service->GetCommunicationManager()->GetEnvironment()->GetMessagingFactories();
        reply = factories->CreateExceptionMessage(factories->GetMessageDefaultVersion(), e);
    }
    SetValue(m_dpOutMessage, _value_t(reply));
    return Closed;
}

void COpenTrackingSessionActivity::OpenTrackingSession(SmartPtr<qe::IServiceProvider> const& provider,
                                                       ITrackingService::CSessionInfo const& session,
                                                       ITrackingService::CClientInfo const& client,
                                                       ITrackingService::COpeningSessionInfo const& opening)
{
    SmartPtr<ITrackingService> const tracking(CActivityHelper::GetService(provider, typeid(ITrackingService)));
    tracking->OpenSession(session, client, opening, true);
}

} // namespace VelixServer
