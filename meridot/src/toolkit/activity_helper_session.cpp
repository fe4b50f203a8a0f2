// The toolkit's session closing, the state resets of servers and agents it
// sets off, and the session-action journal.

#include "meridot/activity_helper.h"
#include "meridot/close_tracking_session_activity.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "meridot/write_session_action_activity.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/session_tracking.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/client_info_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

SmartPtr<Rix::IRix> ActivityHelperSessionStore(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    return model->GetRix();
}

// The journal, tracking and announcement steps both closes end with.
void Finish(SmartPtr<qe::IServiceProvider> const& provider, Rix::CObjectKey const& client,
            Rix::CObjectKey const& sessionKey, CSessionActionWriter& writer, bool requested)
{
    ITrackingService::CSessionInfo const session{sessionKey.GetInstanceID()};
    CActivityHelper::WriteSessionAction(
        provider, session, value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(writer.GetValue()));
    ITrackingService::CClosingSessionInfo closing;
    closing.time = _time_t::time();
    closing.exitCode = requested ? 0 : 1;
    CCloseTrackingSessionActivity::CloseTrackingSession(provider, session, closing);
    SmartPtr<velix::networkwraper::IVelixSessionTrackingService> const tracking(
        CActivityHelper::GetService(provider, typeid(velix::networkwraper::IVelixSessionTrackingService)));
    tracking->NotifySessionClosed({client.GetInstanceID(), client.GetObjectType().GetObjectClass().GetClassValue(),
                                   client.GetObjectType().GetTypeValue(), qe::CGuid(sessionKey.GetInstanceID())});
}

} // namespace

void CActivityHelper::CloseSession(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CZemService> const& agent,
                                   Rix::CObjectKey const& sessionKey, bool requested, bool removed)
{
    SmartPtr<Rix::IRix> const rix = ActivityHelperSessionStore(provider);
    // The session first: a close of a session the model does not hold
    // changes nothing, not even the agent's state.
    SmartPtr<CSession> const session(rix->Select(sessionKey));
    ClearServiceState(agent, 0,
                      !requested && removed ? CZemService::KeepMarker : CZemService::NextMarker);
    CSessionActionWriter writer(2, 3, 802, 803);
    try {
        writer.AddParameter(session->GetUserName());
        writer.AddParameter(session->GetUserSid());
        writer.AddParameter(agent->GetHostName());
        writer.AddParameter(agent->GetKey().GetInstanceID());
        writer.AddParameter(sessionKey.GetInstanceID());
    } catch (EGeneric const& e) {
        writer.SetError(e);
    }
    rix->Delete(sessionKey, nullptr);
    Rix::CObjectKey const key = agent->GetKey();
    SmartPtr<IClientInfoService> const clients(GetService(provider, typeid(IClientInfoService)));
    clients->SetLastActivity(IClientInfoService::CClientId(key.GetObjectType().GetObjectClass().GetClassValue(),
                                                           key.GetObjectType().GetTypeValue(), key.GetInstanceID()),
                             _time_t::time());
    Finish(provider, key, sessionKey, writer, requested);
}

void CActivityHelper::CloseSession(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& server,
                                   Rix::CObjectKey const& sessionKey, bool requested, bool)
{
    SmartPtr<Rix::IRix> const rix = ActivityHelperSessionStore(provider);
    CSessionActionWriter writer(2, 3, 802, 803);
    try {
        SmartPtr<CSession> const session(rix->Select(sessionKey));
        writer.AddParameter(session->GetUserName());
        writer.AddParameter(session->GetUserSid());
        writer.AddParameter(server->GetHostName());
        writer.AddParameter(server->GetKey().GetInstanceID());
        writer.AddParameter(sessionKey.GetInstanceID());
        SetServerState(rix, server, GetSelfServer(provider), CHalcyra::Off);
    } catch (EGeneric const& e) {
        writer.SetError(e);
    }
    rix->Delete(sessionKey, nullptr);
    Finish(provider, server->GetKey(), sessionKey, writer, requested);
}

void CActivityHelper::CheckSessionAlreadyOpened(SmartPtr<IRixService> const& model,
                                                SmartPtr<Rix::CObjectKey> const& clientKey)
{
    Rix::ObjectList const sessions =
        model->GetRix()->SelectChild(*clientKey, Rix::MakeObjectType(L"Session", L"Logic"));
    if (sessions.empty())
        return;
    std::wstring const kind = clientKey->GetObjectType().GetObjectClass().GetClassValue();
    unsigned const text = kind == L"Service"   ? msg::AgentSessionOpen
                          : kind == L"Server"  ? msg::ServerSessionOpen
                          : kind == L"Console" ? msg::ConsoleSessionOpen
                                               : msg::ClientSessionOpen;
    qe::Guard::ThrowInvalidOperationException(
        FormatResourceMessage(text, sessions.front()->GetKey().GetInstanceID(), clientKey->GetInstanceID()),
        QE_THROW_PLACE("VelixServer::CActivityHelper::CheckSessionAlreadyOpened"));
}

