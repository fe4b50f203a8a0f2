#include "quornel/communication_manager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "ko/type_name.h"
#include "platform/catch_all.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/endpoint_dispatcher_impl.h"
#include "quornel/session_impl.h"

namespace velix::network {

namespace {

ko::type_name_registration<ICommunicationManager> const kManagerTypeName("struct velix::network::ICommunicationManager");
ko::type_name_registration<ISession> const kSessionTypeName("struct velix::network::ISession");
ko::type_name_registration<IEndpointDispatcher> const kDispatcherTypeName(
    "struct velix::network::IEndpointDispatcher");

char const kManagerConstructor[] = "velix::network::CCommunicationManager::CCommunicationManager";
char const kGetSession[] = "velix::network::CCommunicationManager::GetSession";
char const kGetEnvironment[] = "velix::network::CCommunicationManager::GetEnvironment";
char const kServiceConstructor[] = "velix::network::CCommunicationManagerService::CCommunicationManagerService";
char const kGetCommunicationManager[] = "velix::network::CCommunicationManagerService::GetCommunicationManager";

// The environment: each cached object is made once, under the lock, by the
// first caller that needs it; the others wait for it and get the same object.
// The lock is re-entrant because the encoder is made from the factories.
class CCommunicationManagerEnvironment : public ICommunicationManagerEnvironment, public qe::IDisposable {
public:
    CCommunicationManagerEnvironment(std::wstring const& workFolder, CCommunicationTimeout const& timeout)
        : m_timeout(timeout), m_workFolder(workFolder)
    {
    }

    SmartPtr<velix::data::IMessageEncoder> GetMessageEncoder() override
    {
        TLock lock(m_lock);
        if (!m_spEncoder)
            m_spEncoder = velix::data::CreateMessageEncoder(GetCSPMultiplexerFactories(), GetStreamFactories());
        return m_spEncoder;
    }

    SmartPtr<velix::data::IMessageDecoder> GetMessageDecoder() override
    {
        TLock lock(m_lock);
        if (!m_spDecoder)
            m_spDecoder = velix::data::CreateMessageDecoder(GetMessagingFactories());
        return m_spDecoder;
    }

    SmartPtr<velix::messaging::IMessagingFactories> GetMessagingFactories() override
    {
        TLock lock(m_lock);
        if (!m_spMessagingFactories)
            m_spMessagingFactories = velix::messaging::CreateMessagingFactories();
        return m_spMessagingFactories;
    }

    SmartPtr<velix::data::ICSPMultiplexerFactories> GetCSPMultiplexerFactories() override
    {
        TLock lock(m_lock);
        if (!m_spMultiplexerFactories)
            m_spMultiplexerFactories = velix::data::CreateCSPMultiplexerFactories(GetStreamFactories(), m_workFolder);
        return m_spMultiplexerFactories;
    }

    SmartPtr<velix::data::IStreamFactories> GetStreamFactories() override
    {
        TLock lock(m_lock);
        if (!m_spStreamFactories)
            m_spStreamFactories = velix::data::CreateStreamFactories();
        return m_spStreamFactories;
    }

    // Never changed after construction: read without the lock.
    CCommunicationTimeout const& GetCommunicationTimeout() override { return m_timeout; }
    std::wstring const& GetWorkFolder() override { return m_workFolder; }

