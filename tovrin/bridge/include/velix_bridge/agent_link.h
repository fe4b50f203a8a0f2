#pragma once
// The computer's agent session with its management server: opened as the
// computer's agent (class "Service", type "Vantorel") over the server's HTTPS
// port, with the long poll the client transport keeps while the session is
// open. The server's "InstallCommand" requests arrive on the agent's port;
// each is answered "postponed" (or with an exception when refused) and
// handed to one worker thread, which runs it as a local task and reports it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/session.h"
#include "velix_bridge/bridge_wire.h"
#include "velix_bridge/install_command.h"

namespace velix::network {
struct IReplyChannel;
}

namespace VelixBridge {

struct AgentLinkSettings {
    std::wstring server;      // the server's host name
    std::wstring computerSid; // empty: the computer's domain account SID
    std::wstring folder;      // a Windows folder for the files the reports attach
};

// Whether the link is stopping: a runner then gives up its wait.
using StopQuery = std::function<bool()>;
// Runs the order to its end; the outcome to report, or nothing when the
// wait was given up because the link stops (the task goes on in the agent,
// which keeps its result). Given to the link so that the local half can be
// replaced where no agent runs.
using TaskRunner = std::function<std::optional<TaskOutcome>(InstallOrder const& order, StopQuery const& stopping)>;

// The local half: store the task, announce it to the agent of this machine
// root and wait for its result (status of the stored task, else its own
// wait). An agent that is not running or stops gives code 1460 (time-out)
// with the reason.
std::optional<TaskOutcome> RunLocalTask(InstallOrder const& order, StopQuery const& stopping);

class CAgentLink {
public:
    CAgentLink(AgentLinkSettings settings, TaskRunner runner);
    // Stops the listener and the worker and closes the session.
    ~CAgentLink();
    CAgentLink(CAgentLink const&) = delete;
    CAgentLink& operator=(CAgentLink const&) = delete;

    // Opens the session and starts the listener and the worker; raises what
    // the open raises.
    void Open();
    // Blocks until the session breaks or Stop is called.
    void Wait();
    void Stop();

private:
    // The transport lost the session's connection (the long poll or a reply
    // failed): Wait returns.
    void OnConnectionLost(SmartPtr<velix::network::ICommunicationManager> manager,
                          SmartPtr<velix::network::ISession> session);
    void Listen();
    velix::network::CEndpointAddress OwnAddress() const;
    void Work();
    void Answer(SmartPtr<velix::network::IReplyChannel> const& channel);
    void Report(TaskOutcome const& outcome);
    SmartPtr<velix::messaging::IMessage> Send(SmartPtr<velix::messaging::IMessage> const& request);

    AgentLinkSettings m_settings;
    TaskRunner m_runner;
    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<velix::network::ISession> m_session;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<InstallOrder> m_orders;
    bool m_stopping = false;
    bool m_broken = false;
    bool m_listenerDone = false;
    std::thread m_listener;
    std::thread m_worker;
};

} // namespace VelixBridge
