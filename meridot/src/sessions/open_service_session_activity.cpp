#include "meridot/open_service_session_activity.h"

#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/lock.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/open_tracking_session_activity.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/schedule.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/client_info_service.h"
#include "saffen/rix_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"
#include "session_opening.h"

namespace VelixServer {

namespace {

char const kOpenServiceSessionExecute[] = "VelixServer::COpenServiceSessionActivity::Execute";
char const kTracePrefix[] = "[VelixServer::COpenServiceSessionActivity::Execute] ";

SmartPtr<Velix::CDependencyProperty> RegisterOpenServiceSessionProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(1), false);
}

ULONG OpenServiceSessionAttribute(xml::pnode const& node, wchar_t const* name)
{
    return node.get_checked_attribute(name).get_value().as_ulong();
}

// The agent back to its defaults and the session this opening inserted out
// of the model again. Another opener may have put a session under the same
// key meanwhile (or before: that is why the insert failed); it stays. Errors
// here are dropped: the failure that got us here is the one to report.
void Undo(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& agentKey, Rix::CObjectKey const& sessionKey,
          SmartPtr<CSession> const& inserted)
{
    try {
        SmartPtr<CZemService> const agent(rix->Select(agentKey));
        CActivityHelper::ClearServiceState(agent, 0, CZemService::NextMarker);
    } VELIX_CATCH_ALL {
    }
    if (!inserted)
        return;
    try {
        SmartPtr<Rix::CRixObject> const mine(inserted);
        TLock const lock(*rix);
        if (rix->TrySelect(sessionKey).get() == mine.get())
            rix->Delete(sessionKey, nullptr);
    } VELIX_CATCH_ALL {
    }
}

} // namespace

wchar_t const* const COpenServiceSessionActivity::m_name = L"OpenServiceSessionActivity";

SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpInMessage = RegisterOpenServiceSessionProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpServiceKey = RegisterOpenServiceSessionProperty(L"ServiceKey");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpServiceSessionId =
    RegisterOpenServiceSessionProperty(L"ServiceSessionId");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpServiceComputerName =
    RegisterOpenServiceSessionProperty(L"ServiceComputerName");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpUserToken = RegisterOpenServiceSessionProperty(L"UserToken");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpOutMessage = RegisterOpenServiceSessionProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpException = RegisterOpenServiceSessionProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpCollectMessage =
    RegisterOpenServiceSessionProperty(L"CollectMessage");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpCollectService =
    RegisterOpenServiceSessionProperty(L"CollectService");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpTamselClass = RegisterOpenServiceSessionProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpTamselViewType = RegisterOpenServiceSessionProperty(L"TamselView");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpTamselViewMessage =
    RegisterOpenServiceSessionProperty(L"TamselViewMessage");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpTamselConfigType =
    RegisterOpenServiceSessionProperty(L"TamselConfig");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpTamselConfigMessage =
    RegisterOpenServiceSessionProperty(L"TamselConfigMessage");
SmartPtr<Velix::CDependencyProperty> const COpenServiceSessionActivity::m_dpParentServerMessage =
    RegisterOpenServiceSessionProperty(L"ParentServerMessage");

COpenServiceSessionActivity::COpenServiceSessionActivity() : Velix::CActivity(35)
{
    for (auto const& property :
         {m_dpInMessage, m_dpServiceKey, m_dpServiceSessionId, m_dpServiceComputerName, m_dpUserToken, m_dpOutMessage,
          m_dpException, m_dpCollectMessage, m_dpCollectService, m_dpTamselClass, m_dpTamselViewType,
          m_dpTamselViewMessage, m_dpTamselConfigType, m_dpTamselConfigMessage, m_dpParentServerMessage})
        RegisterProperty(property);
    SmartPtr<velix::messaging::IMessage> const none;
    SetValue(m_dpTamselClass, _value_t(std::wstring(L"Console")));
    SetValue(m_dpTamselViewType, _value_t(std::wstring(L"TamselMonitoring")));
    SetValue(m_dpTamselViewMessage, _value_t(none));
    SetValue(m_dpTamselConfigType, _value_t(std::wstring(L"TamselConfiguration")));
    SetValue(m_dpTamselConfigMessage, _value_t(none));
    SetValue(m_dpParentServerMessage, _value_t(none));
}