    void Dispose() override
    {
        // Let go outside the lock: the last reference may run a destructor.
        SmartPtr<velix::data::IMessageEncoder> encoder;
        SmartPtr<velix::data::IMessageDecoder> decoder;
        SmartPtr<velix::messaging::IMessagingFactories> messaging;
        SmartPtr<velix::data::ICSPMultiplexerFactories> multiplexers;
        SmartPtr<velix::data::IStreamFactories> streams;
        TLock lock(m_lock);
        encoder = std::move(m_spEncoder);
        decoder = std::move(m_spDecoder);
        messaging = std::move(m_spMessagingFactories);
        multiplexers = std::move(m_spMultiplexerFactories);
        streams = std::move(m_spStreamFactories);
        lock.Unlock();
    }

private:
    TCriticalSection m_lock;
    SmartPtr<velix::data::IMessageEncoder> m_spEncoder;
    SmartPtr<velix::data::IMessageDecoder> m_spDecoder;
    SmartPtr<velix::messaging::IMessagingFactories> m_spMessagingFactories;
    SmartPtr<velix::data::ICSPMultiplexerFactories> m_spMultiplexerFactories;
    SmartPtr<velix::data::IStreamFactories> m_spStreamFactories;
    CCommunicationTimeout const m_timeout;
    std::wstring const m_workFolder;
};

// The sessions of a list whose chosen address's component matches exactly
// (same length, same characters, letter case counts).
template <class List, class AddressOf>
SessionList Matching(List const& list, std::wstring const& componentClass, std::wstring const* componentType,
                     AddressOf addressOf)
{
    SessionList result;
    for (auto const& session : list) {
        CEndpointComponent const& component = addressOf(session->GetSessionParameters()).GetComponent();
        if (component.GetClass() != componentClass)
            continue;
        if (componentType && component.GetType() != *componentType)
            continue;
        result.push_back(session);
    }
    return result;
}

CEndpointAddress const& LocalAddress(CSessionParameters const& parameters) { return parameters.GetLocalAddress(); }
CEndpointAddress const& RemoteAddress(CSessionParameters const& parameters) { return parameters.GetRemoteAddress(); }

} // namespace

class CCommunicationManagerService : public ICommunicationManagerService {
public:
    explicit CCommunicationManagerService(SmartPtr<ICommunicationManager> const& spCommunicationManager)
        : m_spCommunicationManager(spCommunicationManager)
    {
        if (!spCommunicationManager)
            qe::Guard::ThrowNullArgumentException(L"spCommunicationManager", QE_THROW_PLACE(kServiceConstructor));
    }

    SmartPtr<ICommunicationManager> GetCommunicationManager() override
    {
        TLock lock(m_lock);
        if (!m_spCommunicationManager)
            qe::Guard::ThrowNullPointerException(L"m_spCommunicationManager",
                                                 QE_THROW_PLACE(kGetCommunicationManager));
        return m_spCommunicationManager;
    }

    bool IsCreated() override
    {
        TLock lock(m_lock);
        return static_cast<bool>(m_spCommunicationManager);
    }

