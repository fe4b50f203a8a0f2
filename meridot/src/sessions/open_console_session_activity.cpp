#include "meridot/open_console_session_activity.h"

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
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/console.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "session_opening.h"

namespace VelixServer {

namespace {

char const kOpenConsoleSessionExecute[] = "VelixServer::COpenConsoleSessionActivity::Execute";
char const kOpenConsoleSessionTrace[] = "[VelixServer::COpenConsoleSessionActivity::Execute] ";

SmartPtr<Velix::CDependencyProperty> RegisterOpenConsoleSessionProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(1), false);
}

// The console generation this server talks to: the high half of the
// reported version.
constexpr ULONG kConsoleGeneration = 8;

void CheckConsoleVersion(SmartPtr<velix::messaging::IMessage> const& message)
{
    if (!message)
        qe::Guard::ThrowNullArgumentException(L"Message", QE_THROW_PLACE(kOpenConsoleSessionExecute));
    ko::CoInitializeEx const com;
    xml::pdocument body;
    body.put_xml_text(message->GetBody());
    ULONG const version = body.get_checked_node(L"/OpenSession/DistributiveVersion")
                              .get_checked_attribute(L"version")
                              .get_value()
                              .as_ulong();
    if ((version >> 16) != kConsoleGeneration)
        qe::Guard::ThrowInvalidOperationException(L"OpenSession", LoadResourceString(msg::ConsoleVersionNotSupported),
                                                  QE_THROW_PLACE(kOpenConsoleSessionExecute));
}

bool IsDebugMode(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<Halcyra::IServerInfoService> const server(provider->Get(typeid(Halcyra::IServerInfoService)));
    return server && server->GetSystemSetting().IsDebugMode();
}

SmartPtr<velix::messaging::IMessage> CreateResponse(SmartPtr<qe::IServiceProvider> const& provider, ULONG mask)
{
    ko::CoInitializeEx const com;
    xml::pdocument document;
    document.put_xml_text(L"<OpenSession.Response><Privilege>" + std::to_wstring(mask) +
                          L"</Privilege></OpenSession.Response>");
    return CActivityHelper::CreateMessage(provider, L"OpenSession.Response", document);
}

} // namespace

wchar_t const* const COpenConsoleSessionActivity::m_name = L"OpenConsoleSessionActivity";

SmartPtr<Velix::CDependencyProperty> const COpenConsoleSessionActivity::m_dpMessage = RegisterOpenConsoleSessionProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const COpenConsoleSessionActivity::m_dpConsoleKey = RegisterOpenConsoleSessionProperty(L"ConsoleKey");
SmartPtr<Velix::CDependencyProperty> const COpenConsoleSessionActivity::m_dpConsoleSessionId =
    RegisterOpenConsoleSessionProperty(L"ConsoleSessionId");
SmartPtr<Velix::CDependencyProperty> const COpenConsoleSessionActivity::m_dpConsoleComputerName =
    RegisterOpenConsoleSessionProperty(L"ConsoleComputerName");
SmartPtr<Velix::CDependencyProperty> const COpenConsoleSessionActivity::m_dpUserToken = RegisterOpenConsoleSessionProperty(L"UserToken");
SmartPtr<Velix::CDependencyProperty> const COpenConsoleSessionActivity::m_dpResponseMessage =
    RegisterOpenConsoleSessionProperty(L"ResponseMessage");
SmartPtr<Velix::CDependencyProperty> const COpenConsoleSessionActivity::m_dpException = RegisterOpenConsoleSessionProperty(L"Exception");

