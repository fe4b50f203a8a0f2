// Opening child-server sessions in a real object model with real tokens:
// which servers may open, the gateway user of a federated server, the
// server's state after success and failure, the journal, the notice, and the
// three hierarchy messages.

#include <atomic>
#include <thread>

#include "meridot/open_server_session_activity.h"
#include "message_helpers.h"
#include "object_keys.h"
#include "open_session_fixture.h"
#include "quornel/message_headers.h"
#include "rixserver/gateway.h"

namespace {

using namespace meridot_test;
using VelixServer::CHalcyra;
using VelixServer::COpenServerSessionActivity;
using VelixServer::CSession;

class CServerOpener : public COpenServerSessionActivity {
public:
    using COpenServerSessionActivity::Run;
};

std::wstring const kChildServerSession = L"5e5e5e5e-0000-4000-8000-000000000001";
std::wstring const kChildDomain = L"S-1-5-21-7-8-9-";

Rix::CObjectKey ChildServer(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Server", L"Vantorel", kChildDomain + rid);
}

class ServerOpen : public OpenSessionFixture {
protected:
    void SetUp() override
    {
        OpenSessionFixture::SetUp();
        for (std::wstring const rid : {L"2", L"4", L"5", L"6"})
            Child(rid, m_own->GetKey());
        Child(L"1", Rix::g_NullKey);
        Child(L"9", ChildServer(L"1"));
        SmartPtr<VelixServer::CZemObject::CReasonCorrupt> const reason(new VelixServer::CZemObject::CReasonCorrupt);
        reason->m_reasons[L"CN=S4"].m_codes.insert(VelixServer::CZemObject::CReasonCorrupt::Duplicate);
        Get(L"4")->SetReasonCorrupt(reason);
        // S5 and S6 came in through gateways whose users differ in how they are written.
        Get(L"5")->SetGateway(L"gw1");
        Get(L"6")->SetGateway(L"gw2");
        Insert(new VelixServer::Gateway(L"gw1", 1))->SetUser(L"alpha\\administrator");
        Insert(new VelixServer::Gateway(L"gw2", 1))->SetUser(L"ALPHA\\ADMINISTRATOR");
        Insert(new VelixServer::Gateway(L"gw3", 1))->SetUser(L"alpha\\nobody");
    }

    SmartPtr<CHalcyra> Get(std::wstring const& rid) { return SmartPtr<CHalcyra>(m_rix->Select(ChildServer(rid))); }

    SmartPtr<CHalcyra> Child(std::wstring const& rid, Rix::CObjectKey const& parent)
    {
        SmartPtr<CHalcyra> const server = Insert(new CHalcyra(parent, ChildServer(rid)));
        server->SetHostName(L"s" + rid + L".alpha.test");
        return server;
    }

    SmartPtr<CServerOpener> Open(std::wstring const& rid, std::wstring const& session, _value_t const& token)
    {
        SmartPtr<CServerOpener> const opener(new CServerOpener);
        opener->SetValue(COpenServerSessionActivity::m_dpServerKey, _value_t(Rix::MakePObjectKey(ChildServer(rid))));
        opener->SetValue(COpenServerSessionActivity::m_dpServerSessionId, _value_t(session));
        opener->SetValue(COpenServerSessionActivity::m_dpServerComputerName, _value_t(L"s" + rid + L".alpha.test"));
        opener->SetValue(COpenServerSessionActivity::m_dpUserToken, token);
        EXPECT_EQ(Velix::CActivity::Closed, opener->Run(m_provider));
        return opener;
    }

    std::wstring Outcome(SmartPtr<CServerOpener> const& opener)
    {
        return OpenSessionFixture::Outcome(*opener, COpenServerSessionActivity::m_dpException);
    }

