// The link to the parent server: a watchdog thread that finds the parent in
// the object model, builds the client transport to its web extension, starts
// the upstream listener through which the parent sends requests down, opens
// the session and keeps it until the link breaks or the server stops, then
// tears everything down and tries again after a pause.
//
// A pass that fails in any way is traced and followed by the pause: one bad
// pass must not end the link for the rest of the server's life. Connection
// failures go to the session journal once per distinct error text.

#include <list>
#include <memory>
#include <utility>
#include <string>

#include "halcyra.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "meridot/activity_helper.h"
#include "platform/catch_all.h"
#include "platform/wait.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/nt_system_service.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/endpoint_address.h"
#include "quornel/kwb_service.h"
#include "quornel/logon.h"
#include "quornel/messaging_factories.h"
#include "quornel/session.h"
#include "quornel/session_parameters.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "yarrick/yarrick.h"

namespace Halcyra {

namespace {

// ClientSessionWatchDog repeats ParentLinkPass until the stop event is set, and a pass blocks
// inside Connect for as long as its session lives. The pass puts the HTTP client service into the
// transport locator, starts the listener thread and calls Connect; it undoes these in reverse, so
// the listener has ended before the client service is disposed. Two events steer the waits: the
// stop event, which Stop sets, and the wake event, which ParentLinkWakeHandler sets when the
// upstream manager loses a session. Runtime and locators are shared with other threads, so they
// are fetched through the locking getters.
constexpr wchar_t kClientKind[] = L"Server";
constexpr wchar_t kRequestPath[] = L"/Peltro/Peltro.dll";
// The same number is passed to IsTrackingOn and written into the journal record, so the tracking
// switch and the entry it governs stay together.
constexpr std::uint32_t kConnectErrorEvent = 40;
constexpr std::uint32_t kConnectErrorTemplate = 840;
constexpr ULONG kUpstreamAccessMask = 0x1065;
// How long the watchdog waits for the upstream listener before it closes
// the port again: the listener may have opened it after the first close.
constexpr DWORD kListenerEndWait = 200;

// The key is the static type of the interface, so a lookup succeeds only with the interface the
// service was registered under; naming the implementing class would give a different key.
template <class I>
qe::TypeInfo ParentLinkKey()
{
    return qe::TypeInfo(typeid(I));
}

// EndUpstreamListener closes the port by this value, so the side that opens it has to use the same
// kind and number.
velix::network::CEndpointPort UpstreamListenerPort() { return velix::network::CEndpointPort(L"ZemClient", 443, L""); }

// Waits for the stop event, or also the wake event when one is given.
void WaitStopOr(TEvent const& stop, TEvent const* wake, DWORD milliseconds)
{
    // Without a wake event the second slot is null and the count is 1, so the null handle is never
    // waited on. The result is dropped on purpose of the callers' logic: whoever must know whether
    // the stop came tests the stop event again, as the watchdog's loop does.
    HANDLE events[] = {stop, wake != nullptr ? static_cast<HANDLE>(*wake) : nullptr};
    WaitForMultipleObjects(wake != nullptr ? 2 : 1, events, FALSE, milliseconds);
}

// Keeps the product within 32 bits and below INFINITE. 4294967 seconds still give 4294967000 ms;
// 4294968 would wrap round to 704 ms, so from there on the result is INFINITE - 1, a very long
// wait that still ends.
DWORD Seconds(ULONG seconds) { return seconds > INFINITE / 1000 ? INFINITE - 1 : static_cast<DWORD>(seconds) * 1000; }

SmartPtr<Rix::IRix> ParentLinkModelOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<VelixServer::IRixService> const service(
        VelixServer::CActivityHelper::GetService(provider, ParentLinkKey<VelixServer::IRixService>()));
    return service->GetRix();
}

// Never returns null: a key that yields no server object throws, and the caller's handlers turn
// that into a failed pass followed by the pause.
SmartPtr<VelixServer::CHalcyra> SelectServer(SmartPtr<Rix::IRix> const& model, Rix::CObjectKey const& key)
{
    SmartPtr<VelixServer::CHalcyra> server(model->Select(key));
    if (!server) {
        qe::Guard::ThrowInvalidOperationException(L"SelectServer", L"the parent object is not a server",
                                                  QE_THROW_PLACE("Halcyra::CHalcyra::SelectServer"));
    }
    return server;
}

// Goes through the transport locator rather than m_upstreamManager. Stop clears that member before
// it joins the watchdog but disposes the locator only after the join, so the teardown of a pass
// still finds its dispatcher here.
SmartPtr<velix::network::IEndpointDispatcher> UpstreamDispatcher(SmartPtr<qe::CServiceLocator> const& transport)
{
    SmartPtr<velix::network::ICommunicationManagerService> const service(
        transport->Get(ParentLinkKey<velix::network::ICommunicationManagerService>()));
    return service->GetCommunicationManager()->GetEndpointDispatcher();
}

// The time-outs of the own server's transport settings; the type's defaults
// when the server has none.
velix::network::CCommunicationTimeout TimeoutsOf(SmartPtr<VelixServer::CHalcyra> const& self)
{
    velix::network::CCommunicationTimeout timeout;
    // With settings present every field is copied as it stands, so a stored zero replaces the
    // default; the defaults survive only when there are no settings at all.
    if (SmartPtr<VelixServer::CZemObject::HttpTransportBox> const box = self->GetHttpTransportSettings()) {
        Yarrick2::HttpTransportSettings const& s = box->Get();
        timeout.SetResolveTimeout(s.ResolveTimeout);
        timeout.SetConnectTimeout(s.ConnectTimeout);
        timeout.SetSendTimeout(s.SendTimeout);
        timeout.SetTransmissionBlockTimeout(s.TransmitionBlockTimeout);
        timeout.SetTransmissionBlockSize(s.TransmitionBlockSize);
        timeout.SetReceiveBlockSize(s.BufferSize);
        timeout.SetClientPollingTimeout(s.ClientPollingTimeout);
        timeout.SetClientResponseTimeout(s.ClientResponseTimeout);
    }
    return timeout;
}

} // namespace

