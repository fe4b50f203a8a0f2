#include "meridot/close_session_activities.h"

#include <string>

#include "drumlet/execution_context.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/close_tracking_session_activity.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/session_tracking.h"
#include "rix/rix.h"
#include "rixserver/console.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;

SmartPtr<Velix::CDependencyProperty> RegisterCloseSessionProperty(wchar_t const* name, bool flag = false)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(1), flag);
}

SmartPtr<Rix::IRix> CloseSessionStore(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    return model->GetRix();
}

Rix::CObjectKey SessionKey(std::wstring const& sessionId) { return Rix::MakeObjectKey(L"Session", L"Logic", sessionId); }

Rix::CObjectKey ReadKey(Velix::CActivity const& activity, SmartPtr<Velix::CDependencyProperty> const& property,
                        char const* function)
{
    auto const key = value_cast<SmartPtr<Rix::CObjectKey>>(activity.GetValue(property));
    if (!key)
        qe::Guard::ThrowNullArgumentException(property->GetName(), QE_THROW_PLACE(function));
    return *key;
}

std::wstring ReadText(Velix::CActivity const& activity, SmartPtr<Velix::CDependencyProperty> const& property)
{
    return static_cast<std::wstring>(activity.GetValue(property));
}

// The request of a close asked for; null for a termination, which leaves the
// property empty or holding no message.
SmartPtr<IMessage> HeldMessage(_value_t const& value)
{
    if (!value.has_value() || !value.is_object())
        return {};
    return value_cast<SmartPtr<IMessage>>(value);
}

// The session of the client being closed. The key and the id of a request
// are the sender's claims: a session under another client is not theirs to
// end, and refusing it here leaves that client and its session untouched.
SmartPtr<CSession> OwnedSession(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& sessionKey,
                                Rix::CObjectKey const& owner, char const* function)
{
    SmartPtr<CSession> const session(rix->Select(sessionKey));
    if (!(session->GetParentKey() == owner))
        qe::Guard::ThrowPrivilegeNotHeldException(QE_THROW_PLACE(function));
    return session;
}

SmartPtr<qe::CExceptionHolder> CloseSessionHold(EGeneric const& e) { return SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e)); }

char const kServiceExecute[] = "VelixServer::CCloseServiceSessionActivity::Execute";
char const kConsoleExecute[] = "VelixServer::CCloseConsoleSessionActivity::Execute";
char const kServerExecute[] = "VelixServer::CCloseServerSessionActivity::Execute";

} // namespace

SmartPtr<IMessage> MakeParentServerCopy(SmartPtr<IMessage> const& notice)
{
    velix::messaging::HeaderFilter headers;
    headers.Add([](SmartPtr<velix::messaging::IMessageHeader> header) { return header->GetName() == L"Source"; });
    IMessage::AttachmentFilter attachments;
    attachments.Add([](velix::messaging::CItemAttachmentImpl const&) { return true; });
    return notice->Clone(headers, attachments);
}

// ---------------------------------------------------------------------------
// Agents.

wchar_t const* const CCloseServiceSessionActivity::m_name = L"CloseServiceSessionActivity";

SmartPtr<Velix::CDependencyProperty> const CCloseServiceSessionActivity::m_dpServiceKey = RegisterCloseSessionProperty(L"ServiceKey");
SmartPtr<Velix::CDependencyProperty> const CCloseServiceSessionActivity::m_dpServiceSessionId =
    RegisterCloseSessionProperty(L"ServiceSessionId");