Velix::CActivity::EStatus COpenServiceSessionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus COpenServiceSessionActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    auto const agentKey = value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpServiceKey));
    std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpServiceSessionId));
    std::wstring const computerName = static_cast<std::wstring>(GetValue(m_dpServiceComputerName));
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    CSessionActionWriter writer(1, 3, 801, 803);
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    Rix::CObjectKey const sessionKey = Rix::MakeObjectKey(L"Session", L"Logic", sessionId);
    // Set once the store holds this opening's session object: the only one
    // a failure may take out again.
    SmartPtr<CSession> inserted;
    // Set once the session's tracking record is open: a failure closes it.
    bool trackingOpened = false;
    // Held until the failure handling below is done.
    std::optional<detail::CSessionIdClaim> claim;

    auto const failed = [&](EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kTracePrefix, e);
        detail::HoldException(*this, m_dpException, e);
        // A step after the reply was made may have failed: nothing of a
        // failed opening goes on to the agent.
        SetValue(m_dpOutMessage, _value_t());
        SetValue(m_dpCollectMessage, _value_t());
        SetValue(m_dpCollectService, _value_t());
        Undo(rix, *agentKey, sessionKey, inserted);
        if (trackingOpened)
            detail::CloseFailedTracking(provider, sessionId, kTracePrefix);
    };

    try {
        HANDLE const token = detail::RequireUserToken(GetValue(m_dpUserToken), kOpenServiceSessionExecute);

        std::wstring userName, userSid;
        CActivityHelper::GetUserInfoFromToken(token, userName, userSid);
        writer.AddParameter(userName);
        writer.AddParameter(userSid);
        writer.AddParameter(computerName);
        writer.AddParameter(agentKey->GetInstanceID());
        writer.AddParameter(sessionId);

        CActivityHelper::CheckSessionAlreadyOpened(model, agentKey);
        SmartPtr<CZemService> const agent(rix->Select(*agentKey));

        ULONG version = 0, build = 0, productType = 0;
        {
            ko::CoInitializeEx const com;
            auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
            xml::pdocument document;
            document.put_xml_text(message->GetBody());
            xml::pnode const distributive = document.get_checked_node(L"/OpenSession/DistributiveVersion");
            version = OpenServiceSessionAttribute(distributive, L"version");
            build = OpenServiceSessionAttribute(distributive, L"build");
            if (distributive.exist_attribute(L"productType"))
                productType = OpenServiceSessionAttribute(distributive, L"productType");
        }

        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        Rix::CObjectKey const selfKey = self->GetKey();
        if (agent->GetParentKey() != selfKey)
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::AgentOfAnotherServer),
                                                      QE_THROW_PLACE(kOpenServiceSessionExecute));
        if (agent->IsCorrupted())
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::AgentCorrupted),
                                                      QE_THROW_PLACE(kOpenServiceSessionExecute));

        SmartPtr<CSession> const session(new CSession(*agentKey, sessionKey));
        session->SetUserName(userName);
        session->SetUserSid(userSid);

        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        // Product type 10 is the server edition, whose agents may run as a
        // domain user.
        ULONG const mask = server->GetSystemSetting().IsDebugMode()
                               ? 128
                               : CActivityHelper::GetAccessMask(token, provider, productType == 10);
        session->SetAccessMask(mask);

        std::wstring const agentClass = agentKey->GetObjectType().GetObjectClass().GetClassValue();
        std::wstring const agentType = agentKey->GetObjectType().GetTypeValue();
        std::wstring const agentId = agentKey->GetInstanceID();
        _time_t const now = _time_t::time();

        // A session id that the store holds already gets no tracking record
        // of this opening: the insert would refuse it. When the session is
        // the client's own (an opening of the same id just ended), that is
        // the refusal to give.
        claim.emplace(sessionId);
        if (rix->TrySelect(sessionKey)) {
            CActivityHelper::CheckSessionAlreadyOpened(model, agentKey);
            qe::Guard::ThrowInvalidOperationException(L"Insert existing object", sessionId,
                                                      QE_THROW_PLACE(kOpenServiceSessionExecute));
        }
        // The tracking record before the session is in the store: a newer
        // opening of the agent may find the session and close it at once,
        // and its close must find the record to end.
        ITrackingService::CClientInfo client;
        client.clientClass = agentClass;
        client.clientType = agentType;
        client.userSid = userSid;
        client.computerSid = agentId;
        client.userName = userName;
        client.computerName = computerName;
        ITrackingService::COpeningSessionInfo opening;
        opening.time = now;
        COpenTrackingSessionActivity::OpenTrackingSession(provider, {sessionId}, client, opening);
        trackingOpened = true;

        {
            // Two openings of one agent must not both pass the check: it is
            // asked again with the insert under the store's lock.
            TLock const lock(*rix);
            CActivityHelper::CheckSessionAlreadyOpened(model, agentKey);
            SmartPtr<Rix::CRixObject> node(session);
            rix->Insert(node);
            inserted = session;
        }

        session->SetVersion(version);
        session->SetBuild(build);
        session->SetProductType(productType);
        agent->SetLastActivity(now);

        SmartPtr<IClientInfoService> const clients(CActivityHelper::GetService(provider, typeid(IClientInfoService)));
        clients->SetLastActivity(IClientInfoService::CClientId(agentClass, agentType, agentId), now);

        CActivityHelper::WriteSessionAction(
            provider, {sessionId}, value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(writer.GetValue()));

        CreateResponse(provider, session);
        CheckLoginCollectEventLog(provider, self, agent);

        Rix::CObjectKey const parent = session->GetParentKey();
        detail::NotifySessionOpened(provider, agentId, parent.GetObjectType(), qe::CGuid(sessionId));

        SmartPtr<ITaskManagerService> const tasks(CActivityHelper::GetService(provider, typeid(ITaskManagerService)));
        tasks->OnClientConnected(agentId);
    } catch (qe::Guard::CDBConnectionLostException const& e) {
        // Without the database the failure cannot be journaled either.
        failed(e);
    } catch (EGeneric const& e) {
        failed(e);
        detail::JournalFailedOpening(provider, writer, e, *this, m_dpException, kTracePrefix);
    } catch (...) {
        // Not a failure this activity answers; the runtime gets it, but not
        // with a session object left in the model.
        Undo(rix, *agentKey, sessionKey, inserted);
        if (trackingOpened)
            detail::CloseFailedTracking(provider, sessionId, kTracePrefix);
        throw;
    }
    return Closed;
}

