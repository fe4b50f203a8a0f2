#include "quornel/extension_host.h"

#include <mutex>
#include <utility>

#include "ko/critical_section.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/reply_channel.h"

namespace velix::extension {

namespace {

using velix::network::CEndpointPort;
using velix::network::CSessionParameters;
using velix::network::ICommunicationManager;
using velix::network::ISession;
using velix::network::SessionList;

char const kCreate[] = "velix::extension::CreateExtensionHost";
char const kCheck[] = "velix::extension::CExtensionHost::Manager";
char const kCreateChannel[] = "velix::extension::CExtensionHost::CreateRequestChannel";

class CExtensionHostEvent final : public IExtensionHostEvent {
public:
    CExtensionHostEvent()
        : m_closed(&m_lock), m_portOpened(&m_lock), m_portClosed(&m_lock), m_opened(&m_lock), m_lost(&m_lock),
          m_shutdown(&m_lock)
    {
    }

    SessionEvent& GetSessionClosedEvent() override { return m_closed; }
    PortEvent& GetPortOpenedEvent() override { return m_portOpened; }
    PortEvent& GetPortClosedEvent() override { return m_portClosed; }
    SessionEvent& GetSessionOpenedEvent() override { return m_opened; }
    SessionEvent& GetSessionLostEvent() override { return m_lost; }
    HostEvent& GetShutdownEvent() override { return m_shutdown; }

private:
    // Declared first: the delegates clear themselves under it as they go.
    TCriticalSection m_lock;
    SessionEvent m_closed;
    PortEvent m_portOpened;
    PortEvent m_portClosed;
    SessionEvent m_opened;
    SessionEvent m_lost;
    HostEvent m_shutdown;
};

// Raises a delegate whose handlers may go at any moment: a delegate found
// empty meanwhile has nobody to tell.
template <class Delegate, class... Args>
void Raise(Delegate& event, Args const&... args)
{
    if (event.IsEmpty())
        return;
    try {
        event.Invoke(args...);
    } catch (qe::Guard::CEmptyDelegateException const&) {
    }
}

// Stands between the manager's connection-lost delegate and the host event,
// so the manager holds no pointer into the host: after Detach the relay
// forwards nothing, whatever thread is still inside it.
class CLostRelay final : public virtual SmartPtrObj {
public:
    explicit CLostRelay(SmartPtr<IExtensionHostEvent> event) : m_spEvent(std::move(event)) {}

    void OnLost(SmartPtr<ICommunicationManager>, SmartPtr<ISession> spSession)
    {
        SmartPtr<IExtensionHostEvent> event;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            event = m_spEvent;
        }
        if (!event || !spSession)
            return;
        Raise(event->GetSessionLostEvent(), spSession->GetSessionParameters());
    }

    void Detach()
    {
        SmartPtr<IExtensionHostEvent> dropped;
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped = std::move(m_spEvent);
    }

private:
    std::mutex m_mutex;
    SmartPtr<IExtensionHostEvent> m_spEvent;
};

using LostHandler = std::pair<SmartPtr<CLostRelay>, void (CLostRelay::*)(SmartPtr<ICommunicationManager>, SmartPtr<ISession>)>;

class CExtensionHost final : public IExtensionHost {
public:
    CExtensionHost(SmartPtr<ICommunicationManager> spManager, SmartPtr<IExtensionHostEvent> spEvent)
        : m_spManager(std::move(spManager)), m_spEvent(std::move(spEvent)), m_spRelay(new CLostRelay(m_spEvent))
    {
        m_spManager->GetConnectionLostEvent().Add(LostHandler(m_spRelay, &CLostRelay::OnLost));
    }

    ~CExtensionHost() override
    {
        try {
            Detach();
        } VELIX_CATCH_EVERYTHING {
        }
    }