SmartPtr<Velix::CDependencyProperty> const CCloseServiceSessionActivity::m_dpMessage = RegisterCloseSessionProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CCloseServiceSessionActivity::m_dpTamselClass = RegisterCloseSessionProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CCloseServiceSessionActivity::m_dpTamselType = RegisterCloseSessionProperty(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CCloseServiceSessionActivity::m_dpTamselMessage =
    RegisterCloseSessionProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CCloseServiceSessionActivity::m_dpParentServerMessage =
    RegisterCloseSessionProperty(L"ParentServerMessage");
SmartPtr<Velix::CDependencyProperty> const CCloseServiceSessionActivity::m_dpException = RegisterCloseSessionProperty(L"Exception");

CCloseServiceSessionActivity::CCloseServiceSessionActivity() : Velix::CActivity(47)
{
    RegisterProperty(m_dpServiceKey);
    RegisterProperty(m_dpServiceSessionId);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpTamselClass);
    RegisterProperty(m_dpTamselType);
    RegisterProperty(m_dpTamselMessage);
    RegisterProperty(m_dpParentServerMessage);
    RegisterProperty(m_dpException);
    SetValue(m_dpTamselClass, _value_t(std::wstring(L"Console")));
    SetValue(m_dpTamselType, _value_t(std::wstring(L"TamselMonitoring")));
    SetValue(m_dpTamselMessage, _value_t(SmartPtr<IMessage>()));
    SetValue(m_dpParentServerMessage, _value_t(SmartPtr<IMessage>()));
}

Velix::CActivity::EStatus CCloseServiceSessionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CCloseServiceSessionActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        SmartPtr<Rix::IRix> const rix = CloseSessionStore(provider);
        Rix::CObjectKey const agentKey = ReadKey(*this, m_dpServiceKey, kServiceExecute);
        SmartPtr<CZemService> const agent(rix->Select(agentKey));
        Rix::CObjectKey const sessionKey = SessionKey(ReadText(*this, m_dpServiceSessionId));
        bool const requested = static_cast<bool>(HeldMessage(GetValue(m_dpMessage)));
        OwnedSession(rix, sessionKey, agentKey, kServiceExecute);
        CActivityHelper::CloseSession(provider, agent, sessionKey, requested, false);

        SmartPtr<IMessage> const notice = CreateMessage(provider, agent);
        SetValue(m_dpTamselMessage, _value_t(notice));
        SetValue(m_dpParentServerMessage, _value_t(MakeParentServerCopy(notice)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CCloseServiceSessionActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(CloseSessionHold(e)));
    }
}

SmartPtr<IMessage> CCloseServiceSessionActivity::CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                              SmartPtr<CZemService> const& agent)
{
    ko::CoInitializeEx const com;
    xml::pdocument document;
    xml::pnode objects = document << xml::element(L"PutZemConfiguration") << xml::element(L"ZemConfiguration") <<
                         xml::element(L"ZemObjects");
    xml::pnode element = CActivityHelper::SaveHeader(objects, agent);
    CActivityHelper::SaveState(element, agent);
    CActivityHelper::SaveUserSessions(element, agent);
    {
        TLock const lock(*agent);
        CActivityHelper::SaveStatistics(element, agent);
    }

    SmartPtr<IMessage> const message = CActivityHelper::CreateMessage(provider, L"PutZemConfiguration", document);
    Rix::CObjectKey const key = agent->GetKey();
    SmartPtr<velix::network::CEndpointAddress> const source(new velix::network::CEndpointAddress(
        velix::network::CEndpointComponent(key.GetObjectType().GetObjectClass().GetClassValue(),
                                           key.GetObjectType().GetTypeValue(), L"CName", key.GetInstanceID())));
    message->GetHeaders()->Add(velix::messaging::HeaderKey(L"Source", velix::messaging::EnvelopeNamespace),
                               _value_t(source));
    return message;
}

// ---------------------------------------------------------------------------
// Consoles.

wchar_t const* const CCloseConsoleSessionActivity::m_name = L"CloseConsoleSessionActivity";

SmartPtr<Velix::CDependencyProperty> const CCloseConsoleSessionActivity::m_dpConsoleKey = RegisterCloseSessionProperty(L"ConsoleKey");
SmartPtr<Velix::CDependencyProperty> const CCloseConsoleSessionActivity::m_dpConsoleSessionId =
    RegisterCloseSessionProperty(L"ConsoleSessionId");
