#pragma once
// The workflow test host: the server's real pieces wired as the server wires
// them, for the schema tests. A workflow runtime with the server's services,
// the activity and condition registries and the schema list; an object model
// holding this server's own object; the session journal in a private
// PostgreSQL database; the channel dispatcher with its routing table; and a
// client that sends real request envelopes over the messaging library's reply
// channels and waits for their replies. Internal commands start under their
// "ZEM\InternalCommand\<schema>" task context, as the server's own services
// start them.
//
// One host per test; it owns the machine root (VELIX_ROOT) for its life. A
// child server's host shares its parent's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/runtime.h"
#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "rix/object_key.h"

namespace Velix {
class CDependencyProperty;
struct IActivityFactory;
struct IConditionFactory;
class CSchemaNode;
} // namespace Velix
namespace Rix {
class IRix;
}
namespace qe {
struct IServiceLocator;
}
namespace velix::messaging {
struct IMessage;
}
namespace velix::network {
struct ICommunicationManager;
struct IReplyChannel;
struct ISession;
} // namespace velix::network

namespace halcyra_test {

class CWorkflowHost;

// Waits are capped only so that a broken build fails instead of hanging.
inline constexpr std::chrono::seconds kHostWait{30};

// Where the host's passport service keeps its files and its repository its
// packages (the server's directory settings name no folders in the host).
inline constexpr wchar_t kPassportDirectory[] = L"C:\\ZQ\\Passports\\";
inline constexpr wchar_t kRepositoryDirectory[] = L"C:\\ZQ\\Repository\\";

struct HostOptions {
    // Factories of the test, added after the server's own: a name the
    // server registered already keeps the server's. Schemas of the test go
    // in before the server's: one of a server schema's name stands in for
    // it (for a schema whose activities are not all built yet).
    std::vector<std::pair<std::wstring, SmartPtr<Velix::IActivityFactory>>> activities;
    std::vector<std::pair<std::wstring, SmartPtr<Velix::IConditionFactory>>> conditions;
    std::vector<std::pair<std::wstring, SmartPtr<Velix::CSchemaNode>>> schemas;
    // Extra routes (action, schema), after the server's routing table.
    std::vector<std::pair<std::wstring, std::wstring>> routes;
    // The session journal and the server's database in PostgreSQL; without
    // them neither the journal nor the database is offered, and the client
    // registry fails when it is used.
    bool journal = true;
    // The repository's index ("repository.xml") as the server finds it when
    // it starts; none when empty.
    std::string repositoryIndex;
    bool debugMode = false;
    // A child server's host: it shares the parent's machine root and domain,
    // has its own runtime, model and dispatcher, and its computer account is
    // this SID ("<domain>-<rid>"); its own object sits below the parent's,
    // and the models of the parent and of every server above it get the
    // child's object (a grandchild's host names a child's host here). The
    // parent must outlive it.
    CWorkflowHost* parent = nullptr;
    std::wstring computerSid;
};

// A request as a client sends it.
struct ClientRequest {
    std::wstring action;
    std::wstring sessionId;
    std::wstring fromClass = L"Service", fromType = L"Vantorel", fromName = L"pc1.alpha.test", fromId;
    std::wstring body;
    // Arrives down the link to the parent server, not through the front.
    bool parentLink = false;
    // The console user the request names ("vq:UserSid", "vq:UserName"),
    // unset when empty, and headers of the client's own (name, text) in the
    // namespace "urn:test".
    std::wstring userSid, userName;
    std::vector<std::pair<std::wstring, std::wstring>> headers;
    // Attachments as (name, Windows path of the sender's file); the
    // receiving side writes each to a file of its own, as a real arrival.
    std::vector<std::pair<std::wstring, std::wstring>> attachments;
    std::wstring messageId; // a new GUID when empty
    std::wstring taskId;    // no "TaskID" when empty (a report's route is keyed by it)
    // The request names its sender as its "Source", as an agent's own alert
    // batch does.
    bool senderIsSource = false;
    // A "Source" of the sender's choosing (class and id, type "Vantorel"), as
    // a server that relays what lies below it writes one; none when the
    // class is empty and the sender is not the source.
    std::wstring sourceClass, sourceId;
    // The caller's token, attached as the receiving transport attaches it
    // (the host takes the handle over); null for none.
    HANDLE token = nullptr;
};

// What the client got: the reply, or its channel closed without one.
struct ClientReply {
    bool answered = false;
    bool closed = false;   // the server closed the channel
    bool failed = false;   // the transport was told to fail the reply
    int replies = 0;       // how many replies reached the client
    std::wstring action;
    std::wstring body;
    // The reply's attachments: name and content, in order.
    std::vector<std::pair<std::wstring, std::string>> attachments;
    // The reply's envelope as it went out, for passing it on unchanged.
    std::string envelope;
};

struct InstanceEnd {
    std::wstring id; // as the task context traces it
    bool ended = false;
    bool terminated = false;
    std::wstring description;
    Velix::TPropertyMap outputs;
};

// Removes the files a decoded message's attachments were written to: the
// client's copies, which no server deletes.
void DeleteAttachmentFiles(velix::messaging::IMessage& message);

// A fresh session id, as a console makes one.
std::wstring NewSession();

// A property of a test activity that holds a plain value.
SmartPtr<Velix::CDependencyProperty> ValueProperty(wchar_t const* name);

class CWorkflowHost {
public:
    explicit CWorkflowHost(HostOptions options = {});
    ~CWorkflowHost();
    CWorkflowHost(CWorkflowHost const&) = delete;
    CWorkflowHost& operator=(CWorkflowHost const&) = delete;

