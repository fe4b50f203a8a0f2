#include "meridot/open_server_session_activity.h"

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/strings.h"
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
#include "qe/sid.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "session_opening.h"

namespace VelixServer {

namespace {

char const kOpenServerSessionExecute[] = "VelixServer::COpenServerSessionActivity::Execute";
char const kOpenServerSessionTrace[] = "[VelixServer::COpenServerSessionActivity::Execute] ";

SmartPtr<Velix::CDependencyProperty> RegisterOpenServerSessionProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(1), false);
}

_value_t OpenServerSessionNoMessage() { return _value_t(SmartPtr<velix::messaging::IMessage>()); }

bool RefuseHeader(SmartPtr<velix::messaging::IMessageHeader>) { return false; }
bool RefuseAttachment(velix::messaging::CItemAttachmentImpl const&) { return false; }

xml::pdocument Document(std::wstring const& text)
{
    xml::pdocument document;
    document.put_xml_text(text);
    return document;
}

// The rights of the child server's caller. A server brought in through a
// federation gateway must come as the gateway's configured user; its domain
// users then count as servers too.
ULONG AccessMask(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& rix,
                 SmartPtr<CHalcyra> const& server, HANDLE token, std::wstring const& userName)
{
    std::wstring const gatewayId = server->GetGateway();
    if (gatewayId.empty())
        return CActivityHelper::GetAccessMask(token, provider, false);
    SmartPtr<Gateway> const gateway(rix->Select(Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", gatewayId)));
    if (strlower(userName) != strlower(COpenServerSessionActivity::GetFullAccountName(gateway->GetUser())))
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::GatewayUserMismatch),
                                                  QE_THROW_PLACE(kOpenServerSessionExecute));
    return CActivityHelper::GetAccessMask(token, provider, true);
}

} // namespace

wchar_t const* const COpenServerSessionActivity::m_name = L"OpenServerSessionActivity";

SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpServerKey = RegisterOpenServerSessionProperty(L"ServerKey");
SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpServerSessionId =
    RegisterOpenServerSessionProperty(L"ServerSessionId");
SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpServerComputerName =
    RegisterOpenServerSessionProperty(L"ServerComputerName");
SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpUserToken = RegisterOpenServerSessionProperty(L"UserToken");
SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpChildServerMessage =
    RegisterOpenServerSessionProperty(L"ChildServerMessage");
SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpParentServerMessage =
    RegisterOpenServerSessionProperty(L"ParentServerMessage");
SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpTamselMessage = RegisterOpenServerSessionProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpTamselClass = RegisterOpenServerSessionProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpTamselType = RegisterOpenServerSessionProperty(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpResponseMessage =
    RegisterOpenServerSessionProperty(L"ResponseMessage");
SmartPtr<Velix::CDependencyProperty> const COpenServerSessionActivity::m_dpException = RegisterOpenServerSessionProperty(L"Exception");

COpenServerSessionActivity::COpenServerSessionActivity() : Velix::CActivity(39)
{
    RegisterProperty(m_dpServerKey);
    RegisterProperty(m_dpServerSessionId);
    RegisterProperty(m_dpServerComputerName);
    RegisterProperty(m_dpUserToken);
    RegisterProperty(m_dpChildServerMessage);
    RegisterProperty(m_dpParentServerMessage);
    RegisterProperty(m_dpTamselMessage);
    RegisterProperty(m_dpTamselClass);
    RegisterProperty(m_dpTamselType);
    RegisterProperty(m_dpResponseMessage);
    RegisterProperty(m_dpException);
    SetValue(m_dpChildServerMessage, OpenServerSessionNoMessage());
    SetValue(m_dpParentServerMessage, OpenServerSessionNoMessage());
    SetValue(m_dpTamselMessage, OpenServerSessionNoMessage());
    SetValue(m_dpTamselClass, _value_t(std::wstring(L"Console")));
    SetValue(m_dpTamselType, _value_t(std::wstring(L"TamselMonitoring")));
}

Velix::CActivity::EStatus COpenServerSessionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

std::wstring COpenServerSessionActivity::GetFullAccountName(std::wstring const& accountName)
{
    qe::CSid const sid = qe::CSid::CreateSidFromAccountName(accountName);
    std::wstring account, domain;
    sid.GetNames(account, domain);
    return domain + L"\\" + account;
}

void COpenServerSessionActivity::CreateDescendingServerMessage(
    SmartPtr<velix::messaging::IMessagingFactories> const& factories)
{
    ko::CoInitializeEx const com;
    xml::pdocument const body =
        Document(L"<GetZemHierarchy><Scale>self</Scale><AcrossFederation>true</AcrossFederation></GetZemHierarchy>");
    SetValue(m_dpChildServerMessage,
             _value_t(factories->CreateMessage(velix::messaging::GetMessageDefaultVersion(), L"GetZemHierarchy", body)));
}

void COpenServerSessionActivity::CreateAscendingMessage(
    SmartPtr<velix::messaging::IMessagingFactories> const& factories)
{
    ko::CoInitializeEx const com;
    xml::pdocument const body =
        Document(L"<ZemConfigurationChanged reason=\"OpenServerSession\"><Hierarchy/></ZemConfigurationChanged>");
    SmartPtr<velix::messaging::IMessage> const message =
        factories->CreateMessage(velix::messaging::GetMessageDefaultVersion(), L"ZemConfigurationChanged", body);
    // The consoles get version, action and body only.
    velix::messaging::HeaderFilter headers;
    headers.Add(&RefuseHeader);
    velix::messaging::IMessage::AttachmentFilter attachments;
    attachments.Add(&RefuseAttachment);
    SmartPtr<velix::messaging::IMessage> const copy = message->Clone(headers, attachments);
    SetValue(m_dpParentServerMessage, _value_t(message));
    SetValue(m_dpTamselMessage, _value_t(copy));
}

Velix::CActivity::EStatus COpenServerSessionActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    auto const serverKey = value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpServerKey));
    std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpServerSessionId));
    std::wstring const computerName = static_cast<std::wstring>(GetValue(m_dpServerComputerName));
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    Rix::CObjectKey const sessionKey = Rix::MakeObjectKey(L"Session", L"Logic", sessionId);
    CSessionActionWriter writer(1, 3, 801, 803);

    // Only the session this opening inserted goes again. The server is
    // switched off unless a session remains below it: then it belongs to an
    // opening that succeeded, and the server is that opening's.
    bool sessionInserted = false;
    // Set once the session's tracking record is open: a failure closes it.
    bool trackingOpened = false;
    // Held until the failure handling below is done.
    std::optional<detail::CSessionIdClaim> claim;
    auto const undo = [&] {
        if (trackingOpened)
            detail::CloseFailedTracking(provider, sessionId, kOpenServerSessionTrace);
        try {
            if (sessionInserted)
                rix->Delete(sessionKey, nullptr);
        } VELIX_CATCH_ALL {
        }
        try {
            SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
            // Under the lock, so that no opening inserts its session between
            // the look and the switch.
            TLock const lock(*rix);
            SmartPtr<CHalcyra> const server(rix->Select(*serverKey));
            if (rix->SelectChild(*serverKey, Rix::MakeObjectType(L"Session", L"Logic")).empty())
                CActivityHelper::SetServerState(rix, server, self, CHalcyra::Off);
        } VELIX_CATCH_ALL {
        }
        SetValue(m_dpChildServerMessage, OpenServerSessionNoMessage());
        SetValue(m_dpParentServerMessage, OpenServerSessionNoMessage());
        SetValue(m_dpTamselMessage, OpenServerSessionNoMessage());
    };

    try {
        qe::CGuid const session(sessionId);
        SmartPtr<CHalcyra> const server(rix->Select(*serverKey));
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        if (!(server->GetParentKey() == self->GetKey()))
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::ServerOfAnotherServer),
                                                      QE_THROW_PLACE(kOpenServerSessionExecute));
        if (server->IsCorrupted())
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::ServerCorrupted),
                                                      QE_THROW_PLACE(kOpenServerSessionExecute));

        HANDLE const token = detail::RequireUserToken(GetValue(m_dpUserToken), kOpenServerSessionExecute);
        std::wstring userName, userSid;
        CActivityHelper::GetUserInfoFromToken(token, userName, userSid);
        writer.AddParameter(userName);
        writer.AddParameter(userSid);
        writer.AddParameter(computerName);
        writer.AddParameter(serverKey->GetInstanceID());
        writer.AddParameter(sessionId);
        ULONG const mask = AccessMask(provider, rix, server, token, userName);

        SmartPtr<CSession> const record(new CSession(*serverKey, sessionKey));
        record->SetUserName(userName);
        record->SetUserSid(userSid);
        record->SetAccessMask(mask);
        // A session still held refuses the opening before it has a tracking
        // record; the look under the lock below catches a racing one.
        CActivityHelper::CheckSessionAlreadyOpened(model, serverKey);
        // A session id that the store holds already gets no tracking record
        // of this opening: the insert would refuse it. When the session is
        // the client's own (an opening of the same id just ended), that is
        // the refusal to give.
        claim.emplace(sessionId);
        if (rix->TrySelect(sessionKey)) {
            CActivityHelper::CheckSessionAlreadyOpened(model, serverKey);
            qe::Guard::ThrowInvalidOperationException(L"Insert existing object", sessionId,
                                                      QE_THROW_PLACE(kOpenServerSessionExecute));
        }
        // The tracking record before the session is in the store: a newer
        // opening of the child may find the session and close it at once,
        // and its close must find the record to end.
        Rix::CObjectType const serverType = serverKey->GetObjectType();
        ITrackingService::CClientInfo client;
        client.clientClass = serverType.GetObjectClass().GetClassValue();
        client.clientType = serverType.GetTypeValue();
        client.userSid = userSid;
        client.computerSid = serverKey->GetInstanceID();
        client.userName = userName;
        client.computerName = computerName;
        ITrackingService::COpeningSessionInfo opening;
        opening.time = _time_t::time();
        COpenTrackingSessionActivity::OpenTrackingSession(provider, {sessionId}, client, opening);
        trackingOpened = true;

        {
            TLock const lock(*rix);
            CActivityHelper::CheckSessionAlreadyOpened(model, serverKey);
            SmartPtr<Rix::CRixObject> node(record);
            rix->Insert(node);
            sessionInserted = true;
            CActivityHelper::SetServerState(rix, server, self, CHalcyra::On);
        }
        CActivityHelper::WriteSessionAction(
            provider, {sessionId}, value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(writer.GetValue()));
        Rix::CObjectKey const parent = record->GetParentKey();
        detail::NotifySessionOpened(provider, parent.GetInstanceID(), parent.GetObjectType(), session);

        SmartPtr<velix::messaging::IMessage> const reply =
            CActivityHelper::CreateMessage(provider, L"OpenSession.Response");
        SmartPtr<velix::network::ICommunicationManagerService> const communication(
            CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)));
        SmartPtr<velix::messaging::IMessagingFactories> const factories =
            communication->GetCommunicationManager()->GetEnvironment()->GetMessagingFactories();
        CreateDescendingServerMessage(factories);
        CreateAscendingMessage(factories);
        SetValue(m_dpResponseMessage, _value_t(reply));
        // What lies below the child (its servers' and agents' state) comes
        // from the child itself: its configuration is asked for when the next
        // configuration load ends, and the reload flag brings that load at the
        // directory's next poll.
        SmartPtr<Halcyra::IServerInfoService> const info(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        info->AddConfigurationRequest(serverKey);
        info->SetReloadRequired(true);
    } catch (qe::Guard::CDBConnectionLostException const& e) {
        CActivityHelper::WriteTraceEx(provider, kOpenServerSessionTrace, e);
        detail::HoldException(*this, m_dpException, e);
        undo();
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kOpenServerSessionTrace, e);
        detail::HoldException(*this, m_dpException, e);
        undo();
        detail::JournalFailedOpening(provider, writer, e, *this, m_dpException, kOpenServerSessionTrace);
    } catch (...) {
        // No half-open session may outlive an exception this activity does not handle.
        undo();
        throw;
    }
    return Closed;
}

} // namespace VelixServer
