// The server's session schemas end to end on the workflow test host: real
// request envelopes through the dispatcher into "OpenSession" and
// "CloseSession", "TerminateSession" started as the server starts it, the
// model read back through Rix and the session journal through psql.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "ko/strings.h"
#include "platform/security_descriptor.h"
#include "qe/exception_holder.h"
#include "ko/xml.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/schedule.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "wait_until.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELIX_SESSION_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELIX_SESSION_TEST_ASAN 1
#endif
#endif
#if defined(VELIX_SESSION_TEST_ASAN)
// The sanitizer runtime's own count; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::Narrow;
using halcyra_test::NewSession;

Rix::CObjectKey SessionKey(std::wstring const& id) { return Rix::MakeObjectKey(L"Session", L"Logic", id); }

// The bytes this process holds on its heap now; under AddressSanitizer its
// allocator's count, since glibc's figures then see nothing.
std::size_t SessionTestHeapInUse()
{
#if defined(VELIX_SESSION_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 const info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}
std::wstring OpenBody(std::wstring const& version = L"version=\"8\" build=\"1234\"", std::wstring const& extra = L"")
{
    return L"<OpenSession><DistributiveVersion " + version + L"/>" + extra + L"</OpenSession>";
}

// The text at the path of a reply body, "" when the body or the node is missing.
std::wstring TextAt(std::wstring const& body, wchar_t const* path)
{
    xml::pdocument document;
    if (!document.put_xml_text(body))
        return L"";
    xml::pnodelist const nodes = document >> xml::nodelist(path);
    return nodes.length() == 0 ? L"" : nodes.item(0).get_text().wstr();
}
// The text of the exception a value holds, "" for none.
std::string Held(_value_t const& value)
{
    if (!value.has_value() || !value.is_object())
        return "";
    auto const holder = value_cast<SmartPtr<qe::CExceptionHolder>>(value);
    return holder ? holder->GetException().what() : "";
}

int CountAt(std::wstring const& body, wchar_t const* path)
{
    xml::pdocument document;
    if (!document.put_xml_text(body))
        return 0;
    return static_cast<int>((document >> xml::nodelist(path)).length());
}

class SessionSchemas : public ::testing::Test {
protected:
    static HostOptions Options()
    {
        HostOptions options;
        options.journal = true;
        return options;
    }
    SessionSchemas() : m_host(Options())
    {
        m_domain = m_host.DomainSid();
        m_agent = m_host.AddAgent(m_domain + L"-1007", L"pc7.alpha.test");
        // The server's descriptor, as its configuration gives it: the
        // domain's administrator may monitor (0x25).
        std::vector<BYTE> const descriptor =
            platform::SecurityDescriptorFromSddl(L"D:(A;;0x25;;;" + m_domain + L"-500)");
        SmartPtr<VelixServer::CHalcyra> const self(m_host.Model()->TrySelect(m_host.SelfKey()));
        self->SetSecurityDescriptor(SmartPtr<VelixServer::CHalcyra::ByteBox>(
            new VelixServer::CHalcyra::ByteBox(Yarrick2::ByteVector(descriptor.begin(), descriptor.end()))));
    }

    HANDLE AdminToken() const { return CWorkflowHost::Token(m_domain + L"-500", {m_domain + L"-513"}); }
    HANDLE AgentToken() const { return CWorkflowHost::Token(m_domain + L"-1007", {m_domain + L"-515"}); }

    ClientRequest From(Rix::CObjectKey const& client, std::wstring const& name, std::wstring const& action,
                       std::wstring const& session, std::wstring const& body, HANDLE token) const
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = session;
        request.fromClass = Rix::GetClassValue(client);
        request.fromType = Rix::GetTypeValue(client);
        request.fromName = name;
        request.fromId = client.GetInstanceID();
        request.body = body;
        request.token = token;
        return request;
    }
    ClientRequest AgentOpen(std::wstring const& session, std::wstring const& body = OpenBody()) const
    {
        return From(m_agent, L"pc7.alpha.test", L"OpenSession", session, body, AgentToken());
    }
    ClientRequest ConsoleOpen(std::wstring const& type, std::wstring const& session,
                              std::wstring const& body = OpenBody(L"version=\"524288\" build=\"3\"")) const
    {
        return From(Rix::MakeObjectKey(L"Console", type, kConsoleId), L"CONSOLE-7", L"OpenSession", session, body,
                    AdminToken());
    }

    // The session's journal entries, "event|template|result|parameters", one a line.
    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
                           "array_to_string(xpath('/ps/p/@v', a.actionparameters::xml)::text[], ';') "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }
    // "exit code|ended" of the session's tracking record, "" when it has none.
    std::string Tracking(std::wstring const& session) const
    {
        return m_host.Psql("select coalesce(exitcode::text, '-') || '|' || (dateend is not null) "
                           "from dbo.clientsession where sessionguid = '" + Narrow(session) + "'");
    }
    std::size_t SessionsOf(Rix::CObjectKey const& owner) const
    {
        return m_host.Model()->SelectChild(owner, Rix::MakeObjectType(L"Session", L"Logic")).size();
    }
    std::size_t FailedOpenings() const
    {
        std::string const own = Entries(m_host.SelfSessionId());
        std::size_t count = 0;
        for (std::size_t at = own.find("3|803|1|"); at != std::string::npos; at = own.find("3|803|1|", at + 1))
            ++count;
        return count;
    }
    std::string AgentParams(std::wstring const& session) const
    {
        std::string const id = Narrow(m_agent.GetInstanceID());
        return id + ";" + id + ";pc7.alpha.test;" + id + ";" + Narrow(session);
    }

    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000001}";
    CWorkflowHost m_host;
    std::wstring m_domain;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
};

