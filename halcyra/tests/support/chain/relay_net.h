#pragma once
// Real messaging between workflow test hosts: each host's communication
// manager gets the server's KWB service over the service host's own
// transport, as the server runs it; its clients (agents, and the child
// servers below it) are sessions opened by their own ZEMP packets, whose
// long polls take the server's requests and whose posts answer them. A child
// server's link takes each request its parent sends down, dispatches it into
// the child host as it came and posts the child's reply back unchanged, so
// that a request for a server several levels down travels one level per hop.
//
// A link made with the way up also carries the child server's messages to
// its parent (a relayed alert batch): as the client's own requests on its
// session, which the parent's front takes on the server's port and
// dispatches as the server's network listener does.
//
// Teardown: Dispose every front first (held polls end), then the agents and
// links (their threads are joined), then the hosts.

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "qe/guid.h"
#include "rix/object_key.h"

namespace velix::messaging {
struct IMessage;
}

namespace halcyra_test {

class CWorkflowHost;

// The servers of a chain of three, top down.
enum Level { Top, Middle, Bottom };

// One host's messaging front: the KWB service in the host's locator, the
// transport under it on the test's clock, and the gate thread that hands
// postponed answers back to whoever posted their packet.
class CZempFront {
public:
    explicit CZempFront(CWorkflowHost& host);
    ~CZempFront();
    CZempFront(CZempFront const&) = delete;
    CZempFront& operator=(CZempFront const&) = delete;

    // Ends every held poll and stops the service; idempotent.
    void Dispose();

    // A client's session, opened by its OpenSession packet and announced to
    // the host's manager as the server module announces it. The caller's
    // token is made for the SID.
    qe::CGuid OpenSession(std::wstring const& clientClass, std::wstring const& clientId, std::wstring const& sid);
    // The client's long poll: the next requests the server sent it (one, or
    // several in one multi-event), each with the task it came under; false
    // once the front is gone.
    struct Event {
        GUID task{};
        SmartPtr<velix::messaging::IMessage> request;
    };
    bool Poll(qe::CGuid const& session, std::vector<Event>& events);
    // The client's answer (an envelope) to the request of the task; the
    // code the server gave the packet.
    DWORD Answer(qe::CGuid const& session, GUID const& task, std::string const& envelope);
    std::string Encode(SmartPtr<velix::messaging::IMessage> const& message);
    // The client's own request (an envelope) on its session, as a task of
    // its own; the code the server gave the packet and, with 0, the reply.
    DWORD Request(qe::CGuid const& session, std::string const& envelope,
                  SmartPtr<velix::messaging::IMessage>& reply);

    CWorkflowHost& Host() const { return m_host; }

private:
    class CImpl;
    CWorkflowHost& m_host;
    std::unique_ptr<CImpl> m_impl;
};

// What the agents of a test saw, from all their threads.
class CAgentBoard {
public:
    struct Arrival {
        std::wstring agent; // the agent's SID
        std::wstring action;
        std::wstring body;
    };
    void Arrived(std::wstring const& agent, std::wstring const& action, std::wstring const& body);
    void Answered();
    // Lets a holding agent answer its next request (once per release).
    void Release(std::wstring const& agent);
    bool WaitReleased(std::wstring const& agent);
    // Waits (capped) until at least count requests have arrived.
    std::vector<Arrival> WaitArrivals(std::size_t count);
    std::vector<Arrival> Arrivals();
    // The most requests that were at the agents at one time.
    int MostInFlight();
    void Stop();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Arrival> m_arrivals;
    std::map<std::wstring, int> m_releases;
    int m_inFlight = 0;
    int m_most = 0;
    bool m_stopped = false;
};

// A test agent: its object in the serving host's model, and, unless it has
// no session, a session over that host's front and a thread that answers
// each request: "<action>.Response" (rebootRequired "false"), an exception
// reply, or an answer held until the board releases it.
class CTestAgent {
public:
    enum class Kind { Answers, Throws, Holds, NoSession };
    // Makes the answer in place of the plain one (its RelatesTo is set
    // after), for an agent that answers or holds.
    using Answerer = std::function<SmartPtr<velix::messaging::IMessage>(velix::messaging::IMessage& request)>;
    CTestAgent(CZempFront& front, CAgentBoard& board, Rix::CObjectKey const& key, Kind kind,
               Answerer answerer = {});
    ~CTestAgent();
    CTestAgent(CTestAgent const&) = delete;
    CTestAgent& operator=(CTestAgent const&) = delete;

    Rix::CObjectKey const& Key() const { return m_key; }
    std::wstring Sid() const { return m_key.GetInstanceID(); }
    qe::CGuid Session() const { return m_session; }

private:
    void Serve();
    // False when the agent is to stop.
    bool Answer(SmartPtr<velix::messaging::IMessage> const& request, GUID const& task);

    CZempFront& m_front;
    CAgentBoard& m_board;
    Rix::CObjectKey m_key;
    Kind m_kind;
    Answerer m_answerer;
    qe::CGuid m_session;
    std::thread m_thread;
};

// A monitoring console: a session over the host's front and its console
// object, whose id is the session's as a console's opening leaves it, with a
// thread that answers each event the server posts to it and tells the board
// of it under the console's id.
class CTestConsole {
public:
    CTestConsole(CZempFront& front, CAgentBoard& board, std::wstring const& userSid);
    ~CTestConsole();
    CTestConsole(CTestConsole const&) = delete;
    CTestConsole& operator=(CTestConsole const&) = delete;

    Rix::CObjectKey const& Key() const { return m_key; }
    std::wstring Id() const { return m_session.toString(); }

private:
    void Serve();

    CZempFront& m_front;
    CAgentBoard& m_board;
    qe::CGuid m_session;
    Rix::CObjectKey m_key;
    std::thread m_thread;
};

// A child server's link with its parent: its session in both models (the
// parent's, under the child's object; the child's, under its own, with every
// right, as its opening would leave it) and the thread that passes each
// request down into the child host and its reply back up.
class CServerLink {
public:
    // With the way up the session is also the child's parent session, as
    // the server's parent link holds it; the child then journals what the
    // parent orders under its own tracking session.
    CServerLink(CZempFront& parentFront, CWorkflowHost& child, bool wayUp = false);
    ~CServerLink();
    CServerLink(CServerLink const&) = delete;
    CServerLink& operator=(CServerLink const&) = delete;

    struct Passed {
        std::wstring action;
        // The names of the headers it came with that are not the transport's
        // addressing (MessageId, From, To, SessionID, Action, RelatesTo, TaskID).
        std::set<std::wstring> headers;
        std::size_t attachments = 0;
        // What the child answered, passed back up as it was.
        std::wstring replyAction, replyBody;
    };
    std::vector<Passed> PassedDown();
    qe::CGuid Session() const { return m_session; }

private:
    class CUpstream;
    void Serve();
    void Take(SmartPtr<velix::messaging::IMessage> const& request, GUID const& task);
    void Pass(SmartPtr<velix::messaging::IMessage> request, GUID task, std::size_t index);

    CZempFront& m_front;
    CWorkflowHost& m_child;
    qe::CGuid m_session;
    std::mutex m_lock;
    std::vector<Passed> m_passed;
    std::vector<std::thread> m_workers;
    std::thread m_thread;
    SmartPtr<CUpstream> m_upstream;
};

} // namespace halcyra_test