SmartPtr<Velix::CDependencyProperty> const CCloseConsoleSessionActivity::m_dpMessage = RegisterCloseSessionProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CCloseConsoleSessionActivity::m_dpException = RegisterCloseSessionProperty(L"Exception");

CCloseConsoleSessionActivity::CCloseConsoleSessionActivity() : Velix::CActivity(49)
{
    RegisterProperty(m_dpConsoleKey);
    RegisterProperty(m_dpConsoleSessionId);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CCloseConsoleSessionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CCloseConsoleSessionActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        SmartPtr<Rix::IRix> const rix = CloseSessionStore(provider);
        CSessionActionWriter writer(2, 3, 802, 803);

        Rix::CObjectKey const clientKey = ReadKey(*this, m_dpConsoleKey, kConsoleExecute);
        std::wstring const sessionId = ReadText(*this, m_dpConsoleSessionId);
        Rix::CObjectType const type = clientKey.GetObjectType();
        std::wstring const consoleClass = type.GetObjectClass().GetClassValue();
        std::wstring const consoleType = type.GetTypeValue();
        // A console's object is keyed by its session, not by the console's id.
        Rix::CObjectKey const consoleKey = Rix::MakeObjectKey(consoleClass, consoleType, sessionId);
        Rix::CObjectKey const sessionKey = SessionKey(sessionId);

        SmartPtr<CSession> const session = OwnedSession(rix, sessionKey, consoleKey, kConsoleExecute);
        SmartPtr<CZemConsole> const console(rix->Select(consoleKey));
        SmartPtr<IMessage> const request = HeldMessage(GetValue(m_dpMessage));

        try {
            writer.AddParameter(session->GetUserName());
            writer.AddParameter(session->GetUserSid());
            std::wstring const host = console->GetConsoleId();
            std::wstring name;
            if (request) {
                name = request->GetHeaders()->GetWellKnownHeaders().GetFrom()->GetComponent().GetName();
            } else {
                name = GetComputerNameBySid(host);
                if (name.empty())
                    name = LoadResourceString(msg::DefaultParameter);
            }
            writer.AddParameter(name);
            writer.AddParameter(host);
            writer.AddParameter(sessionId);
        } catch (EGeneric const& e) {
            writer.SetError(e);
        }

        // Deleting the console object alone would leave its session behind as
        // a root object, and the session id would still pass the dispatcher's
        // session check: both go.
        rix->Delete(sessionKey, nullptr);
        rix->Delete(consoleKey, nullptr);

        ITrackingService::CSessionInfo const tracked{sessionId};
        CActivityHelper::WriteSessionAction(
            provider, tracked, value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(writer.GetValue()));
        ITrackingService::CClosingSessionInfo closing;
        closing.time = _time_t::time();
        closing.exitCode = request ? 0 : 1;
        CCloseTrackingSessionActivity::CloseTrackingSession(provider, tracked, closing);

        SmartPtr<velix::networkwraper::IVelixSessionTrackingService> const network(
            CActivityHelper::GetService(provider, typeid(velix::networkwraper::IVelixSessionTrackingService)));
        network->NotifySessionClosed({sessionId, consoleClass, consoleType, qe::CGuid(sessionId)});
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CCloseConsoleSessionActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(CloseSessionHold(e)));
    }
}

// ---------------------------------------------------------------------------
// Child servers.

wchar_t const* const CCloseServerSessionActivity::m_name = L"CloseServerSessionActivity";

SmartPtr<Velix::CDependencyProperty> const CCloseServerSessionActivity::m_dpServerKey = RegisterCloseSessionProperty(L"ServerKey");
SmartPtr<Velix::CDependencyProperty> const CCloseServerSessionActivity::m_dpServerSessionId =
    RegisterCloseSessionProperty(L"ServerSessionId");