// Agents and consoles get "Privilege", and a session key only for "true".
TEST_F(SessionSchemas, AgentsAndConsolesOpenAndAreAnsweredWithTheirPrivilege)
{
    std::wstring const askKey = L"<CreateSessionKey>true</CreateSessionKey>";
    std::wstring const console = L"<DistributiveVersion version=\"524288\" build=\"3\"/>";
    struct Case {
        char const* what;
        bool agent;
        std::wstring type; // of a console
        bool debug;
        std::wstring extra;
        bool sessionKey;
        // The agents' caller is their computer account, which the token
        // grants 128 too; the consoles' is the domain's administrator, whom
        // the server's descriptor grants 0x25.
        ULONG mask;
    } const cases[] = {
        {"agent in debug mode with a key", true, L"", true, askKey, true, 128},
        {"agent with the token's mask, key asked as TRUE", true, L"", false,
         L"<CreateSessionKey>TRUE</CreateSessionKey>", false, 128},
        {"agent without the key element", true, L"", false, L"", false, 128},
        {"monitoring console with a key", false, L"TamselMonitoring", false, askKey, true, 0x25},
        {"configuration console, key asked as 1", false, L"TamselConfiguration", false,
         L"<CreateSessionKey>1</CreateSessionKey>", false, 0x25},
        {"administration console in debug mode", false, L"TamselAdministration", true, L"", false, 8063},
        // The console's kind is what the caller says: it grants nothing.
        {"administration console outside debug mode", false, L"TamselAdministration", false, L"", false, 0x25},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        m_host.SetDebugMode(c.debug);
        std::wstring const session = NewSession();
        ClientRequest const request =
            c.agent ? AgentOpen(session, OpenBody(L"version=\"8\" build=\"1234\"", c.extra))
                    : ConsoleOpen(c.type, session, L"<OpenSession>" + console + c.extra + L"</OpenSession>");
        ClientReply const reply = m_host.Request(request);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(1, reply.replies);
        ASSERT_EQ(L"OpenSession.Response", reply.action) << Narrow(reply.body);

        SmartPtr<VelixServer::CSession> const opened(m_host.Model()->TrySelect(SessionKey(session)));
        ASSERT_TRUE(opened);
        Rix::CObjectKey const owner =
            c.agent ? m_agent : Rix::MakeObjectKey(L"Console", c.type, session);
        EXPECT_EQ(owner, opened->GetParentKey());
        if (!c.agent) {
            SmartPtr<Rix::CRixObject> const object = m_host.Model()->TrySelect(owner);
            ASSERT_TRUE(object);
            EXPECT_EQ(Rix::g_NullKey, object->GetParentKey());
        }
        EXPECT_EQ(std::to_wstring(opened->GetAccessMask()), TextAt(reply.body, L"/OpenSession.Response/Privilege"));
        EXPECT_EQ(c.mask, opened->GetAccessMask());
        EXPECT_EQ(c.sessionKey ? 1 : 0, CountAt(reply.body, L"/OpenSession.Response/SessionKey/PublicKey"));
        EXPECT_EQ(c.sessionKey ? 64u : 0u, opened->GetSessionKey().size());
        EXPECT_EQ(0, CountAt(reply.body, L"/OpenSession.Response/CryptoKeys"));

        std::string const user = c.agent ? Narrow(m_agent.GetInstanceID()) + ";" + Narrow(m_agent.GetInstanceID())
                                         : "ALPHA\\Administrator;" + Narrow(m_domain) + "-500";
        std::string const computer = c.agent ? "pc7.alpha.test;" + Narrow(m_agent.GetInstanceID())
                                             : "CONSOLE-7;" + Narrow(kConsoleId);
        EXPECT_EQ("1|801|0|" + user + ";" + computer + ";" + Narrow(session), Entries(session));
        EXPECT_EQ("-|false", Tracking(session));
    }
    m_host.WaitNoTaskContexts();
    EXPECT_EQ(1u, SessionsOf(m_agent)) << "each agent opening closed the one before";
}