    static SmartPtr<messaging::IMessage> Message(SmartPtr<CServerOpener> const& opener,
                                                 SmartPtr<Velix::CDependencyProperty> const& property)
    {
        return value_cast<SmartPtr<messaging::IMessage>>(opener->GetValue(property));
    }
};

TEST_F(ServerOpen, WhoMayOpenAndWithWhichRights)
{
    std::wstring const mismatch = L"InvalidOperationException " + LoadText(294);
    struct Case {
        char const* name;
        std::wstring rid, user;
        std::vector<std::wstring> groups;
        std::wstring expected; // "ok <mask>" or the held exception
        std::wstring userName;
    } const cases[] = {
        {"a computer of the domain", L"2", L"1200", {L"515"}, L"ok 128", m_domain + L"-1200"},
        // Without a gateway, domain users count as console users.
        {"a domain user, no gateway", L"2", L"500", {L"513"}, L"ok 37", L"ALPHA\\Administrator"},
        {"a server of another server", L"9", L"1200", {L"515"}, L"InvalidOperationException " + LoadText(122), L""},
        {"a corrupted server", L"4", L"1200", {L"515"}, L"InvalidOperationException " + LoadText(204), L""},
        // Through a gateway its user must come, compared without regard to case.
        {"the gateway's user", L"5", L"500", {L"513"}, L"ok 128", L"ALPHA\\Administrator"},
        {"the gateway's user, written in capitals", L"6", L"500", {L"513"}, L"ok 128", L"ALPHA\\Administrator"},
        {"another user through the gateway", L"5", L"501", {L"513"}, mismatch, L""},
        {"a computer through the gateway", L"5", L"1200", {L"515"}, mismatch, L""},
        {"no token", L"2", L"-", {}, L"NullArgumentException spUserToken", L""},
        {"no such server", L"77", L"1200", {L"515"}, L"InvalidOperationException No Object found", L""},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const session = L"5e5e5e5e-0000-4000-8000-00000000010" + std::to_wstring(n++);
        SmartPtr<CHalcyra> const server(m_rix->TrySelect(ChildServer(c.rid)));
        if (server)
            server->SetState(CHalcyra::On); // left on by an earlier, unclean end
        std::size_t const journaled = m_journal->Calls().size();
        SmartPtr<CServerOpener> const opener = Open(c.rid, session, Token(c.user, c.groups));
        std::wstring outcome = Outcome(opener);
        SmartPtr<Rix::CRixObject> const object = m_rix->TrySelect(SessionKey(session));
        std::vector<std::wstring> const journal = Journal();
        std::vector<std::wstring> const rows(journal.begin() + static_cast<std::ptrdiff_t>(journaled), journal.end());

        if (outcome != L"ok") {
            EXPECT_EQ(c.expected, outcome);
            EXPECT_FALSE(object);
            if (server) {
                EXPECT_EQ(CHalcyra::Off, server->GetState());
            }
            ASSERT_EQ(1u, rows.size());
            EXPECT_EQ(0u, rows[0].rfind(L"action " + kSelfSession + L" 3/803/1 ", 0)) << rows[0];
            EXPECT_FALSE(opener->GetValue(COpenServerSessionActivity::m_dpResponseMessage).has_value());
            for (auto const& property :
                 {COpenServerSessionActivity::m_dpChildServerMessage, COpenServerSessionActivity::m_dpParentServerMessage,
                  COpenServerSessionActivity::m_dpTamselMessage})
                EXPECT_FALSE(Message(opener, property));
            continue;
        }
        ASSERT_TRUE(object);
        SmartPtr<CSession> const record(object);
        outcome += L" " + std::to_wstring(record->GetAccessMask());
        EXPECT_EQ(c.expected, outcome);
        EXPECT_EQ(ChildServer(c.rid), record->GetParentKey());
        EXPECT_EQ(CHalcyra::On, server->GetState());
        std::wstring const sid = (c.user.rfind(L"S-", 0) == 0 ? c.user : m_domain + L"-" + c.user);
        EXPECT_EQ(sid, record->GetUserSid());
        std::wstring const name = c.userName;
        EXPECT_EQ(name, record->GetUserName());
        std::wstring const id = kChildDomain + c.rid;
        std::wstring const computer = L"s" + c.rid + L".alpha.test";
        EXPECT_EQ((std::vector<std::wstring>{
                      L"open " + session + L" Server|Vantorel|" + sid + L"|" + id + L"|" + name + L"|" + computer +
                          L" update",
                      L"action " + session + L" 1/801/0 [" + name + L"] [" + sid + L"] [" + computer + L"] [" + id +
                          L"] [" + session + L"]"}),
                  rows);
        EXPECT_EQ(L"Server|Vantorel|" + id + L"|" + session + L" @ Server|Vantorel|srv1.alpha.test|" +
                      m_own->GetKey().GetInstanceID(),
                  m_opened.Heard().back());
        // Closed again, so that the next case of the same server may open.
        VelixServer::CActivityHelper::CloseSession(m_provider, server, SessionKey(session), true, false);
    }
}

TEST_F(ServerOpen, TheReplyAndTheHierarchyMessages)
{
    SmartPtr<CServerOpener> const opener = Open(L"2", kChildServerSession, Token(L"1200", {L"515"}));
    ASSERT_EQ(L"ok", Outcome(opener));
    // The child's own configuration is asked for after the next load, which
    // the reload flag brings.
    Halcyra::ConfigurationRequests const requests = m_server->GetConfigurationRequests(false);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(ChildServer(L"2"), *requests.front());
    EXPECT_TRUE(m_server->IsReloadRequired());

    auto const reply = Message(opener, COpenServerSessionActivity::m_dpResponseMessage);
    ASSERT_TRUE(reply);
    EXPECT_EQ(L"OpenSession.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(L"", reply->GetBody());

    auto const child = Message(opener, COpenServerSessionActivity::m_dpChildServerMessage);
    auto const parent = Message(opener, COpenServerSessionActivity::m_dpParentServerMessage);
    auto const consoles = Message(opener, COpenServerSessionActivity::m_dpTamselMessage);
    ASSERT_TRUE(child && parent && consoles);
    EXPECT_NE(parent.get(), consoles.get());
    struct Case {
        SmartPtr<messaging::IMessage> message;
        std::wstring action;
        std::vector<std::pair<std::wstring, std::wstring>> values; // XPath, text
    } const cases[] = {
        {child,
         L"GetZemHierarchy",
         {{L"/GetZemHierarchy/Scale", L"self"}, {L"/GetZemHierarchy/AcrossFederation", L"true"},
          {L"count(/GetZemHierarchy/*)", L"2"}}},
        {parent,
         L"ZemConfigurationChanged",
         {{L"/ZemConfigurationChanged/@reason", L"OpenServerSession"},
          {L"count(/ZemConfigurationChanged/Hierarchy/node())", L"0"},
          {L"count(/ZemConfigurationChanged/*)", L"1"}}},
        {consoles,
         L"ZemConfigurationChanged",
         {{L"/ZemConfigurationChanged/@reason", L"OpenServerSession"},
          {L"count(/ZemConfigurationChanged/Hierarchy/node())", L"0"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(messaging::GetMessageDefaultVersion(), c.message->GetVersion());
        EXPECT_EQ(c.action, c.message->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(c.message->GetBody()));
        for (auto const& [path, text] : c.values) {
            if (path.rfind(L"count(", 0) == 0) {
                std::wstring const inner = path.substr(6, path.size() - 7);
                EXPECT_EQ(text, std::to_wstring((body >> xml::nodelist(inner.c_str())).length())) << path;
            } else {
                EXPECT_EQ(text, body.get_checked_node(path.c_str()).get_text().wstr()) << path;
            }
        }
    }
    EXPECT_EQ(parent->GetBody(), consoles->GetBody());

    // The parent's notice with headers and an attachment of its own: the
    // consoles' copy still carries the action alone and nothing attached.
    SmartPtr<CServerOpener> const again(new CServerOpener);
    SmartPtr<velix::messaging::IMessagingFactories> const factories =
        m_manager->GetEnvironment()->GetMessagingFactories();
    again->CreateAscendingMessage(factories);
    auto const notice = Message(again, COpenServerSessionActivity::m_dpParentServerMessage);
    notice->GetHeaders()->GetWellKnownHeaders().SetSessionID(kChildServerSession);
    EXPECT_EQ((std::vector<std::wstring>{L"vq:Action"}),
              HeaderNames(Message(again, COpenServerSessionActivity::m_dpTamselMessage)));
    EXPECT_EQ(0u, Message(again, COpenServerSessionActivity::m_dpTamselMessage)->GetAttachments().GetCount());
    EXPECT_EQ((std::vector<std::wstring>{L"vq:Action"}), HeaderNames(consoles));
    EXPECT_EQ(0u, consoles->GetAttachments().GetCount());

    EXPECT_EQ(L"Console", static_cast<std::wstring>(opener->GetValue(COpenServerSessionActivity::m_dpTamselClass)));
    EXPECT_EQ(L"TamselMonitoring",
              static_cast<std::wstring>(opener->GetValue(COpenServerSessionActivity::m_dpTamselType)));
}

// A second opening of a server whose session is open is refused and leaves
// that session and the server's state alone; a failure after the insert
// takes the opening's own session out and switches the server off.
TEST_F(ServerOpen, FailuresLeaveOnlyWhatOthersOwn)
{
    SmartPtr<CHalcyra> const server = Get(L"2");
    ASSERT_EQ(L"ok", Outcome(Open(L"2", kChildServerSession, Token(L"1200", {L"515"}))));
    SmartPtr<Rix::CRixObject> const owned = m_rix->TrySelect(SessionKey(kChildServerSession));
    ASSERT_TRUE(owned);

    std::wstring const second = L"5e5e5e5e-0000-4000-8000-000000000002";
    EXPECT_EQ(L"InvalidOperationException " +
                  qe::FormatMessageInserts(LoadText(123), {kChildServerSession, kChildDomain + L"2"}),
              Outcome(Open(L"2", second, Token(L"1200", {L"515"}))));
    EXPECT_EQ(owned.get(), m_rix->TrySelect(SessionKey(kChildServerSession)).get());
    EXPECT_FALSE(m_rix->TrySelect(SessionKey(second)));
    EXPECT_EQ(CHalcyra::On, server->GetState());
    // The same session id for another server: refused at the insert, the owner's session stays.
    EXPECT_EQ(L"InvalidOperationException Insert existing object",
              Outcome(Open(L"5", kChildServerSession, Token(L"500", {L"513"}))));
    EXPECT_EQ(owned.get(), m_rix->TrySelect(SessionKey(kChildServerSession)).get());
    EXPECT_EQ(CHalcyra::On, server->GetState());

    // Only the opening that succeeded put its server on the list.
    EXPECT_EQ(1u, m_server->GetConfigurationRequests(true).size());

    VelixServer::CActivityHelper::CloseSession(m_provider, server, SessionKey(kChildServerSession), true, false);
    struct Case {
        char const* name;
        void (*arrange)(CLosingJournal&);
        std::wstring expected;
    } const cases[] = {
        {"journal refuses the open", [](CLosingJournal& j) { j.FailNext(); }, L"EGeneric"},
        {"database lost", [](CLosingJournal& j) { j.LoseNextOpen(); }, L"DBConnectionLostException"},
        {"gateway user unknown", [](CLosingJournal&) {}, L"SystemException 1332"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const rid = c.expected == L"SystemException 1332" ? L"6" : L"2";
        if (rid == L"6")
            Get(L"6")->SetGateway(L"gw3");
        SmartPtr<CHalcyra> const target = Get(rid);
        target->SetState(CHalcyra::On);
        c.arrange(*m_journal);
        std::size_t const journaled = m_journal->Calls().size();
        std::wstring const outcome = Outcome(Open(rid, kChildServerSession, Token(L"500", {L"513"})));
        if (c.expected != L"EGeneric") {
            EXPECT_EQ(c.expected, outcome);
        } else {
            EXPECT_NE(L"ok", outcome);
        }
        EXPECT_FALSE(m_rix->TrySelect(SessionKey(kChildServerSession)));
        EXPECT_EQ(CHalcyra::Off, target->GetState());
        // No journal entry after a lost database connection.
        EXPECT_EQ(journaled + (c.expected == L"DBConnectionLostException" ? 0 : 1), m_journal->Calls().size());
        EXPECT_TRUE(m_server->GetConfigurationRequests(false).empty());
    }
}

// Openers of one server on many threads: exactly one session, the server on,
// and no refused opener switches it off or removes the winner's session.
TEST_F(ServerOpen, ConcurrentOpeningsOfOneServer)
{
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            std::wstring const session = L"5e5e5e5e-0000-4000-8000-0000000002" + std::to_wstring(10 + t);
            if (Outcome(Open(L"2", session, Token(L"1200", {L"515"}))) == L"ok")
                ++opened;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1, opened.load());
    EXPECT_EQ(1u, m_rix->SelectChild(ChildServer(L"2"), Rix::MakeObjectType(L"Session", L"Logic")).size());
    EXPECT_EQ(CHalcyra::On, Get(L"2")->GetState());
}

} // namespace