SmartPtr<Velix::CDependencyProperty> const CCloseServerSessionActivity::m_dpMessage = RegisterCloseSessionProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CCloseServerSessionActivity::m_dpTamselClass = RegisterCloseSessionProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CCloseServerSessionActivity::m_dpTamselType = RegisterCloseSessionProperty(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CCloseServerSessionActivity::m_dpTamselMessage =
    RegisterCloseSessionProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CCloseServerSessionActivity::m_dpParentServerMessage =
    RegisterCloseSessionProperty(L"ParentServerMessage");
SmartPtr<Velix::CDependencyProperty> const CCloseServerSessionActivity::m_dpException = RegisterCloseSessionProperty(L"Exception");

CCloseServerSessionActivity::CCloseServerSessionActivity() : Velix::CActivity(51)
{
    RegisterProperty(m_dpServerKey);
    RegisterProperty(m_dpServerSessionId);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpTamselClass);
    RegisterProperty(m_dpTamselType);
    RegisterProperty(m_dpTamselMessage);
    RegisterProperty(m_dpParentServerMessage);
    RegisterProperty(m_dpException);
    SetValue(m_dpTamselClass, _value_t(std::wstring(L"Console")));
    SetValue(m_dpTamselType, _value_t(std::wstring(L"TamselMonitoring")));
    SetValue(m_dpTamselMessage, _value_t(SmartPtr<IMessage>()));
    SetValue(m_dpParentServerMessage, _value_t(SmartPtr<IMessage>()));
}

Velix::CActivity::EStatus CCloseServerSessionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CCloseServerSessionActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        SmartPtr<Rix::IRix> const rix = CloseSessionStore(provider);
        Rix::CObjectKey const sessionKey = SessionKey(ReadText(*this, m_dpServerSessionId));
        Rix::CObjectKey const serverKey = ReadKey(*this, m_dpServerKey, kServerExecute);
        SmartPtr<CHalcyra> const server(rix->Select(serverKey));
        bool const requested = static_cast<bool>(HeldMessage(GetValue(m_dpMessage)));
        // A session already gone stops the close: its tracking session was
        // ended by whichever close removed it.
        OwnedSession(rix, sessionKey, serverKey, kServerExecute);
        CActivityHelper::CloseSession(provider, server, sessionKey, requested, false);

        ko::CoInitializeEx const com;
        xml::pdocument document;
        xml::pnode root = document << xml::element(L"ZemConfigurationChanged");
        root << xml::attribute(L"reason") << L"CloseServerSession";
        root << xml::element(L"Hierarchy");
        SmartPtr<IMessage> const notice =
            CActivityHelper::CreateMessage(provider, L"ZemConfigurationChanged", document);
        SetValue(m_dpTamselMessage, _value_t(notice));
        SetValue(m_dpParentServerMessage, _value_t(MakeParentServerCopy(notice)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CCloseServerSessionActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(CloseSessionHold(e)));
    }
}

// ---------------------------------------------------------------------------
// The termination root.

wchar_t const* const CTerminateSessionActivity::m_name = L"TerminateSessionActivity";

SmartPtr<Velix::CDependencyProperty> const CTerminateSessionActivity::m_dpClientKey = RegisterCloseSessionProperty(L"ClientKey", true);
SmartPtr<Velix::CDependencyProperty> const CTerminateSessionActivity::m_dpClientSessionId =
    RegisterCloseSessionProperty(L"ClientSessionId");
SmartPtr<Velix::CDependencyProperty> const CTerminateSessionActivity::m_dpMessage = RegisterCloseSessionProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CTerminateSessionActivity::m_dpException = RegisterCloseSessionProperty(L"Exception");

CTerminateSessionActivity::CTerminateSessionActivity() : Velix::CSequenceActivity(53)
{
    RegisterProperty(m_dpClientKey);
    RegisterProperty(m_dpClientSessionId);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

} // namespace VelixServer