// A refused opening answers with the exception, leaves nothing in the model,
// is journalled as failed under the server's own session and is traced as
// failed, never as executed.
TEST_F(SessionSchemas, ARefusedOpeningLeavesNothingAndIsJournalledUnderTheServersSession)
{
    Rix::CObjectKey const corrupt = m_host.AddAgent(m_domain + L"-1010", L"pc10.alpha.test");
    {
        SmartPtr<VelixServer::CZemService> const agent(m_host.Model()->TrySelect(corrupt));
        SmartPtr<VelixServer::CZemObject::CReasonCorrupt> reason(new VelixServer::CZemObject::CReasonCorrupt);
        reason->m_reasons[L"CN=pc10"].m_codes.insert(VelixServer::CZemObject::CReasonCorrupt::Lost);
        agent->SetReasonCorrupt(reason);
        ASSERT_TRUE(agent->IsCorrupted());
    }
    // An agent registered under another server of the hierarchy.
    Rix::CObjectKey const other = m_host.AddChildServer(m_domain + L"-1100", L"s11.alpha.test");
    Rix::CObjectKey const foreign = Rix::MakeObjectKey(L"Service", L"Vantorel", m_domain + L"-1011");
    {
        SmartPtr<Rix::CRixObject> node(new VelixServer::CZemService(other, foreign, false));
        m_host.Model()->Insert(node);
    }
    struct Case {
        char const* what;
        Rix::CObjectKey client;
        std::wstring type; // of a console
        std::wstring body;
        bool token;
    } const cases[] = {
        {"console of generation 7", Rix::g_NullKey, L"TamselMonitoring", OpenBody(L"version=\"458752\" build=\"3\""),
         true},
        {"console without a version", Rix::g_NullKey, L"TamselConfiguration", OpenBody(L"build=\"3\""), true},
        {"agent without a version", m_agent, L"", OpenBody(L"build=\"1234\""), true},
        {"agent without a build", m_agent, L"", OpenBody(L"version=\"8\""), true},
        {"agent without a token", m_agent, L"", OpenBody(), false},
        {"corrupt agent", corrupt, L"", OpenBody(), true},
        {"agent of another server", foreign, L"", OpenBody(), true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const session = NewSession();
        std::size_t const failedBefore = FailedOpenings();
        std::size_t const tracedFailed = m_host.TraceCount("command OpenSession failed, error description: ");
        ClientRequest request = c.type.empty() ? From(c.client, L"pc.alpha.test", L"OpenSession", session, c.body,
                                                      c.token ? AgentToken() : nullptr)
                                               : ConsoleOpen(c.type, session, c.body);
        ClientReply const reply = m_host.Request(request);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
        if (!c.token) {
            EXPECT_NE(std::wstring::npos, reply.body.find(L"spUserToken")) << Narrow(reply.body);
        }
        m_host.WaitNoTaskContexts();
        EXPECT_FALSE(m_host.HasObject(SessionKey(session)));
        if (!c.type.empty()) {
            EXPECT_FALSE(m_host.HasObject(Rix::MakeObjectKey(L"Console", c.type, session)));
        } else {
            EXPECT_EQ(0u, SessionsOf(c.client));
        }
        EXPECT_EQ("", Entries(session));
        EXPECT_EQ(failedBefore + 1, FailedOpenings()) << Entries(m_host.SelfSessionId());
        EXPECT_EQ(tracedFailed + 1, m_host.TraceCount("command OpenSession failed, error description: "));
    }
    EXPECT_EQ(0u, m_host.TraceCount("command OpenSession successfully executed"));
}

// An opening while the model holds an earlier session of the same client
// closes that one first; a console's second opening keeps its first.
TEST_F(SessionSchemas, AnEarlierSessionOfTheClientIsClosedBeforeTheNewOneOpens)
{
    m_host.SetDebugMode(true);
    Rix::CObjectKey const child = m_host.AddChildServer(m_domain + L"-1200", L"s2.alpha.test");
    struct Case {
        char const* what;
        Rix::CObjectKey client;
        std::wstring name;
        std::wstring account; // rid
    } const cases[] = {
        {"agent", m_agent, L"pc7.alpha.test", L"-1007"},
        {"child server", child, L"s2.alpha.test", L"-1200"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const old = NewSession();
        std::wstring const next = NewSession();
        m_host.AddSession(c.client, old);
        ClientReply const reply = m_host.Request(
            From(c.client, c.name, L"OpenSession", next, OpenBody(),
                 CWorkflowHost::Token(m_domain + c.account, {m_domain + L"-515"})));
        ASSERT_TRUE(reply.answered);
        ASSERT_EQ(L"OpenSession.Response", reply.action) << Narrow(reply.body);
        m_host.WaitNoTaskContexts();
        EXPECT_FALSE(m_host.HasObject(SessionKey(old)));
        EXPECT_TRUE(m_host.HasObject(SessionKey(next)));
        EXPECT_EQ(1u, SessionsOf(c.client));
        // Closed on request (the opening's), so not as terminated.
        EXPECT_EQ("0|true", Tracking(old));
        std::string const closes = Entries(old);
        EXPECT_EQ(0u, closes.rfind("2|802|0|", 0)) << closes;
        EXPECT_EQ("-|false", Tracking(next));
    }

    std::wstring const first = NewSession();
    std::wstring const second = NewSession();
    for (std::wstring const& session : {first, second})
        ASSERT_EQ(L"OpenSession.Response", m_host.Request(ConsoleOpen(L"TamselMonitoring", session)).action);
    m_host.WaitNoTaskContexts();
    for (std::wstring const& session : {first, second}) {
        Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselMonitoring", session);
        EXPECT_TRUE(m_host.HasObject(console));
        EXPECT_EQ(1u, SessionsOf(console));
        EXPECT_EQ("-|false", Tracking(session));
    }
}

// The child server's branch: an answer without a body, the child's state
// on, its session journalled. The host keeps no messaging session for the
// child, so the hierarchy request cannot reach it: the send fails, is
// traced, and the instance still ends normally.
TEST_F(SessionSchemas, AChildServerOpensAndIsAnsweredWithoutABody)
{
    Rix::CObjectKey const child = m_host.AddChildServer(m_domain + L"-1200", L"s2.alpha.test");
    std::wstring const session = NewSession();
    ClientRequest const request =
        From(child, L"s2.alpha.test", L"OpenSession", session, L"<OpenSession/>",
             CWorkflowHost::Token(m_domain + L"-1200", {m_domain + L"-515"}));
    std::wstring const id = m_host.Send(request);
    ClientReply const reply = m_host.WaitReply(id);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"OpenSession.Response", reply.action);
    EXPECT_EQ(L"", reply.body);
    InstanceEnd const end = m_host.WaitRequestEnd(id);
    EXPECT_FALSE(end.terminated) << Narrow(end.description);
    EXPECT_TRUE(m_host.WaitTrace("[VelixServer::CSendMessage2ChildClientActivity::Execute] "));
    m_host.WaitNoTaskContexts();

    SmartPtr<VelixServer::CSession> const opened(m_host.Model()->TrySelect(SessionKey(session)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(child, opened->GetParentKey());
    SmartPtr<VelixServer::CHalcyra> const server(m_host.Model()->TrySelect(child));
    EXPECT_EQ(VelixServer::CHalcyra::On, server->GetState());
    std::string const sid = Narrow(m_domain) + "-1200";
    EXPECT_EQ("1|801|0|" + sid + ";" + sid + ";s2.alpha.test;" + sid + ";" + Narrow(session), Entries(session));

    // Closed by request: the state goes off with the session.
    ClientReply const closed = m_host.Request(From(child, L"s2.alpha.test", L"CloseSession", session, L"", nullptr));
    EXPECT_EQ(L"CloseSession.Response", closed.action) << Narrow(closed.body);
    m_host.WaitNoTaskContexts();
    EXPECT_FALSE(m_host.HasObject(SessionKey(session)));
    EXPECT_EQ(VelixServer::CHalcyra::Off, server->GetState());
    EXPECT_EQ("0|true", Tracking(session));
}

// The logon collection: asked for only when a schedule says so. The host
// has no messaging session for the agent, so the request's send fails and
// is traced; the agent has its answer before.
TEST_F(SessionSchemas, TheLogonCollectionIsAskedForOnlyWhenAScheduleSaysSo)
{
    SmartPtr<VelixServer::CZemService> const agent(m_host.Model()->TrySelect(m_agent));
    SmartPtr<VelixServer::CHalcyra> const self(m_host.Model()->TrySelect(m_host.SelfKey()));
    auto const schedule = [](bool atLogon) {
        SmartPtr<VelixServer::CSchedule> made(new VelixServer::CSchedule);
        made->m_takeLogLogin = atLogon;
        return SmartPtr<VelixServer::CSchedule const>(made);
    };
    std::string const sending =
        "[VelixServer::CSendMessage2ClientsActivity::SendNextMessage] Send a request to the client " +
        Narrow(m_agent.GetInstanceID());
    struct Case {
        char const* what;
        bool server, agent; // takeLogLogin of each schedule
    } const cases[] = {
        {"neither", false, false},
        {"the server's", true, false},
        {"the agent's", false, true},
    };
    std::size_t asked = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        self->SetCollectSchedule(schedule(c.server));
        agent->SetCollectSchedule(schedule(c.agent));
        std::wstring const id = m_host.Send(AgentOpen(NewSession()));
        ClientReply const reply = m_host.WaitReply(id);
        EXPECT_EQ(L"OpenSession.Response", reply.action) << Narrow(reply.body);
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_FALSE(end.terminated) << Narrow(end.description);
        if (c.server || c.agent)
            ++asked;
        EXPECT_EQ(asked, m_host.TraceCount(sending));
    }
    m_host.WaitNoTaskContexts();
}

// Keys of no known kind run no branch: no session, no reply of the schema;
// the task context closes the channel at the instance's end.
TEST_F(SessionSchemas, AClientOfNoKnownKindRunsNoBranchAndItsChannelIsClosed)
{
    std::wstring const held = NewSession();
    m_host.AddSession(m_agent, held);
    struct Case {
        char const* what;
        std::wstring action, fromClass, fromType, session;
    } const cases[] = {
        {"open, console of another type", L"OpenSession", L"Console", L"TamselOther", NewSession()},
        {"open, another class", L"OpenSession", L"Workstation", L"Vantorel", NewSession()},
        {"open, case differs", L"OpenSession", L"service", L"Vantorel", NewSession()},
        {"close, console of another type", L"CloseSession", L"Console", L"TamselOther", held},
        {"close, another class", L"CloseSession", L"Workstation", L"Vantorel", held},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ClientRequest request = AgentOpen(c.session);
        request.action = c.action;
        request.fromClass = c.fromClass;
        request.fromType = c.fromType;
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        // Refused without a reply node of its own: the fault naming the
        // command, then the close.
        EXPECT_NE(std::wstring::npos, reply.body.find(L"could not carry out the command " + std::wstring(c.action)))
            << Narrow(reply.action) << " " << Narrow(reply.body);
        EXPECT_TRUE(m_host.WaitClosed(id));
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_FALSE(end.terminated) << Narrow(end.description);
        EXPECT_TRUE(m_host.WaitTrace("Instance " + Narrow(end.id) + " ended without answering command " +
                                     Narrow(c.action)));
    }
    m_host.WaitNoTaskContexts();
    EXPECT_TRUE(m_host.HasObject(SessionKey(held)));
    EXPECT_EQ(1u, SessionsOf(m_agent));
    EXPECT_EQ("-|false", Tracking(held));
}

// A reply the transport fails: the session stands, the failure is the
// request's exception and nothing else answers.
TEST_F(SessionSchemas, AnOpeningWhoseReplyFailsKeepsTheFailure)
{
    m_host.FailReplies(12030);
    std::wstring const session = NewSession();
    std::wstring const id = m_host.Send(AgentOpen(session));
    ClientReply const reply = m_host.WaitReply(id);
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(0, reply.replies);
    InstanceEnd const end = m_host.WaitRequestEnd(id);
    EXPECT_FALSE(end.terminated);
    EXPECT_TRUE(end.outputs.at(L"Exception").has_value());
    m_host.WaitNoTaskContexts();
    EXPECT_EQ(0u, m_host.TraceCount("without answering"));
    EXPECT_TRUE(m_host.HasObject(SessionKey(session)));
}

// Closes on request and terminations by the server, for each kind.
TEST_F(SessionSchemas, SessionsCloseOnRequestOrAreTerminatedByTheServer)
{
    m_host.SetDebugMode(true);
    Rix::CObjectKey const child = m_host.AddChildServer(m_domain + L"-1200", L"s2.alpha.test");
    enum Kind { Agent, Console, Child };
    struct Case {
        char const* what;
        Kind kind;
        bool terminate;
    } const cases[] = {
        {"agent closes", Agent, false},         {"agent terminated", Agent, true},
        {"console closes", Console, false},     {"console terminated", Console, true},
        {"child server closes", Child, false},  {"child server terminated", Child, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const session = NewSession();
        Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselConfiguration", session);
        ClientRequest open = c.kind == Agent     ? AgentOpen(session)
                             : c.kind == Console ? ConsoleOpen(L"TamselConfiguration", session)
                                                 : From(child, L"s2.alpha.test", L"OpenSession", session, L"<OpenSession/>",
                                                        CWorkflowHost::Token(m_domain + L"-1200",
                                                                             {m_domain + L"-515"}));
        ClientRequest close = open;
        close.action = L"CloseSession";
        close.body.clear();
        close.token = nullptr;
        ClientReply const opened = m_host.Request(open);
        ASSERT_EQ(L"OpenSession.Response", opened.action) << Narrow(opened.body);
        m_host.WaitNoTaskContexts();
        ASSERT_TRUE(m_host.HasObject(SessionKey(session)));
        Rix::CObjectKey const owner = c.kind == Agent ? m_agent : c.kind == Console ? console : child;

        if (c.terminate) {
            InstanceEnd const end = m_host.WaitInstanceEnd(m_host.TerminateSession(owner, session));
            EXPECT_FALSE(end.terminated) << Narrow(end.description);
            EXPECT_EQ("", Held(end.outputs.at(L"Exception")));
        } else {
            std::wstring const id = m_host.Send(close);
            ClientReply const reply = m_host.WaitReply(id);
            EXPECT_EQ(1, reply.replies);
            EXPECT_EQ(L"CloseSession.Response", reply.action) << Narrow(reply.body);
            EXPECT_EQ(L"", reply.body);
            InstanceEnd const end = m_host.WaitRequestEnd(id);
            EXPECT_FALSE(end.terminated) << Narrow(end.description);
        }
        m_host.WaitNoTaskContexts();
        EXPECT_FALSE(m_host.HasObject(SessionKey(session)));
        // A console's object goes with its session; an agent or child stays.
        EXPECT_EQ(c.kind != Console, m_host.HasObject(owner));
        EXPECT_EQ(c.terminate ? "1|true" : "0|true", Tracking(session));
        std::string const entries = Entries(session);
        std::size_t const second = entries.find('\n');
        ASSERT_NE(std::string::npos, second) << entries;
        EXPECT_EQ(0u, entries.compare(second + 1, 8, "2|802|0|")) << entries;
        if (c.kind == Agent) {
            EXPECT_EQ("1|801|0|" + AgentParams(session) + "\n2|802|0|" + AgentParams(session), entries);
        }
        if (c.kind == Console) {
            // The console by its name: the sender's, or when the server ends
            // it, the one resolved from its identifier (or the default text).
            std::string const closing = entries.substr(second + 1);
            if (!c.terminate) {
                EXPECT_NE(std::string::npos, closing.find(";CONSOLE-7;")) << closing;
            }
            EXPECT_NE(std::string::npos, closing.find(";" + Narrow(kConsoleId) + ";" + Narrow(session)))
                << closing;
        }
    }
}

// A close of a session the model does not hold is refused before any
// schema runs.
TEST_F(SessionSchemas, ACloseBeforeAnyOpenIsRefused)
{
    std::wstring const session = NewSession();
    ClientRequest close = AgentOpen(session);
    close.action = L"CloseSession";
    close.token = nullptr;
    ClientReply const reply = m_host.Request(close);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"Exception", reply.action);
    EXPECT_NE(std::wstring::npos, reply.body.find(session)) << Narrow(reply.body);
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("", Tracking(session));
    EXPECT_EQ(0u, SessionsOf(m_agent));
}

// A termination of a key of no known kind changes nothing.
TEST_F(SessionSchemas, ATerminationOfAKeyOfNoKnownKindChangesNothing)
{
    std::wstring const session = NewSession();
    m_host.AddSession(m_agent, session);
    InstanceEnd const end = m_host.WaitInstanceEnd(
        m_host.TerminateSession(Rix::MakeObjectKey(L"Console", L"TamselOther", m_agent.GetInstanceID()), session));
    EXPECT_FALSE(end.terminated) << Narrow(end.description);
    m_host.WaitNoTaskContexts();
    EXPECT_TRUE(m_host.HasObject(SessionKey(session)));
    EXPECT_EQ("-|false", Tracking(session));
}

// Many agents open and close at once; one agent opens many times at once.
TEST_F(SessionSchemas, ConcurrentOpeningsAndClosesLeaveNoSessionBehind)
{
    m_host.SetDebugMode(true);
    constexpr int kAgents = 200;
    constexpr int kThreads = 8;
    std::vector<Rix::CObjectKey> agents;
    std::vector<std::wstring> sessions;
    for (int i = 0; i < kAgents; ++i) {
        agents.push_back(m_host.AddAgent(m_domain + L"-" + std::to_wstring(3000 + i),
                                         L"pc" + std::to_wstring(3000 + i) + L".alpha.test"));
        sessions.push_back(NewSession());
    }
    auto const request = [&](int i, std::wstring const& action) {
        return From(agents[i], L"pc.alpha.test", action, sessions[i], action == L"OpenSession" ? OpenBody() : L"",
                    action == L"OpenSession" ? CWorkflowHost::Token(agents[i].GetInstanceID(), {m_domain + L"-515"})
                                             : nullptr);
    };
    auto const inParallel = [&](std::wstring const& action) {
        std::vector<std::wstring> ids(kAgents);
        std::vector<std::thread> clients;
        for (int t = 0; t < kThreads; ++t)
            clients.emplace_back([&, t] {
                for (int i = t; i < kAgents; i += kThreads)
                    ids[i] = m_host.Send(request(i, action));
            });
        for (auto& client : clients)
            client.join();
        for (int i = 0; i < kAgents; ++i) {
            ClientReply const reply = m_host.WaitReply(ids[i]);
            EXPECT_EQ(action + L".Response", reply.action) << i << " " << Narrow(reply.body);
        }
        m_host.WaitNoTaskContexts();
        for (int i = 0; i < kAgents; ++i)
            EXPECT_EQ(1, m_host.WaitReply(ids[i]).replies) << i;
    };
    inParallel(L"OpenSession");
    for (int i = 0; i < kAgents; ++i)
        EXPECT_EQ(1u, SessionsOf(agents[i])) << i;
    inParallel(L"CloseSession");
    for (int i = 0; i < kAgents; ++i)
        EXPECT_EQ(0u, SessionsOf(agents[i])) << i;
    std::string list;
    for (std::wstring const& session : sessions)
        list += (list.empty() ? "'" : ",'") + Narrow(session) + "'";
    EXPECT_EQ(std::to_string(kAgents), m_host.Psql("select count(*) from dbo.clientsession where sessionguid in (" +
                                                   list + ") and dateend is not null and exitcode = 0"));

    // The same agent twenty times at once.
    constexpr int kSame = 20;
    std::vector<std::wstring> same(kSame), ids(kSame);
    for (auto& session : same)
        session = NewSession();
    {
        std::vector<std::thread> clients;
        for (int i = 0; i < kSame; ++i)
            clients.emplace_back([&, i] { ids[i] = m_host.Send(AgentOpen(same[i])); });
        for (auto& client : clients)
            client.join();
    }
    for (int i = 0; i < kSame; ++i) {
        ClientReply const reply = m_host.WaitReply(ids[i]);
        EXPECT_TRUE(reply.action == L"OpenSession.Response" || reply.action == L"Exception") << Narrow(reply.action);
    }
    m_host.WaitNoTaskContexts();
    for (int i = 0; i < kSame; ++i)
        EXPECT_EQ(1, m_host.WaitReply(ids[i]).replies) << i;
    EXPECT_LE(SessionsOf(m_agent), 1u);
    // Every tracking record of them is closed but the held session's.
    for (int i = 0; i < kSame; ++i) {
        std::string const tracking = Tracking(same[i]);
        bool const held = m_host.HasObject(SessionKey(same[i]));
        if (held) {
            EXPECT_EQ("-|false", tracking) << i;
        } else {
            EXPECT_TRUE(tracking.empty() || tracking.substr(tracking.size() - 4) == "true")
                << i << " " << tracking << "\n" << Entries(same[i]);
        }
    }
}

// What a thousand sessions cost the server is given back once they are over,
// whether their clients closed them or the server removed them as lost (their
// clients stopped polling): the heap returns to within 2 MB of where it stood
// after a warm-up. Agents and consoles open side by side, as they do.
TEST_F(SessionSchemas, AThousandClosedOrLostSessionsGiveTheirMemoryBack)
{
    m_host.SetDebugMode(true);
    constexpr int kClients = 8; // half agents, half consoles, a thread each
    constexpr int kSessions = 1000;
    std::vector<Rix::CObjectKey> agents;
    for (int i = 0; i < kClients / 2; ++i)
        agents.push_back(m_host.AddAgent(m_domain + L"-" + std::to_wstring(4000 + i),
                                         L"pc" + std::to_wstring(4000 + i) + L".alpha.test"));
    std::atomic<int> failures{0};
    auto const session = [&](int client, int n) {
        std::wstring const id = NewSession();
        bool const console = client % 2 == 1;
        Rix::CObjectKey const agent = agents[client / 2];
        ClientRequest const open =
            console ? ConsoleOpen(L"TamselConfiguration", id)
                    : From(agent, L"pc.alpha.test", L"OpenSession", id, OpenBody(),
                           CWorkflowHost::Token(agent.GetInstanceID(), {m_domain + L"-515"}));
        ClientReply const opened = m_host.Request(open);
        if (opened.action != L"OpenSession.Response") {
            ADD_FAILURE() << Narrow(opened.action) << " " << Narrow(opened.body);
            ++failures;
            return;
        }
        if (n % 2 == 0) {
            ClientRequest close = open;
            close.action = L"CloseSession";
            close.body.clear();
            close.token = nullptr;
            ClientReply const closed = m_host.Request(close);
            if (closed.action != L"CloseSession.Response") {
                ADD_FAILURE() << Narrow(closed.action) << " " << Narrow(closed.body);
                ++failures;
            }
        } else {
            m_host.LoseSession(id);
        }
        // Gone from the model before the client's next one opens.
        if (!m_host.WaitObjectGone(SessionKey(id))) {
            ADD_FAILURE() << "session " << Narrow(id) << " stayed";
            ++failures;
        }
    };
    auto const round = [&](int perClient) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                for (int n = 0; n < perClient && failures == 0; ++n)
                    session(c, n);
            });
        for (auto& client : clients)
            client.join();
        m_host.WaitNoTaskContexts();
        m_host.ForgetRecords();
    };
    round(16);
    ASSERT_EQ(0, failures.load());
    std::size_t const warm = SessionTestHeapInUse();
    round(kSessions / kClients);
    ASSERT_EQ(0, failures.load());
    for (Rix::CObjectKey const& agent : agents)
        EXPECT_EQ(0u, SessionsOf(agent));
    // The instances' last references go on the runtime's threads after their
    // ends are reported: look until the heap is back.
    std::size_t const bound = warm + 2 * 1024 * 1024;
    std::size_t now = 0;
    halcyra_test::WaitUntil([&] { return (now = SessionTestHeapInUse()) <= bound; });
    EXPECT_LE(now, bound) << "warm " << warm << ", after " << now;
}

} // namespace