// Connect calls this with the session once its record is in the model, and with null before
// closing it. The session has a mutex of its own, so this never waits for the server lock.
void CHalcyra::SetParentSession(SmartPtr<velix::network::ISession> session)
{
    std::lock_guard<std::mutex> const lock(m_parentSessionLock);
    // The one held before goes when the argument does, after the lock.
    std::swap(m_parentSession, session);
}

void CHalcyra::ClientSessionWatchDog()
{
    while (!m_stopEvent.Signaled(0)) {
        try {
            // False means that the pass found no parent and has already waited the poll time, so a
            // second pause here would only delay noticing a new parent.
            if (!ParentLinkPass()) {
                continue;
            }
        } catch (std::exception const& e) {
            WriteTraceEx("[Halcyra::CHalcyra::ClientSessionWatchDog] ", e);
        } VELIX_CATCH_ALL {
            WriteTrace(qe::ITraceService::Exception, "[Halcyra::CHalcyra::ClientSessionWatchDog] Unknown exception\n");
        }
        // A non-negative value overrides the setting and is in milliseconds, while the setting is
        // in seconds: 0 means no pause, and -1 with a period of 30 gives 30000 ms. The wake event
        // is left out of this wait, so a lost connection cannot cut the pause short; only the stop
        // does.
        LONG const pause = m_parentLinkPause.load();
        WaitStopOr(m_stopEvent, nullptr,
                   pause >= 0 ? static_cast<DWORD>(pause) : Seconds(m_systemSetting.GetParentServerReconnectPeriod()));
    }
}