COpenConsoleSessionActivity::COpenConsoleSessionActivity() : Velix::CActivity(37)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpConsoleKey);
    RegisterProperty(m_dpConsoleSessionId);
    RegisterProperty(m_dpConsoleComputerName);
    RegisterProperty(m_dpUserToken);
    RegisterProperty(m_dpResponseMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus COpenConsoleSessionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus COpenConsoleSessionActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    auto const consoleKey = value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpConsoleKey));
    std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpConsoleSessionId));
    std::wstring const consoleId = consoleKey->GetInstanceID();
    std::wstring const computerName = static_cast<std::wstring>(GetValue(m_dpConsoleComputerName));
    Rix::CObjectType const consoleType = consoleKey->GetObjectType();
    // One console object per session: the session id is its instance id.
    SmartPtr<Rix::CObjectKey> const tamselKey = Rix::MakePObjectKey(
        consoleType.GetObjectClass().GetClassValue(), consoleType.GetTypeValue(), sessionId);
    Rix::CObjectKey const sessionKey = Rix::MakeObjectKey(L"Session", L"Logic", sessionId);
    CSessionActionWriter writer(1, 3, 801, 803);

    // What this opening put into the store, and only that, goes again when
    // it fails: an object of the same key may be another opening's.
    bool tamselInserted = false;
    bool sessionInserted = false;
    auto const undo = [&] {
        try {
            if (sessionInserted)
                rix->Delete(sessionKey, nullptr);
        } VELIX_CATCH_ALL {
        }
        try {
            if (tamselInserted)
                rix->Delete(*tamselKey, nullptr);
        } VELIX_CATCH_ALL {
        }
    };

    try {
        CheckConsoleVersion(value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage)));
        // Read before anything is inserted, so that the announcement cannot
        // fail on it afterwards.
        qe::CGuid const session(sessionId);

        HANDLE const token = detail::RequireUserToken(GetValue(m_dpUserToken), kOpenConsoleSessionExecute);
        std::wstring userName, userSid;
        CActivityHelper::GetUserInfoFromToken(token, userName, userSid);
        writer.AddParameter(userName);
        writer.AddParameter(userSid);
        writer.AddParameter(computerName);
        writer.AddParameter(consoleId);
        writer.AddParameter(sessionId);

        // The console kind in the key is what the caller says it is, so it
        // grants nothing: the token decides.
        ULONG const mask =
            IsDebugMode(provider) ? ULONG{kDebugAccessMask} : CActivityHelper::GetAccessMask(token, provider, false);

        SmartPtr<CTamsel> const tamsel(new CTamsel(Rix::g_NullKey, *tamselKey));
        tamsel->SetConsoleId(consoleId);
        SmartPtr<CSession> const record(new CSession(*tamselKey, sessionKey));
        record->SetUserName(userName);
        record->SetUserSid(userSid);
        record->SetAccessMask(mask);
        {
            TLock const lock(*rix);
            CActivityHelper::CheckSessionAlreadyOpened(model, tamselKey);
            SmartPtr<Rix::CRixObject> node(tamsel);
            rix->Insert(node);
            tamselInserted = true;
            node = SmartPtr<Rix::CRixObject>(record);
            rix->Insert(node);
            sessionInserted = true;
        }

        ITrackingService::CClientInfo client;
        client.clientClass = consoleType.GetObjectClass().GetClassValue();
        client.clientType = consoleType.GetTypeValue();
        client.userSid = userSid;
        client.computerSid = consoleId;
        client.userName = userName;
        client.computerName = computerName;
        ITrackingService::COpeningSessionInfo opening;
        opening.time = _time_t::time();
        COpenTrackingSessionActivity::OpenTrackingSession(provider, {sessionId}, client, opening);
        CActivityHelper::WriteSessionAction(
            provider, {sessionId}, value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(writer.GetValue()));
        detail::NotifySessionOpened(provider, sessionId, consoleType, session);
        SetValue(m_dpResponseMessage, _value_t(CreateResponse(provider, mask)));
    } catch (qe::Guard::CDBConnectionLostException const& e) {
        CActivityHelper::WriteTraceEx(provider, kOpenConsoleSessionTrace, e);
        detail::HoldException(*this, m_dpException, e);
        undo();
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kOpenConsoleSessionTrace, e);
        detail::HoldException(*this, m_dpException, e);
        undo();
        detail::JournalFailedOpening(provider, writer, e, *this, m_dpException, kOpenConsoleSessionTrace);
    } catch (...) {
        // No half-open session may outlive an exception this activity does not handle.
        undo();
        throw;
    }
    return Closed;
}

} // namespace VelixServer
