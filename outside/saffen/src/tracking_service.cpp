// The session journal on the database's client registry and session stores.
// Each call takes a pooled connection for its own duration, so a journal
// write never holds one across the caller's other work.

#include "saffen/tracking_service.h"

#include "dorvel/client.h"
#include "dorvel/connection_manager.h"
#include "dorvel/object_creator.h"
#include "dorvel/stores.h"
#include "qe/locator.h"

namespace VelixServer {

namespace {

// The manager is looked up through the locator on each call, so nothing is cached between calls.
// The caller must keep the returned object alive for as long as it uses the connection.
Dorvel::CScopedDBConnection TrackingGrab(SmartPtr<qe::IServiceLocator> const& locator)
{
    return locator->Get<Dorvel::IDBConnectionManagerService>()->GrabFreeConnection();
}

// The value of an XML attribute in double quotes; tabs and line ends as
// references, so that the reader gets them back rather than blanks.
void TrackingAppendAttributeText(std::wstring& out, std::wstring const& text)
{
    for (wchar_t const c : text) {
        // Each input character is replaced exactly once and the output is never scanned again, so
        // the ampersand of a new reference is not escaped a second time: a<b&c becomes
        // a&lt;b&amp;c.
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        case L'\'': out += L"&apos;"; break;
        case L'\t': out += L"&#9;"; break;
        case L'\n': out += L"&#10;"; break;
        case L'\r': out += L"&#13;"; break;
        default: out += c;
        }
    }
}

} // namespace

// Flattens the parameters into one XML text, in list order. The o attribute counts from 1, so
// three parameters carry o values 1, 2 and 3, and a reader can restore their order from it.
std::wstring SessionActionParameters(std::list<std::wstring> const& parameters)
{
    // No parameters gives a lone empty element. A list holding one empty text differs from that:
    // it still writes a p element, with an empty v.
    if (parameters.empty())
        return L"<ps/>";
    std::wstring out = L"<ps>";
    unsigned order = 1;
    for (auto const& parameter : parameters) {
        out += L"<p o=\"" + std::to_wstring(order++) + L"\" t=\"\" v=\"";
        TrackingAppendAttributeText(out, parameter);
        out += L"\"/>";
    }
    return out + L"</ps>";
}

CTrackingService::CTrackingService(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
CTrackingService::~CTrackingService() = default;

void CTrackingService::OpenSession(CSessionInfo const& session, CClientInfo const& client,
                                   COpeningSessionInfo const& opening, bool updateName)
{
    Dorvel::CScopedDBConnection connection = TrackingGrab(m_locator);
    // Declared after the connection, so it is destroyed first, while the connection is still held.
    SmartPtr<Dorvel::IDBObjectCreator> const creator = connection->GetDBObjectCreator();
    // The client comes first because the session row refers to it by the id returned here.
    ULONG const clientId = creator->GetClient()->AddClient(client.clientClass, client.clientType, client.computerSid,
                                                           client.computerName, updateName);
    creator->GetSession()->AddSession(static_cast<std::int32_t>(clientId), client.userName, client.userSid,
                                      opening.time, session.sessionId);
}

void CTrackingService::CloseSession(CSessionInfo const& session, CClosingSessionInfo const& closing)
{
    Dorvel::CScopedDBConnection connection = TrackingGrab(m_locator);
    // The session is found by its sessionId alone, the same value OpenSession stored; no client id
    // is needed.
    connection->GetDBObjectCreator()->GetSession()->CloseSession(session.sessionId, closing.time, closing.exitCode);
}

void CTrackingService::WriteSessionAction(CSessionInfo const& session, CSessionActionInfo const& action)
{
    Dorvel::CScopedDBConnection connection = TrackingGrab(m_locator);
    connection->GetDBObjectCreator()->GetSessionAction()->AddSessionAction(
        static_cast<std::int32_t>(action.eventCode), static_cast<std::int32_t>(action.messageTemplate), action.time,
        SessionActionParameters(action.parameters), static_cast<std::int32_t>(action.result), session.sessionId);
}

void CTrackingService::CloseAbortedSessions()
{
    Dorvel::CScopedDBConnection connection = TrackingGrab(m_locator);
    // No closing time is passed in for these sessions, so the current time is handed to the store
    // instead.
    connection->GetDBObjectCreator()->GetSession()->CloseAbortedSessions(_time_t::time(), 1);
}

} // namespace VelixServer
