#pragma once
// The computer's agent session with its management server: opened as the
// computer's agent (class "Service", type "Vantorel") over the server's HTTPS
// port, with the long poll the client transport keeps while the session is
// open. The server's "InstallCommand" requests arrive on the agent's port;
// each is kept in the pending journal, then answered "postponed" (or with an
// exception when refused or when it cannot be kept), and the command book's
// worker runs it as a local task and reports it.
#include <condition_variable>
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
#include "velix_bridge/command_book.h"
#include "velix_bridge/install_command.h"

namespace velix::network {
struct IReplyChannel;
}

namespace VelixBridge {

struct AgentLinkSettings {
    std::wstring server;      // the server's host name
    std::wstring computerSid; // empty: the computer's domain account SID
    std::wstring folder;      // a Windows folder for the files the reports attach
    std::wstring stateFolder; // a Windows folder for the pending journal
};

// The reports of ended tasks to the server, each request handed to send,
// which raises when no reply came. A record's file is written into folder (a
// Windows folder of the root) before its request and removed once the
// request was answered or lost: a record sent again is written again.
class CTaskReports {
public:
    using Send = std::function<SmartPtr<velix::messaging::IMessage>(SmartPtr<velix::messaging::IMessage> const&)>;
    CTaskReports(std::wstring folder, std::wstring computerSid, Send send);

    Delivery Result(TaskOutcome const& outcome) const;
    // "PutEventLog" with the task's event-log record.
    Delivery Events(TaskOutcome const& outcome) const;
    // "PutUALog" with the failed task's alert.
    Delivery Alert(TaskOutcome const& outcome) const;

private:
    std::wstring m_folder;
    std::wstring m_computerSid;
    Send m_send;
};

class CAgentLink {
public:
    CAgentLink(AgentLinkSettings settings, LocalTasks tasks);
    // Stops the listener and the worker and closes the session.
    ~CAgentLink();
    CAgentLink(CAgentLink const&) = delete;
    CAgentLink& operator=(CAgentLink const&) = delete;

    // Opens the session and starts the listener and the worker, which first
    // takes up what the journal kept; raises what the open raises. What the
    // journal's reader had to report (a file set aside), else empty.
    std::string Open();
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
    void Answer(SmartPtr<velix::network::IReplyChannel> const& channel);
    // The server's reply; raises when none came.
    SmartPtr<velix::messaging::IMessage> Send(SmartPtr<velix::messaging::IMessage> const& request);

    AgentLinkSettings m_settings;
    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<velix::network::ISession> m_session;

    std::unique_ptr<CTaskReports> m_reports;
    std::unique_ptr<CCommandBook> m_book;

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_broken = false;
    bool m_listenerDone = false;
    std::thread m_listener;
};

} // namespace VelixBridge