// Returns false only when there is no parent. Connect's own result is ignored, so a refused or
// failed connection also returns true and leads to the reconnect pause.
bool CHalcyra::ParentLinkPass()
{
    SmartPtr<qe::IServiceProvider> const provider(GetRuntime());
    SmartPtr<qe::CServiceLocator> const transport = GetTransportLocator();
    SmartPtr<VelixServer::CHalcyra> const self = VelixServer::CActivityHelper::GetSelfServer(provider);
    Rix::CObjectKey const parentKey = self->GetParentKey();
    if (parentKey == Rix::g_NullKey) {
        WriteTrace(qe::ITraceService::Information, "[Halcyra::CHalcyra::ClientSessionWatchDog] No parent servers");
        WaitStopOr(m_stopEvent, &m_parentLinkWake, Seconds(m_directoryServiceSetting.GetPollTime()));
        return false;
    }
    SmartPtr<VelixServer::CHalcyra> const parent = SelectServer(ParentLinkModelOf(provider), parentKey);
    SmartPtr<IServerInfoService> const info(
        VelixServer::CActivityHelper::GetService(provider, ParentLinkKey<IServerInfoService>()));
    std::wstring const parentHost = parent->GetHostName();
    // The host name is masked when the configuration hides names; a new trace line that prints it
    // needs the same check.
    WriteTrace(qe::ITraceService::Information, L"[Halcyra::CHalcyra::ClientSessionWatchDog] Parent server: %s\n",
               info->GetSystemSetting().IsHidingConfigurationNames() ? L"*****" : parentHost.c_str());

    // A parent of the own hierarchy has no gate and is reached without an account.
    std::unique_ptr<Yarrick2::IGate> const gate = VelixServer::CActivityHelper::ParentServerGate(provider, parent);
    // The gate may be null here and is handed on as it is, so the decoding has to cope with a
    // parent that needs no account.
    velix::network::Logon const account = VelixServer::CActivityHelper::DecodeGatewayLogon(gate, provider);
    SmartPtr<velix::network::IKWBService> const kwb = velix::network::GetHttpClientKWBService(
        kClientKind, parentHost, kRequestPath, SmartPtr<qe::IServiceLocator>(transport),
        ::Logon(account.User(), account.Password(), account.Domain()));
    qe::TypeInfo const kwbKey = ParentLinkKey<velix::network::IKWBService>();
    // It must be in the locator before the listener and Connect start, since the upstream manager
    // was created over this locator. It must also leave at the end of each pass: a locator keeps
    // the first entry of a key, so a leftover would hide the next pass's service with its new host
    // and account.
    transport->Add(kwbKey, SmartPtr<qe::IService>(kwb));
    try {
        // A signal left from an earlier session would end Connect's wait at once and close the
        // fresh session. The reset has to come before Connect, as a later one could wipe out a
        // loss reported while the session is opening.
        m_parentLinkWake.ResetEvent();
        SmartPtr<IThread> const listener(new TThread_0<CHalcyra>(this, &CHalcyra::ClientNetworkEvent));
        // Connect handles std::exception itself; this covers whatever else gets out, because the
        // listener thread has to end before the client service it may be using is removed and
        // disposed.
        try {
            Connect();
        } catch (...) {
            EndUpstreamListener(listener);
            throw;
        }
        EndUpstreamListener(listener);
    } catch (...) {
        transport->Remove(kwbKey);
        kwb->Dispose();
        throw;
    }
    transport->Remove(kwbKey);
    kwb->Dispose();
    return true;
}

void CHalcyra::EndUpstreamListener(SmartPtr<IThread> const& listener)
{
    // The listener may open its port only after the first close reached
    // the dispatcher: close again until the thread has ended.
    for (;;) {
        try {
            UpstreamDispatcher(GetTransportLocator())->RemoveReplyChannelListener(UpstreamListenerPort());
        } catch (std::exception const& e) {
            WriteTraceEx("[Halcyra::CHalcyra::ClientSessionWatchDog] ", e);
        }
        // A timeout goes round again, with no limit on the rounds. Returning while the thread
        // still runs would let the caller dispose the client service under it; for the same reason
        // a failed close is traced and does not leave the loop.
        DWORD const result = listener->WaitForSingleObject(kListenerEndWait, TRUE);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
            return;
        }
    }
}

