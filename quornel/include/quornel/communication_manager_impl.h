#pragma once
// The communication manager itself. Sessions reach it through this class for
// the calls that are not part of ICommunicationManager: attaching and
// detaching themselves, and the service locator.
//
// Locks: the object's lock (the communication object's) orders the life
// cycle, the connection-lost event, AddSession and the announced-session
// work; the session lists and the members that sessions read are guarded by a
// list lock of their own that is held for no call out of the manager. A
// session that holds its own lock therefore never waits for the manager's
// lock (a session attaching itself while the manager closes cannot deadlock),
// and a manager that closes or opens a session holds no lock a session needs.

#include <list>
#include <string>

#include "ko/critical_section.h"
#include "qe/trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/guid_key.h"
#include "quornel/session_tracking.h"

namespace velix::network {

class CCommunicationManager : public CCommunicationObject<ICommunicationManager>,
                              public ICommunicationManagerEventSink,
                              public IKWBConnectionEvent {
public:
    CCommunicationManager(SmartPtr<qe::IServiceLocator> const& spLocator, std::wstring const& workFolder,
                          CCommunicationTimeout const& timeout);
    ~CCommunicationManager() override;

    SmartPtr<ISession> CreateSession(qe::CGuid const& sessionGuid, CEndpointAddress const& remoteAddress,
                                     CEndpointAddress const& localAddress) override;
    SmartPtr<ISession> CreateSession(CSessionParameters parameters) override;
    SmartPtr<ISession> GetSession(qe::CGuid const& sessionGuid) override;
    SmartPtr<ISession> FindSession(qe::CGuid const& sessionGuid) override;
    SessionList GetBindSessions(std::wstring const& componentClass, std::wstring const& componentType) override;
    SessionList GetBindSessions(std::wstring const& componentClass) override;
    SessionList GetBindSessions() override;
    SessionList GetSessions(std::wstring const& componentClass, std::wstring const& componentType) override;
    SessionList GetSessions(std::wstring const& componentClass) override;
    SessionList GetSessions() override;
    SmartPtr<IEndpointDispatcher> GetEndpointDispatcher() override;
    SmartPtr<ICommunicationManagerEnvironment> GetEnvironment() override;
    ConnectionLostEvent& GetConnectionLostEvent() override;

    // Closes an open manager (an error is traced, never raised), then lets go
    // of the dispatcher, the environment and the locator.
    void Dispose() override;

    void OnSessionCreated(CSessionParameters const& parameters) override;
    void OnSessionClosed(CSessionParameters const& parameters) override;

    // The sessions the server's activities announce: each opened one becomes
    // a bind session (OnSessionCreated), each closed one is closed.
    virtual void OnSessionInfoOpened(velix::networkwraper::IVelixSessionInfoService::CSessionInfo const& session,
                                     CEndpointComponent const& endpoint);
    virtual void OnSessionInfoClosed(velix::networkwraper::IVelixSessionInfoService::CSessionInfo const& session);

    void OnConnectionEvent(qe::CGuid const& sessionGuid) override;
    void OnConnectionEventReserved(qe::CGuid const& sessionGuid) override;

    // Null after Dispose.
    SmartPtr<qe::IServiceLocator> GetServiceLocator();
    // A session that has connected; a session attached twice is listed twice.
    void AttachSession(SmartPtr<ISession> const& spSession);
    // Every connected entry with the session's GUID leaves the list; none is disposed.
    void DetachSession(SmartPtr<ISession> const& spSession);
    // The bind session of the parameters' GUID, else a new one, listed and opened.
    SmartPtr<ISession> AddSession(CSessionParameters const& parameters);
    // The first bind session with the GUID, else the first connected one,
    // leaves its list and is disposed.
    void RemoveSession(qe::CGuid const& sessionGuid);

protected:
    // Creates and opens the endpoint dispatcher; subscribes to the session
    // announcements when the locator has the session-information service.
    void OnOpen() override;
    void OnClose() override;
    void OnCloseIfOpened() override;

    // The session objects: a client session and a bind session of this manager.
    virtual SmartPtr<ISession> NewSession(CSessionParameters const& parameters);
    virtual SmartPtr<ISession> NewBindSession(CSessionParameters const& parameters);

private:
    void CloseSessions();
    // The announced session's parameters: the client as remote address, the
    // given local one, the environment's time-outs.
    CSessionParameters AnnouncedSession(velix::networkwraper::IVelixSessionInfoService::CSessionInfo const& session,
                                        CEndpointComponent const& local);
    // Closes each session of the copy; one whose Close raises leaves the list
    // it came from and is disposed. Nothing escapes: every error is traced.
    void CloseWalk(SessionList const& sessions, bool bindList);
    // The first connected entry with the GUID.
    SmartPtr<ISession> FindLocked(SessionList const& list, qe::CGuid const& sessionGuid) const;
    SmartPtr<ISession> FindBindLocked(qe::CGuid const& sessionGuid) const;
    // Takes the entry out of the list, or null when the object is not there.
    SmartPtr<ISession> TakeOut(SessionList& list, ISession* session);
    SmartPtr<ISession> TakeOutBind(ISession* session);
    SmartPtr<ICommunicationManagerEnvironment> Environment();

    qe::CTraceObject m_trace;
    mutable TCriticalSection m_listLock;
    SmartPtr<qe::IServiceLocator> m_spLocator;
    // A server holds a bind session per open client session, tens of
    // thousands, and looks one up on every request: they are kept in order of
    // creation, one per GUID, and found through the index without a walk.
    // The index holds the session too, so a look-up reads no list entry.
    using BindList = std::list<SmartPtr<ISession>>;
    struct BindEntry {
        SmartPtr<ISession> session;
        BindList::iterator listed;
    };
    BindList m_bindSessions;
    CGuidMap<BindEntry> m_bindIndex;
    SessionList m_sessions;
    SmartPtr<IEndpointDispatcher> m_spEndpointDispatcher;
    // Held while open, with this manager's two handlers on its events.
    SmartPtr<velix::networkwraper::IVelixSessionInfoService> m_spVelixSessionInfoService;
    SmartPtr<ICommunicationManagerEnvironment> m_spEnvironment;
    ConnectionLostEvent m_connectionLost;
};

} // namespace velix::network