    // ---- the object model
    SmartPtr<Rix::IRix> Model() const;
    Rix::CObjectKey SelfKey() const;
    // This server's computer name, as its own object holds it.
    std::wstring HostName() const;
    // The joined domain's SID; accounts below are "<domain>-<rid>".
    std::wstring DomainSid() const;
    // An agent ("Service", "Vantorel", sid) below this server, or below the
    // given server of the hierarchy; a Linux machine when told so.
    Rix::CObjectKey AddAgent(std::wstring const& sid, std::wstring const& hostName, bool isLinux = false);
    Rix::CObjectKey AddAgentUnder(Rix::CObjectKey const& server, std::wstring const& sid, std::wstring const& hostName,
                                  bool isLinux = false);
    // A console ("Console", type, id).
    Rix::CObjectKey AddConsole(std::wstring const& type, std::wstring const& id);
    // A child server ("Server", "Vantorel", sid) below this server.
    Rix::CObjectKey AddChildServer(std::wstring const& sid, std::wstring const& hostName);
    // A server further down the hierarchy, below the given server.
    Rix::CObjectKey AddServerUnder(Rix::CObjectKey const& parent, std::wstring const& sid,
                                   std::wstring const& hostName);
    // An open session ("Session", "Logic", id) of the owner, with its
    // tracking record when the host keeps a journal.
    void AddSession(Rix::CObjectKey const& owner, std::wstring const& sessionId);
    bool HasObject(Rix::CObjectKey const& key) const;
    // Waits until the model holds no object of the key; false when one is
    // still there at the host's wait limit.
    bool WaitObjectGone(Rix::CObjectKey const& key) const;
    std::size_t TaskContexts() const;
    void WaitNoTaskContexts();
    void SetDebugMode(bool on);
    // The server's system settings: the elements below "System" (the rest
    // take their defaults).
    void SetSystemSettings(std::wstring const& elements);
    // The messaging side: the locator the communication manager was made
    // with, and the manager.
    SmartPtr<qe::IServiceLocator> Locator() const;
    SmartPtr<velix::network::ICommunicationManager> Manager() const;

    // ---- the client
    // An impersonation token of the user SID with the group SIDs.
    static HANDLE Token(std::wstring const& userSid, std::vector<std::wstring> const& groupSids);
    // A request from this server to the child host as the child receives it:
    // from this server's own address, with no session.
    ClientRequest FromParent(std::wstring const& action, std::wstring const& body) const;
    // Sends the request; returns its MessageId.
    std::wstring Send(ClientRequest request);
    // The reply to that request, or the close of its channel.
    ClientReply WaitReply(std::wstring const& messageId);
    // Whether the request's channel closed (within the host's wait).
    bool WaitClosed(std::wstring const& messageId);
    ClientReply Request(ClientRequest request) { return WaitReply(Send(std::move(request))); }
    // Dispatches a request as it came over the transport, headers and
    // attachments untouched; returns its MessageId for WaitReply.
    std::wstring Dispatch(SmartPtr<velix::messaging::IMessage> const& arrived, bool fromParentLink = false);
    // From now on the transport reports this error for every reply (0: none).
    void FailReplies(std::uint32_t errorCode);
    // A request a listener of the messaging side took, handed to the
    // dispatcher as the server's network listener hands it; its reply goes
    // back over that channel.
    void DispatchChannel(SmartPtr<velix::network::IReplyChannel> const& channel);
    // The session with the parent server that messages to the parent go
    // over; null for none (the default).
    void SetParentSession(SmartPtr<velix::network::ISession> session);

    // ---- instances
    // Starts the schema as the server's own services do; returns the
    // instance id.
    _GUID StartInternalCommand(std::wstring const& schema, Velix::TPropertyMap const& values);
    // "TerminateSession" for a lost session of the client.
    _GUID TerminateSession(Rix::CObjectKey const& client, std::wstring const& sessionId);
    // What the server does when its communication manager reports the
    // session lost (the client stopped polling): finds the session's owner
    // and starts "TerminateSession" for it. Nothing waits for its end.
    void LoseSession(std::wstring const& sessionId);
    InstanceEnd WaitInstanceEnd(_GUID const& id);
    // The end of the instance a request started, found by its MessageId.
    InstanceEnd WaitRequestEnd(std::wstring const& messageId);
    // The ends of the instances of requests so far, in the order they ended.
    std::vector<InstanceEnd> RequestEnds() const;

    // ---- traces and the journal
    std::size_t TraceCount(std::string const& text) const;
    std::vector<std::string> TraceLines() const;
    // Waits until the text has been traced that many times.
    bool WaitTrace(std::string const& text, std::size_t count = 1) const;
    // The journal database's answer (unaligned, tuples only) to the SQL.
    std::string Psql(std::string const& sql) const;
    // This server's own tracking session id.
    std::wstring SelfSessionId() const;
    // After the database came back: the pool's connections made again, as
    // the server's database subsystem does once it sees the loss.
    void ReconnectDatabase();

    // Drops the traces, replies and instance ends the host recorded so far,
    // so that what the server itself keeps can be measured. Only while no
    // request is under way.
    void ForgetRecords();

    Velix::CVelixRuntime& Runtime() const;

private:
    class CImpl;
    std::unique_ptr<CImpl> m_impl;
};

} // namespace halcyra_test