void COpenServiceSessionActivity::CreateResponse(SmartPtr<qe::IServiceProvider> const& provider,
                                                 SmartPtr<CSession> const& session)
{
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"OpenSession.Response");
    xml::pnode privilege = root << xml::element(L"Privilege");
    privilege << session->GetAccessMask();
    SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, L"OpenSession.Response", document)));
}

void COpenServiceSessionActivity::CheckLoginCollectEventLog(SmartPtr<qe::IServiceProvider> const& provider,
                                                            SmartPtr<CHalcyra> const& server,
                                                            SmartPtr<CZemService> const& agent)
{
    SmartPtr<CSchedule const> const own = server->GetCollectSchedule();
    SmartPtr<CSchedule const> const its = agent->GetCollectSchedule();
    bool const agentAsks = its && its->m_takeLogLogin;
    if (!agentAsks && !(own && own->m_takeLogLogin))
        return;
    CSchedule const& chosen = agentAsks ? *its : *own;

    xml::pdocument document;
    xml::pnode root = document << xml::element(L"CollectEventLog");
    xml::pnode logs = root << xml::element(L"EventLogs");
    auto const ask = [&logs](wchar_t const* type) {
        xml::pnode log = logs << xml::element(L"EventLog");
        log << xml::attribute(L"type") << type;
    };
    if (chosen.m_applicationLog)
        ask(L"Application");
    if (chosen.m_securityLog)
        ask(L"Security");
    if (chosen.m_systemLog)
        ask(L"System");
    // The product's own log is always wanted.
    ask(L"Vantorel");

    Rix::CObjectKey const key = agent->GetKey();
    SetValue(m_dpCollectService, _value_t(std::list<SmartPtr<SmartPtrObj>>{Rix::MakePObjectKey(key)}));
    SetValue(m_dpCollectMessage, _value_t(CActivityHelper::CreateMessage(provider, L"CollectEventLog", document)));
}

} // namespace VelixServer