// Blocks for the whole life of the session and returns true only after an orderly close. No
// parent, no certificate and any handled failure give false; the first two are only traced, while
// failures also go to the journal.
bool CHalcyra::Connect()
{
    // Filled as the facts become known, so its length tells how far the attempt got: a failing
    // CreateSession leaves host and parent id, a failing Open also the session id. The error text
    // is appended last, making three or four entries.
    std::list<std::wstring> parameters;
    SmartPtr<velix::network::ISession> session;
    // These two flags tell the cleanup at the end what is still to be undone; each is set right
    // after its step succeeds and cleared just before the matching undo.
    bool opened = false;
    bool inModel = false;
    Rix::CObjectKey sessionKey = Rix::g_NullKey;
    SmartPtr<Rix::IRix> model;
    try {
        SmartPtr<qe::IServiceProvider> const provider(GetRuntime());
        SmartPtr<VelixServer::CHalcyra> const self = VelixServer::CActivityHelper::GetSelfServer(provider);
        std::wstring const selfHost = self->GetHostName();
        std::wstring const selfSid = self->GetKey().GetInstanceID();
        SmartPtr<qe::CNtSystemService> const system(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(GetMainLocator())));
        velix::network::CEndpointAddress const remote(
            velix::network::CEndpointComponent(L"Server", L"Vantorel", selfHost, L""),
            velix::network::CEndpointPort(L"Halcyra", 443, L""), L"");
        velix::network::CEndpointAddress const local(velix::network::CEndpointComponent(
            L"Server", L"Vantorel", system->GetComputerNameW(), system->GetDomainComputerSID()->toString()));
        SmartPtr<qe::CServiceLocator> const transport = GetTransportLocator();
        SmartPtr<velix::network::ICommunicationManagerService> const managerService(
            transport->Get(ParentLinkKey<velix::network::ICommunicationManagerService>()));
        SmartPtr<velix::network::ICommunicationManager> const manager = managerService->GetCommunicationManager();

        // The key is read again instead of being passed in, so a parent removed since the pass's
        // check ends here quietly and not as a connection error.
        Rix::CObjectKey const parentKey = self->GetParentKey();
        if (parentKey == Rix::g_NullKey) {
            WriteTrace(qe::ITraceService::Information, "[Halcyra::CHalcyra::Connect] No server for connection");
            return false;
        }
        model = ParentLinkModelOf(provider);
        SmartPtr<VelixServer::CHalcyra> const parent = SelectServer(model, parentKey);
        // These values serve only the journal, so a failure to read them is kept away from the
        // outer handlers and does not stop the connection.
        try {
            parameters.push_back(parent->GetHostName());
            parameters.push_back(parentKey.GetInstanceID());
        } catch (std::exception const&) {
            WriteTrace(qe::ITraceService::Information,
                       "[Halcyra::CHalcyra::Connect] An error occurred while data collect for to server log");
        }
        SmartPtr<VelixServer::CHalcyra::ByteBox> const certificate = parent->GetServerCertificate();
        if (!certificate || certificate->Get().empty()) {
            WriteTrace(qe::ITraceService::Information,
                       "[Halcyra::CHalcyra::Connect] The parent servers certificate is not specified");
            return false;
        }

        velix::network::CSessionParameters sessionParameters(qe::CGuid(), remote, local);
        sessionParameters.GetServerData() = certificate->Get();
        sessionParameters.SetCommunicationTimeout(TimeoutsOf(self));
        session = manager->CreateSession(sessionParameters);
        // Read back from the created session, so the journal and the model key carry the id the
        // session really has.
        std::wstring const sessionId = session->GetSessionParameters().GetSessionGuid().toString();
        try {
            parameters.push_back(sessionId);
        } catch (std::exception const&) {
            WriteTrace(qe::ITraceService::Information,
                       "[Halcyra::CHalcyra::Connect] An error occurred while data collect for to server log");
        }

        session->Open();
        opened = true;
        WriteTrace(qe::ITraceService::Information,
                   "[Halcyra::CHalcyra::Connect] Session with the upstream server opened\n");

        sessionKey = Rix::MakeObjectKey(L"Session", L"Logic", sessionId);
        SmartPtr<VelixServer::CSession> const record(new VelixServer::CSession(self->GetKey(), sessionKey));
        record->SetUserName(selfHost);
        record->SetUserSid(selfSid);
        record->SetAccessMask(kUpstreamAccessMask);
        SmartPtr<Rix::CRixObject> node(record);
        // The session is published only once its record is in the model, and withdrawn before
        // either is taken down, so a session obtained from the server object has its record.
        model->Insert(node);
        inModel = true;
        SetParentSession(session);

        // The session lives during this wait. Either Stop or a lost upstream session ends it, and
        // both then take the same closing path.
        WaitStopOr(m_stopEvent, &m_parentLinkWake, INFINITE);

        SetParentSession(nullptr);
        // Cleared before the call: if Close throws, the cleanup does not close a second time, but
        // inModel is still true, so the record is still deleted.
        opened = false;
        session->Close();
        inModel = false;
        model->Delete(sessionKey, nullptr);
        WriteTrace(qe::ITraceService::Information,
                   "[Halcyra::CHalcyra::Connect] Session with the upstream server closed\n");
        return true;
    } catch (EGeneric const& e) {
        WriteTraceEx("[Halcyra::CHalcyra::Connect] Failed to open a session with an upstream server\n", e);
        WriteConnectParentServerError(velix::messaging::GetMessageExceptionDescription(e), parameters);
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CHalcyra::Connect] Failed to open a session with an upstream server\n", e);
        WriteConnectParentServerError(as_wstring(std::string(e.what())), parameters);
    }
    // A session that failed after it was opened is not left open, nor its
    // object in the model.
    SetParentSession(nullptr);
    if (opened) {
        // Each cleanup step has its own handler, so a failing close does not keep the record from
        // being deleted.
        try {
            session->CloseIfOpened();
        } catch (std::exception const& e) {
            WriteTraceEx("[Halcyra::CHalcyra::Connect] ", e);
        }
    }
    if (inModel) {
        try {
            model->Delete(sessionKey, nullptr);
        } catch (std::exception const& e) {
            WriteTraceEx("[Halcyra::CHalcyra::Connect] ", e);
        }
    }
    return false;
}