void CActivityHelper::SetServerState(SmartPtr<Rix::IRix> const& rix, SmartPtr<CHalcyra> const& server,
                                     SmartPtr<CHalcyra> const& own, ULONG state)
{
    if (state == CHalcyra::Off && server->GetState() == CHalcyra::On) {
        server->ClearGhostServices();
        std::set<SmartPtr<CHalcyra>> handled;
        if (server.get() != own.get())
            handled.insert(own);
        ResetObjectStateRecursive(rix, server, handled);
    }
    server->SetState(static_cast<CHalcyra::EServerState>(state));
}

void CActivityHelper::ResetObjectStateRecursive(SmartPtr<Rix::IRix> const& rix, SmartPtr<CHalcyra> const& server,
                                                std::set<SmartPtr<CHalcyra>>& handled)
{
    handled.insert(server);
    server->SetState(CHalcyra::Off);
    Rix::IRix::CConstPredicateHelper<ObjectFilter> const filter(ObjectFilter(ObjectFilter::Intact, 3));
    Rix::CObjectKey const key = server->GetKey();
    for (auto const& object : rix->SelectChild(key, Rix::MakeObjectClass(L"Server"), &filter)) {
        SmartPtr<CHalcyra> const child(object);
        if (!handled.count(child))
            ResetObjectStateRecursive(rix, child, handled);
    }
    for (auto const& object : rix->SelectChild(key, Rix::MakeObjectClass(L"Service"), &filter)) {
        SmartPtr<CZemService> const agent(object);
        ClearServiceState(agent, 0, CZemService::SenderMarker);
        agent->SetUaMarker(0);
        agent->ResetMarkers();
    }
}

void CActivityHelper::ClearServiceState(SmartPtr<CZemService> const& agent, ULONG marker, ULONG strategy)
{
    CZemService::CState const current = agent->GetState()->m_value;
    CZemService::CState state;
    state.m_ginaMode = current.m_ginaMode;
    state.m_authenticationMode = current.m_authenticationMode;
    agent->SetState(state, marker, static_cast<CZemService::EMarkerStrategy>(strategy));
}

void CActivityHelper::ResetServiceState(SmartPtr<CZemService> const& agent, ULONG strategy)
{
    CZemService::CState const current = agent->GetState()->m_value;
    CZemService::CState state;
    state.m_teReady = current.m_teReady;
    state.m_teReadyDescription = current.m_teReadyDescription;
    state.m_sandReady = current.m_sandReady;
    state.m_sandReadyDescription = current.m_sandReadyDescription;
    agent->SetState(state, 0, static_cast<CZemService::EMarkerStrategy>(strategy));
}

// The tracking switch lives in the journal-entry activity's writer alone.
void CActivityHelper::WriteSessionAction(SmartPtr<qe::IServiceProvider> const& provider,
                                         ITrackingService::CSessionInfo const& session,
                                         SmartPtr<ITrackingService::CSessionActionInfo> const& record)
{
    if (!record)
        qe::Guard::ThrowNullArgumentException(L"record",
                                              QE_THROW_PLACE("VelixServer::CActivityHelper::WriteSessionAction"));
    CWriteSessionActionActivity::WriteSessionAction(provider, session, *record);
}

void CActivityHelper::WriteSessionAction(SmartPtr<qe::IServiceProvider> const& provider,
                                         ITrackingService::CSessionInfo const& session, std::uint32_t eventAction,
                                         std::uint32_t messageTemplate, std::int32_t result,
                                         std::list<std::wstring> parameters)
{
    SmartPtr<ITrackingService::CSessionActionInfo> const record(new ITrackingService::CSessionActionInfo);
    record->eventCode = eventAction;
    record->messageTemplate = messageTemplate;
    record->result = static_cast<std::uint32_t>(result);
    record->time = _time_t::time();
    record->parameters = std::move(parameters);
    CWriteSessionActionActivity::WriteSessionAction(provider, session, *record);
}

void CActivityHelper::WriteSessionAction(SmartPtr<qe::IServiceProvider> const& provider,
                                         ITrackingService::CSessionInfo const& session, std::uint32_t eventAction,
                                         std::uint32_t messageTemplate, std::int32_t result)
{
    WriteSessionAction(provider, session, eventAction, messageTemplate, result, std::list<std::wstring>());
}

void CActivityHelper::WriteSessionAction(SmartPtr<qe::IServiceProvider> const& provider,
                                         ITrackingService::CSessionInfo const& session, std::uint32_t eventAction,
                                         std::uint32_t messageTemplate, std::int32_t result,
                                         std::wstring const& parameter)
{
    WriteSessionAction(provider, session, eventAction, messageTemplate, result, std::list<std::wstring>{parameter});
}

} // namespace VelixServer