    void Shutdown() override
    {
        SmartPtr<IExtensionHostEvent> event;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            event = m_spEvent;
        }
        if (!event)
            return;
        Detach();
        // After the host let go, so a handler that asks the host finds it shut.
        Raise(event->GetShutdownEvent());
    }

    SmartPtr<ICommunicationManager> GetCommunicationManager() override { return Manager(); }

    SmartPtr<ISession> FindSession(qe::CGuid const& sessionGuid) override
    {
        return Manager()->FindSession(sessionGuid);
    }

    SessionList GetSessions() override
    {
        SmartPtr<ICommunicationManager> const manager = Manager();
        SessionList sessions = manager->GetSessions();
        SessionList const bind = manager->GetBindSessions();
        sessions.insert(sessions.end(), bind.begin(), bind.end());
        return sessions;
    }

    SmartPtr<velix::network::IRequestChannel> CreateRequestChannel(qe::CGuid const& sessionGuid,
                                                                   CEndpointPort const& port) override
    {
        SmartPtr<ISession> const session = Manager()->FindSession(sessionGuid);
        if (!session)
            qe::Guard::ThrowArgumentException(L"sessionID", QE_THROW_PLACE(kCreateChannel));
        return session->GetRequestChannelFactory()->CreateChannel(port);
    }

    SmartPtr<velix::network::IReplyChannelListener> OpenPort(CEndpointPort const& port) override
    {
        SmartPtr<velix::network::IReplyChannelListener> listener =
            Manager()->GetEndpointDispatcher()->CreateReplyChannelListener(port);
        Raise(Event()->GetPortOpenedEvent(), port);
        return listener;
    }

    void ClosePort(CEndpointPort const& port) override
    {
        Manager()->GetEndpointDispatcher()->RemoveReplyChannelListener(port);
        Raise(Event()->GetPortClosedEvent(), port);
    }

    SmartPtr<IExtensionHostEvent> GetHostEvent() override { return Event(); }

private:
    SmartPtr<ICommunicationManager> Manager()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_spManager)
            qe::Guard::ThrowNullPointerException(L"m_spCommunicationManager", QE_THROW_PLACE(kCheck));
        return m_spManager;
    }

    SmartPtr<IExtensionHostEvent> Event()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_spEvent)
            qe::Guard::ThrowNullPointerException(L"m_spHostEvent", QE_THROW_PLACE(kCheck));
        return m_spEvent;
    }

    // Lets go of the manager and the event outside the host's lock: the
    // manager's delegate takes its own.
    void Detach()
    {
        SmartPtr<ICommunicationManager> manager;
        SmartPtr<IExtensionHostEvent> event;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            manager = std::move(m_spManager);
            event = std::move(m_spEvent);
        }
        m_spRelay->Detach();
        if (manager)
            manager->GetConnectionLostEvent().Remove(LostHandler(m_spRelay, &CLostRelay::OnLost));
    }

    std::mutex m_mutex;
    SmartPtr<ICommunicationManager> m_spManager;
    SmartPtr<IExtensionHostEvent> m_spEvent;
    SmartPtr<CLostRelay> const m_spRelay;
};

} // namespace

SmartPtr<IExtensionHostEvent> CreateExtensionHostEvent()
{
    return SmartPtr<IExtensionHostEvent>(new CExtensionHostEvent());
}

SmartPtr<IExtensionHost> CreateExtensionHost(SmartPtr<ICommunicationManager> spCommunicationManager,
                                             SmartPtr<IExtensionHostEvent> spHostEvent)
{
    if (!spCommunicationManager)
        qe::Guard::ThrowNullArgumentException(L"spCommunicationManager", QE_THROW_PLACE(kCreate));
    if (!spHostEvent)
        qe::Guard::ThrowNullArgumentException(L"spHostEvent", QE_THROW_PLACE(kCreate));
    return SmartPtr<IExtensionHost>(new CExtensionHost(std::move(spCommunicationManager), std::move(spHostEvent)));
}

} // namespace velix::extension