// Only the last text written is compared: the errors A, A, B, A give three entries. This keeps a
// parent that stays unreachable from filling the journal at every reconnect period.
void CHalcyra::WriteConnectParentServerError(std::wstring errorText, std::list<std::wstring> parameters)
{
    if (errorText == m_lastParentLinkError) {
        return;
    }
    try {
        SmartPtr<IServerInfoService> const info(GetMainLocator()->Get(ParentLinkKey<IServerInfoService>()));
        // Returns without remembering the text, so the same error is still written once tracking
        // is switched on.
        if (!info->IsTrackingOn(kConnectErrorEvent)) {
            return;
        }
        SmartPtr<VelixServer::ITrackingService> const journal(
            GetRuntime()->Get(ParentLinkKey<VelixServer::ITrackingService>()));
        if (journal) {
            SmartPtr<VelixServer::ITrackingService::CSessionActionInfo> const record(
                new VelixServer::ITrackingService::CSessionActionInfo);
            record->eventCode = kConnectErrorEvent;
            record->messageTemplate = kConnectErrorTemplate;
            record->result = 1;
            record->time = _time_t::time();
            record->parameters = std::move(parameters);
            record->parameters.push_back(errorText);
            journal->WriteSessionAction({GetSelfSessionId()}, *record);
        }
        // Remembered only after the write has returned; if the write throws, the next failed pass
        // with this text tries again.
        m_lastParentLinkError = std::move(errorText);
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CHalcyra::WriteConnectParentServerError] Server log writing error\n", e);
    }
}

} // namespace Halcyra