    void Dispose() override
    {
        SmartPtr<ICommunicationManager> manager;
        {
            TLock lock(m_lock);
            manager = m_spCommunicationManager;
        }
        // The manager's close calls out to its sessions: not under this lock.
        if (manager)
            manager->Dispose();
        TLock lock(m_lock);
        m_spCommunicationManager = nullptr;
    }

private:
    TCriticalSection m_lock;
    SmartPtr<ICommunicationManager> m_spCommunicationManager;
};

CCommunicationManager::CCommunicationManager(SmartPtr<qe::IServiceLocator> const& spLocator,
                                             std::wstring const& workFolder, CCommunicationTimeout const& timeout)
    : m_trace(spLocator, L"CommunicationManager"), m_spLocator(spLocator), m_connectionLost(&GetLock())
{
    if (!spLocator)
        qe::Guard::ThrowNullArgumentException(L"spLocator", QE_THROW_PLACE(kManagerConstructor));
    m_spEnvironment = SmartPtr<ICommunicationManagerEnvironment>(new CCommunicationManagerEnvironment(workFolder, timeout));
}

CCommunicationManager::~CCommunicationManager()
{
    // An owner that lets go of an open manager: its close fires the events
    // with a SmartPtr to this object, which must not take the count back to
    // zero and delete it a second time.
    AddRef();
    try {
        Dispose();
    } VELIX_CATCH_EVERYTHING {
    }
}

SmartPtr<ICommunicationManagerEnvironment> CCommunicationManager::Environment()
{
    TLock lock(m_listLock);
    if (!m_spEnvironment)
        qe::Guard::ThrowNullPointerException(L"m_spEnvironment", QE_THROW_PLACE(kGetEnvironment));
    return m_spEnvironment;
}

SmartPtr<ICommunicationManagerEnvironment> CCommunicationManager::GetEnvironment() { return Environment(); }

SmartPtr<ISession> CCommunicationManager::CreateSession(qe::CGuid const& sessionGuid,
                                                        CEndpointAddress const& remoteAddress,
                                                        CEndpointAddress const& localAddress)
{
    qe::CTraceScope scope(m_trace.GetTraceService(), L"[velix::network::CCommunicationManager::CreateSession] ");
    CSessionParameters parameters(sessionGuid, remoteAddress, localAddress);
    parameters.SetCommunicationTimeout(GetEnvironment()->GetCommunicationTimeout());
    return NewSession(parameters);
}

SmartPtr<ISession> CCommunicationManager::CreateSession(CSessionParameters parameters)
{
    qe::CTraceScope scope(m_trace.GetTraceService(), L"[velix::network::CCommunicationManager::CreateSession] ");
    if (!parameters.HasCommunicationTimeout())
        parameters.SetCommunicationTimeout(GetEnvironment()->GetCommunicationTimeout());
    return NewSession(parameters);
}

SmartPtr<ISession> CCommunicationManager::NewSession(CSessionParameters const& parameters)
{
    return SmartPtr<ISession>(new CSession(SmartPtr<CCommunicationManager>(this), parameters));
}

SmartPtr<ISession> CCommunicationManager::NewBindSession(CSessionParameters const& parameters)
{
    return SmartPtr<ISession>(new CBindSession(SmartPtr<CCommunicationManager>(this), parameters));
}

SmartPtr<ISession> CCommunicationManager::FindLocked(SessionList const& list, qe::CGuid const& sessionGuid) const
{
    for (auto const& session : list) {
        if (session->GetSessionParameters().GetSessionGuid() == sessionGuid)
            return session;
    }
    return nullptr;
}

SmartPtr<ISession> CCommunicationManager::FindBindLocked(qe::CGuid const& sessionGuid) const
{
    BindEntry const* const found = m_bindIndex.Find(CGuidKey(sessionGuid));
    return found ? found->session : nullptr;
}

SmartPtr<ISession> CCommunicationManager::GetSession(qe::CGuid const& sessionGuid)
{
    // Only the session of that GUID: on a server the one connected session
    // is the parent link, and a message for a console must never take it.
    SmartPtr<ISession> session = FindSession(sessionGuid);
    if (!session)
        qe::Guard::ThrowArgumentException(L"sessionID", QE_THROW_PLACE(kGetSession));
    return session;
}

SmartPtr<ISession> CCommunicationManager::FindSession(qe::CGuid const& sessionGuid)
{
    TLock lock(m_listLock);
    if (SmartPtr<ISession> session = FindLocked(m_sessions, sessionGuid))
        return session;
    return FindBindLocked(sessionGuid);
}

SessionList CCommunicationManager::GetBindSessions(std::wstring const& componentClass,
                                                   std::wstring const& componentType)
{
    TLock lock(m_listLock);
    return Matching(m_bindSessions, componentClass, &componentType, LocalAddress);
}

SessionList CCommunicationManager::GetBindSessions(std::wstring const& componentClass)
{
    TLock lock(m_listLock);
    return Matching(m_bindSessions, componentClass, nullptr, LocalAddress);
}

SessionList CCommunicationManager::GetBindSessions()
{
    TLock lock(m_listLock);
    return SessionList(m_bindSessions.begin(), m_bindSessions.end());
}

SessionList CCommunicationManager::GetSessions(std::wstring const& componentClass, std::wstring const& componentType)
{
    TLock lock(m_listLock);
    return Matching(m_sessions, componentClass, &componentType, RemoteAddress);
}

SessionList CCommunicationManager::GetSessions(std::wstring const& componentClass)
{
    TLock lock(m_listLock);
    return Matching(m_sessions, componentClass, nullptr, RemoteAddress);
}

SessionList CCommunicationManager::GetSessions()
{
    TLock lock(m_listLock);
    return m_sessions;
}

SmartPtr<IEndpointDispatcher> CCommunicationManager::GetEndpointDispatcher()
{
    TLock lock(m_listLock);
    return m_spEndpointDispatcher;
}

ICommunicationManager::ConnectionLostEvent& CCommunicationManager::GetConnectionLostEvent()
{
    return m_connectionLost;
}

SmartPtr<qe::IServiceLocator> CCommunicationManager::GetServiceLocator()
{
    TLock lock(m_listLock);
    return m_spLocator;
}

void CCommunicationManager::AttachSession(SmartPtr<ISession> const& spSession)
{
    TLock lock(m_listLock);
    m_sessions.push_back(spSession);
}

void CCommunicationManager::DetachSession(SmartPtr<ISession> const& spSession)
{
    qe::CTraceScope scope(m_trace.GetTraceService(), L"[velix::network::CCommunicationManager::DetachSession] ");
    qe::CGuid const& guid = spSession->GetSessionParameters().GetSessionGuid();
    SessionList removed;
    TLock lock(m_listLock);
    auto const keep = std::stable_partition(m_sessions.begin(), m_sessions.end(), [&](SmartPtr<ISession> const& s) {
        return !(s->GetSessionParameters().GetSessionGuid() == guid);
    });
    // The entries go after the lock: the last reference may run a destructor.
    removed.assign(std::make_move_iterator(keep), std::make_move_iterator(m_sessions.end()));
    m_sessions.erase(keep, m_sessions.end());
    lock.Unlock();
}

SmartPtr<ISession> CCommunicationManager::AddSession(CSessionParameters const& parameters)
{
    qe::CTraceScope scope(m_trace.GetTraceService(), L"[velix::network::CCommunicationManager::AddSession] ");
    // The object's lock makes look-up, creation and listing one step.
    TLock lifeCycle(GetLock());
    {
        TLock lock(m_listLock);
        if (SmartPtr<ISession> existing = FindBindLocked(parameters.GetSessionGuid()))
            return existing;
    }
    SmartPtr<ISession> session = NewBindSession(parameters);
    {
        // Listed under the GUID it was looked up by, which the session
        // keeps. The entry joins the list only once the index holds it, so
        // an allocation that fails leaves both as they were.
        BindList entry{session};
        TLock lock(m_listLock);
        m_bindIndex.Insert(CGuidKey(parameters.GetSessionGuid()), BindEntry{session, entry.begin()});
        m_bindSessions.splice(m_bindSessions.end(), entry);
    }
    // A session whose Open raises stays listed.
    session->Open();
    return session;
}

SmartPtr<ISession> CCommunicationManager::TakeOut(SessionList& list, ISession* session)
{
    auto const it = std::find_if(list.begin(), list.end(), [&](SmartPtr<ISession> const& s) { return s.get() == session; });
    if (it == list.end())
        return nullptr;
    SmartPtr<ISession> taken = std::move(*it);
    list.erase(it);
    return taken;
}

SmartPtr<ISession> CCommunicationManager::TakeOutBind(ISession* session)
{
    // One bind session per GUID: the entry under the session's GUID is it, or
    // the session is not listed.
    CGuidKey const key(session->GetSessionParameters().GetSessionGuid());
    BindEntry* const found = m_bindIndex.Find(key);
    if (!found || found->session.get() != session)
        return nullptr;
    SmartPtr<ISession> taken = std::move(found->session);
    m_bindSessions.erase(found->listed);
    m_bindIndex.Erase(key);
    return taken;
}

void CCommunicationManager::RemoveSession(qe::CGuid const& sessionGuid)
{
    qe::CTraceScope scope(m_trace.GetTraceService(), L"[velix::network::CCommunicationManager::RemoveSession] ");
    SmartPtr<ISession> session;
    {
        TLock lock(m_listLock);
        session = FindBindLocked(sessionGuid);
        if (session) {
            TakeOutBind(session.get());
        } else {
            session = FindLocked(m_sessions, sessionGuid);
            if (session)
                TakeOut(m_sessions, session.get());
        }
    }
    // Disposed without the list lock: the session takes its own lock.
    if (session)
        session->Dispose();
}

void CCommunicationManager::OnOpen()
{
    SmartPtr<IEndpointDispatcher> dispatcher(new CEndpointDispatcher(SmartPtr<CCommunicationManager>(this), false));
    {
        TLock lock(m_listLock);
        m_spEndpointDispatcher = dispatcher;
    }
    dispatcher->Open();

    using velix::networkwraper::IVelixSessionInfoService;
    qe::TypeInfo const key(typeid(IVelixSessionInfoService));
    SmartPtr<qe::IServiceLocator> const locator = GetServiceLocator();
    if (!locator || !locator->IsContains(key))
        return;
    SmartPtr<qe::IService> const service = locator->Get(key);
    auto* const info = dynamic_cast<IVelixSessionInfoService*>(service.get());
    if (!info)
        throw EBadCastException(typeid(qe::IService), typeid(IVelixSessionInfoService));
    SmartPtr<IVelixSessionInfoService> const held(info);
    // Plain pointers: the handlers leave the events at close, and the
    // service must not keep this manager alive.
    held->GetSessionOpenedEvent().Add(std::make_pair(this, &CCommunicationManager::OnSessionInfoOpened));
    held->GetSessionClosedEvent().Add(std::make_pair(this, &CCommunicationManager::OnSessionInfoClosed));
    TLock lock(m_listLock);
    m_spVelixSessionInfoService = held;
}

void CCommunicationManager::OnClose() { CloseSessions(); }

void CCommunicationManager::OnCloseIfOpened() { CloseSessions(); }

CSessionParameters CCommunicationManager::AnnouncedSession(
    velix::networkwraper::IVelixSessionInfoService::CSessionInfo const& session, CEndpointComponent const& local)
{
    CEndpointAddress const remote(CEndpointComponent(session.clientClass, session.clientType, L"", session.clientId));
    CSessionParameters parameters(session.session, remote, CEndpointAddress(local));
    parameters.SetCommunicationTimeout(GetEnvironment()->GetCommunicationTimeout());
    return parameters;
}

void CCommunicationManager::OnSessionInfoOpened(
    velix::networkwraper::IVelixSessionInfoService::CSessionInfo const& session, CEndpointComponent const& endpoint)
{
    OnSessionCreated(AnnouncedSession(session, endpoint));
}

void CCommunicationManager::OnSessionInfoClosed(
    velix::networkwraper::IVelixSessionInfoService::CSessionInfo const& session)
{
    OnSessionClosed(AnnouncedSession(session, CEndpointComponent(L"", L"", L"", L"")));
}

void CCommunicationManager::CloseSessions()
{
    SessionList bind;
    {
        TLock lock(m_listLock);
        bind.assign(m_bindSessions.begin(), m_bindSessions.end());
    }
    CloseWalk(bind, true);
    SessionList connected;
    {
        TLock lock(m_listLock);
        connected = m_sessions;
    }
    CloseWalk(connected, false);
    SmartPtr<IEndpointDispatcher> dispatcher;
    {
        TLock lock(m_listLock);
        dispatcher = m_spEndpointDispatcher;
    }
    if (dispatcher)
        dispatcher->Close();
    SmartPtr<velix::networkwraper::IVelixSessionInfoService> info;
    {
        TLock lock(m_listLock);
        info = std::move(m_spVelixSessionInfoService);
    }
    if (info) {
        info->GetSessionOpenedEvent().Remove(std::make_pair(this, &CCommunicationManager::OnSessionInfoOpened));
        info->GetSessionClosedEvent().Remove(std::make_pair(this, &CCommunicationManager::OnSessionInfoClosed));
    }
}

void CCommunicationManager::CloseWalk(SessionList const& sessions, bool bindList)
{
    // A copy: closing sessions detach themselves from the list meanwhile.
    for (auto const& session : sessions) {
        bool failed = false;
        try {
            session->Close();
        } catch (EGeneric const& e) {
            m_trace.WriteTraceEx("[velix::network::CCommunicationManager::OnClose] Close", e);
            failed = true;
        } catch (std::exception const& e) {
            m_trace.WriteTraceEx("[velix::network::CCommunicationManager::OnClose] Close", e);
            failed = true;
        } VELIX_CATCH_ALL {
            m_trace.WriteTrace(qe::ITraceService::Exception,
                               "[velix::network::CCommunicationManager::OnClose] Close Exception\n%s\n",
                               "unknown exception");
            failed = true;
        }
        if (!failed)
            continue;
        // The very session that failed leaves its list, whatever else shares its GUID.
        SmartPtr<ISession> taken;
        {
            TLock lock(m_listLock);
            taken = bindList ? TakeOutBind(session.get()) : TakeOut(m_sessions, session.get());
        }
        if (!taken)
            continue;
        try {
            taken->Dispose();
        } catch (std::exception const& e) {
            m_trace.WriteTraceEx("[velix::network::CCommunicationManager::OnClose] Dispose", e);
        } VELIX_CATCH_ALL {
            m_trace.WriteTrace(qe::ITraceService::Exception,
                               "[velix::network::CCommunicationManager::OnClose] Dispose Exception\n%s\n",
                               "unknown exception");
        }
    }
}

void CCommunicationManager::Dispose()
{
    TLock lifeCycle(GetLock());
    if (GetState() == ICommunicationObject::Opened) {
        try {
            CloseIfOpened();
        } catch (EGeneric const& e) {
            m_trace.WriteTraceEx("[velix::network::CCommunicationManager::Dispose] ", e);
        }
    }
    SmartPtr<IEndpointDispatcher> dispatcher;
    SmartPtr<ICommunicationManagerEnvironment> environment;
    SmartPtr<qe::IServiceLocator> locator;
    {
        TLock lock(m_listLock);
        dispatcher = std::move(m_spEndpointDispatcher);
        environment = std::move(m_spEnvironment);
        locator = std::move(m_spLocator);
    }
    if (dispatcher)
        dispatcher->Dispose();
}

void CCommunicationManager::OnSessionCreated(CSessionParameters const& parameters)
{
    TLock lifeCycle(GetLock());
    AddSession(parameters);
}

void CCommunicationManager::OnSessionClosed(CSessionParameters const& parameters)
{
    TLock lifeCycle(GetLock());
    qe::CGuid const guid = parameters.GetSessionGuid();
    SmartPtr<ISession> session;
    bool bind = false;
    {
        TLock lock(m_listLock);
        session = FindBindLocked(guid);
        bind = static_cast<bool>(session);
        if (!session)
            session = FindLocked(m_sessions, guid);
    }
    if (!session)
        return;
    // Errors reach the service that announced the session.
    session->Close();
    if (!bind)
        return; // its own close detached it
    session->Dispose();
    TLock lock(m_listLock);
    SmartPtr<ISession> taken = TakeOutBind(session.get());
    lock.Unlock();
}

void CCommunicationManager::OnConnectionEvent(qe::CGuid const& sessionGuid)
{
    SmartPtr<ISession> session;
    {
        TLock lifeCycle(GetLock());
        if (m_connectionLost.IsEmpty())
            return;
        TLock lock(m_listLock);
        session = FindBindLocked(sessionGuid);
        if (!session)
            session = FindLocked(m_sessions, sessionGuid);
    }
    if (!session)
        return;
    // A transport thread: nothing raised here may reach it.
    try {
        session->MarkClosed();
        try {
            m_connectionLost.Invoke(SmartPtr<ICommunicationManager>(this), session);
        } catch (qe::Guard::CEmptyDelegateException const&) {
            // The last handler went meanwhile: nobody to tell.
        }
    } catch (std::exception const& e) {
        m_trace.WriteTraceEx("[velix::network::CCommunicationManager::OnConnectionEvent] invoke", e);
    } VELIX_CATCH_ALL {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           "[velix::network::CCommunicationManager::OnConnectionEvent] invoke Exception\n%s\n",
                           "unknown exception");
    }
}

void CCommunicationManager::OnConnectionEventReserved(qe::CGuid const&) {}

SmartPtr<ICommunicationManager> CreateCommunicationManager(SmartPtr<qe::IServiceLocator> const& spLocator,
                                                           std::wstring const& workFolder,
                                                           CCommunicationTimeout const& timeout)
{
    return SmartPtr<ICommunicationManager>(new CCommunicationManager(spLocator, workFolder, timeout));
}

SmartPtr<ICommunicationManagerService>
CreateCommunicationManagerService(SmartPtr<ICommunicationManager> const& spCommunicationManager)
{
    return SmartPtr<ICommunicationManagerService>(new CCommunicationManagerService(spCommunicationManager));
}

} // namespace velix::network
