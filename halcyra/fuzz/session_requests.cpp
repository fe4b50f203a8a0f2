// Arbitrary "OpenSession" and "CloseSession" requests through the workflow
// test host: the dispatcher, the server's own schemas, the model and the
// journal. Whatever the body, the instance ends in bounded time, the client
// hears at most one reply, and an opening refused by its opening step leaves
// neither its session nor a console object in the model (a failure of the
// steps after it may leave the opened session, as the schema has it). One host for the
// whole run: it starts a PostgreSQL cluster.
//
// Input: a selector byte, then the body, a byte a character.
//   bits 0-1  the client: an agent, a monitoring console, a child server, a
//             client of no known kind
//   bit 2     "CloseSession" of a session the model holds, else "OpenSession"
//   bit 3     the request carries no token
//   bit 4     the server runs in debug mode

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/handles.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "support/workflow_host.h"
#include "testsupport/pg_cluster.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::InstanceEnd;

[[noreturn]] void SessionRequestsFail(char const* what, std::wstring const& detail = L"")
{
    std::fprintf(stderr, "session_requests: %s %s\n", what, as_string(detail).c_str());
    std::abort();
}

struct SessionRequestsFixture {
    std::unique_ptr<CWorkflowHost> host;
    Rix::CObjectKey agent = Rix::g_NullKey;
    Rix::CObjectKey child = Rix::g_NullKey;
    std::wstring domain;
};

// Built once; kept to the end of the process, and the cluster removed then.
SessionRequestsFixture& SessionRequestsTheFixture()
{
    static SessionRequestsFixture* fixture = [] {
        auto* made = new SessionRequestsFixture;
        made->host = std::make_unique<CWorkflowHost>();
        made->domain = made->host->DomainSid();
        made->agent = made->host->AddAgent(made->domain + L"-1007", L"pc7.alpha.test");
        made->child = made->host->AddChildServer(made->domain + L"-1200", L"s2.alpha.test");
        std::atexit([] {
            // On a thread of its own: the exiting thread's thread-local
            // converters, which the host's last traces use, are gone already.
            std::thread([] {
                delete fixture;
                testsupport::PgCluster::Get().Remove();
            }).join();
        });
        return made;
    }();
    return *fixture;
}

// Gone from the model so that the next input starts alike: the session and,
// for a console, the object of its session.
void Remove(CWorkflowHost& host, Rix::CObjectKey const& key)
{
    if (host.HasObject(key))
        host.Model()->Delete(key, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    SessionRequestsFixture& f = SessionRequestsTheFixture();
    CWorkflowHost& host = *f.host;
    std::uint8_t const selector = data[0];
    std::wstring body;
    for (std::size_t i = 1; i < size; ++i)
        body.push_back(static_cast<wchar_t>(data[i]));

    std::wstring const session = qe::CGuid::Generate()->toString();
    bool const close = (selector & 4) != 0;
    ClientRequest request;
    request.action = close ? L"CloseSession" : L"OpenSession";
    request.sessionId = session;
    request.body = body;
    std::wstring account = L"-1007";
    switch (selector & 3) {
    case 0:
        request.fromId = f.agent.GetInstanceID();
        break;
    case 1:
        request.fromClass = L"Console";
        request.fromType = L"TamselMonitoring";
        request.fromName = L"CONSOLE-7";
        request.fromId = L"{C0C0C0C0-0000-4000-8000-000000000001}";
        account = L"-500";
        break;
    case 2:
        request.fromClass = L"Server";
        request.fromName = L"s2.alpha.test";
        request.fromId = f.child.GetInstanceID();
        account = L"-1200";
        break;
    default:
        request.fromClass = L"Workstation";
        request.fromId = f.agent.GetInstanceID();
        break;
    }
    Rix::CObjectKey const sessionKey = Rix::MakeObjectKey(L"Session", L"Logic", session);
    Rix::CObjectKey const consoleObject = Rix::MakeObjectKey(L"Console", L"TamselMonitoring", session);
    Rix::CObjectKey const owner = (selector & 3) == 2 ? f.child : f.agent;
    if (close)
        host.AddSession(owner, session);
    host.SetDebugMode((selector & 16) != 0);
    if (!(selector & 8))
        request.token = CWorkflowHost::Token(f.domain + account, {f.domain + L"-515"});

    std::wstring id;
    try {
        id = host.Send(request);
    } catch (EGeneric const&) {
        // An envelope the codec will not make never reaches the server.
        if (request.token)
            CloseHandle(request.token);
        Remove(host, sessionKey);
        return 0;
    }
    ClientReply const reply = host.WaitReply(id);
    if (!reply.answered && !reply.closed && !reply.failed)
        SessionRequestsFail("no reply and no close for", body);
    InstanceEnd const end = host.WaitRequestEnd(id);
    if (!end.ended)
        SessionRequestsFail("the instance did not end for", body);
    host.WaitNoTaskContexts();
    if (host.WaitReply(id).replies > 1)
        SessionRequestsFail("more than one reply for", body);
    if (!close && reply.action != L"OpenSession.Response") {
        if (host.HasObject(consoleObject) && !host.HasObject(sessionKey))
            SessionRequestsFail("a refused opening left its console for", body);
        // The session-key and crypto-key steps come after the opening: when
        // one of them fails the client hears of it although its session
        // stands, journalled as opened. A refused opening leaves nothing.
        if (host.HasObject(sessionKey) &&
            host.Psql("select count(*) from dbo.sessionaction a join dbo.clientsession s on "
                      "s.clientsessionid = a.clientsessionid where a.actioncode = 1 and s.sessionguid = '" +
                      as_string(session) + "'") != "1")
            SessionRequestsFail("a refused opening left its session for", body + L" -> " + reply.action + L" " + reply.body);
    }
    Remove(host, sessionKey);
    Remove(host, consoleObject);
    return 0;
}
