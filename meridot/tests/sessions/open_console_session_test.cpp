// Opening console sessions in a real object model with real tokens: the
// version check, the rights from the token (whatever console kind the caller
// names), the console object and session that a success leaves and a failure
// does not, the journal, the network notice and the reply.

#include <atomic>
#include <thread>

#include "meridot/open_console_session_activity.h"
#include "object_keys.h"
#include "open_session_fixture.h"
#include "rixserver/console.h"

namespace {

using namespace meridot_test;
using VelixServer::COpenConsoleSessionActivity;
using VelixServer::CSession;
using VelixServer::CTamsel;

class CConsoleOpener : public COpenConsoleSessionActivity {
public:
    using COpenConsoleSessionActivity::Run;
};

std::wstring const kConsole7Id = L"{CONSOLE-7}";
std::wstring const kComputer = L"desk7.alpha.test";

std::wstring SessionId(int n)
{
    wchar_t text[40];
    swprintf(text, 40, L"c0c0c0c0-0000-4000-8000-%012d", n);
    return text;
}

Rix::CObjectKey TamselKey(std::wstring const& type, std::wstring const& id)
{
    return Rix::MakeObjectKey(L"Console", type, id);
}

class ConsoleOpen : public OpenSessionFixture {
protected:
    SmartPtr<CConsoleOpener> Open(std::wstring const& type, std::wstring const& session, _value_t const& token,
                                  std::wstring const& version = L"524288")
    {
        std::wstring const attribute = version == L"-" ? L"" : L" version=\"" + version + L"\"";
        SmartPtr<CConsoleOpener> const opener(new CConsoleOpener);
        opener->SetValue(COpenConsoleSessionActivity::m_dpMessage,
                         _value_t(messaging::CreateMessage(0, L"OpenSession",
                                                           L"<OpenSession><DistributiveVersion" + attribute +
                                                               L" build=\"3\"/></OpenSession>")));
        opener->SetValue(COpenConsoleSessionActivity::m_dpConsoleKey,
                         _value_t(Rix::MakePObjectKey(L"Console", type, kConsole7Id)));
        opener->SetValue(COpenConsoleSessionActivity::m_dpConsoleSessionId, _value_t(session));
        opener->SetValue(COpenConsoleSessionActivity::m_dpConsoleComputerName, _value_t(kComputer));
        opener->SetValue(COpenConsoleSessionActivity::m_dpUserToken, token);
        EXPECT_EQ(Velix::CActivity::Closed, opener->Run(m_provider));
        return opener;
    }

    std::wstring Outcome(SmartPtr<CConsoleOpener> const& opener)
    {
        return OpenSessionFixture::Outcome(*opener, COpenConsoleSessionActivity::m_dpException);
    }

    std::wstring Administrator() const { return m_domain + L"-500"; }
};

TEST_F(ConsoleOpen, VersionsTokensAndKinds)
{
    struct Case {
        char const* name;
        std::wstring type, version, user;
        bool debug;
        std::wstring expected; // "ok <mask>" or the held exception
    } const cases[] = {
        {"generation 8", L"TamselMonitoring", L"524288", L"500", false, L"ok 37"},
        {"generation 8, any low half", L"TamselConfiguration", L"589823", L"500", false, L"ok 37"},
        {"generation 7", L"TamselMonitoring", L"458752", L"500", false, L"InvalidOperationException OpenSession"},
        {"generation 9", L"TamselMonitoring", L"589824", L"500", false, L"InvalidOperationException OpenSession"},
        // The XML layer's missing-attribute error, which has no type name.
        {"no version", L"TamselMonitoring", L"-", L"500", false, L"EGeneric"},
        // The kind is the caller's word: it grants nothing by itself.
        {"declared administration", L"TamselAdministration", L"524288", L"500", false, L"ok 37"},
        {"declared administration, no rights", L"TamselAdministration", L"524288", L"501", false,
         L"PrivilegeNotHeldException"},
        {"debug mode, administration", L"TamselAdministration", L"524288", L"500", true, L"ok 8063"},
        {"debug mode, any console, any user", L"TamselMonitoring", L"524288", L"501", true, L"ok 8063"},
        {"no token", L"TamselMonitoring", L"524288", L"-", false, L"NullArgumentException spUserToken"},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const session = SessionId(++n);
        DebugMode(c.debug);
        std::size_t const journaled = m_journal->Calls().size();
        std::size_t const announced = m_opened.Heard().size();
        SmartPtr<CConsoleOpener> const opener = Open(c.type, session, Token(c.user), c.version);

        std::wstring outcome = Outcome(opener);
        SmartPtr<Rix::CRixObject> const console = m_rix->TrySelect(TamselKey(c.type, session));
        SmartPtr<Rix::CRixObject> const object = m_rix->TrySelect(SessionKey(session));
        std::vector<std::wstring> const journal = Journal();
        std::vector<std::wstring> const rows(journal.begin() + static_cast<std::ptrdiff_t>(journaled), journal.end());
        if (outcome != L"ok") {
            EXPECT_EQ(c.expected, outcome);
            EXPECT_FALSE(console) << "a failed opening left its console object";
            EXPECT_FALSE(object) << "a failed opening left its session";
            EXPECT_FALSE(opener->GetValue(COpenConsoleSessionActivity::m_dpResponseMessage).has_value());
            ASSERT_EQ(1u, rows.size());
            EXPECT_EQ(0u, rows[0].rfind(L"action " + kSelfSession + L" 3/803/1 ", 0)) << rows[0];
            EXPECT_EQ(announced, m_opened.Heard().size());
            if (c.expected == L"InvalidOperationException OpenSession") {
                EGeneric const& e = value_cast<SmartPtr<qe::CExceptionHolder>>(
                                        opener->GetValue(COpenConsoleSessionActivity::m_dpException))
                                        ->GetException();
                EXPECT_EQ(LoadText(218), e.get_value("Description").as_wstring());
            }
            continue;
        }
        ASSERT_TRUE(console);
        ASSERT_TRUE(object);
        SmartPtr<CSession> const record(object);
        outcome += L" " + std::to_wstring(record->GetAccessMask());
        EXPECT_EQ(c.expected, outcome);
        auto const* tamsel = dynamic_cast<CTamsel const*>(console.get());
        ASSERT_NE(nullptr, tamsel);
        EXPECT_EQ(kConsole7Id, tamsel->GetConsoleId());
        EXPECT_EQ(Rix::g_NullKey, console->GetParentKey());
        EXPECT_EQ(TamselKey(c.type, session), record->GetParentKey());
        std::wstring const sid = c.user == L"500" ? Administrator() : m_domain + L"-" + c.user;
        std::wstring const name = c.user == L"500" ? L"ALPHA\\Administrator" : L"ALPHA\\Guest";
        EXPECT_EQ(name, record->GetUserName());
        EXPECT_EQ(sid, record->GetUserSid());

        std::wstring const parameters =
            L"[" + name + L"] [" + sid + L"] [" + kComputer + L"] [" + kConsole7Id + L"] [" + session + L"]";
        EXPECT_EQ((std::vector<std::wstring>{
                      L"open " + session + L" Console|" + c.type + L"|" + sid + L"|" + kConsole7Id + L"|" + name +
                          L"|" + kComputer + L" update",
                      L"action " + session + L" 1/801/0 " + parameters}),
                  rows);
        EXPECT_EQ(L"Console|" + c.type + L"|" + session + L"|" + session + L" @ Server|Vantorel|srv1.alpha.test|" +
                      m_own->GetKey().GetInstanceID(),
                  m_opened.Heard().back());

        auto const reply = value_cast<SmartPtr<messaging::IMessage>>(
            opener->GetValue(COpenConsoleSessionActivity::m_dpResponseMessage));
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"OpenSession.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(reply->GetBody()));
        EXPECT_EQ(std::to_wstring(record->GetAccessMask()),
                  body.get_checked_node(L"/OpenSession.Response/Privilege").get_text().wstr());
    }
}

// A session id in use refuses the opening and leaves the objects of the
// opening that owns it; the console object of the refused opening does not
// stay behind.
TEST_F(ConsoleOpen, ASessionIdInUseIsRefusedAndTheOwnerKeepsItsObjects)
{
    std::wstring const session = SessionId(1);
    ASSERT_EQ(L"ok", Outcome(Open(L"TamselMonitoring", session, Token(L"500"))));
    SmartPtr<Rix::CRixObject> const console = m_rix->TrySelect(TamselKey(L"TamselMonitoring", session));
    SmartPtr<Rix::CRixObject> const owned = m_rix->TrySelect(SessionKey(session));
    ASSERT_TRUE(console && owned);

    struct Case {
        std::wstring type;
        std::wstring expected;
    } const cases[] = {
        // Same console object: its session is found by the duplicate check.
        {L"TamselMonitoring",
         L"InvalidOperationException " + qe::FormatMessageInserts(LoadText(121), {session, session})},
        // A console object of its own, but the session key is taken: the
        // object is inserted and must go again.
        {L"TamselAdministration", L"InvalidOperationException Insert existing object"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type);
        SmartPtr<CConsoleOpener> const second = Open(c.type, session, Token(L"500"));
        EXPECT_EQ(c.expected, Outcome(second));
        EXPECT_EQ(console.get(), m_rix->TrySelect(TamselKey(L"TamselMonitoring", session)).get());
        EXPECT_EQ(owned.get(), m_rix->TrySelect(SessionKey(session)).get());
        EXPECT_EQ(TamselKey(L"TamselMonitoring", session), owned->GetParentKey());
        if (c.type != L"TamselMonitoring") {
            EXPECT_FALSE(m_rix->TrySelect(TamselKey(c.type, session)));
        }
    }
}

// Failures after both inserts take both objects out again; a lost database
// connection is held without a journal entry.
TEST_F(ConsoleOpen, AFailureAfterTheInsertsRemovesWhatTheOpeningMade)
{
    struct Case {
        char const* name;
        void (*arrange)(CLosingJournal&);
        std::wstring expected;
        bool journaled;
    } const cases[] = {
        {"journal refuses the open", [](CLosingJournal& j) { j.FailNext(); }, L"", true},
        {"database lost", [](CLosingJournal& j) { j.LoseNextOpen(); }, L"DBConnectionLostException", false},
        // Lost while the failure is journaled: that loss is what the client hears.
        {"journal refuses, database lost on the failure entry",
         [](CLosingJournal& j) {
             j.FailNext();
             j.LoseNextEntry();
         },
         L"DBConnectionLostException", false},
    };
    int n = 10;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const session = SessionId(++n);
        c.arrange(*m_journal);
        std::size_t const journaled = m_journal->Calls().size();
        SmartPtr<CConsoleOpener> const opener = Open(L"TamselMonitoring", session, Token(L"500"));
        std::wstring const outcome = Outcome(opener);
        EXPECT_NE(L"ok", outcome);
        if (!c.expected.empty()) {
            EXPECT_EQ(c.expected, outcome.substr(0, c.expected.size())) << outcome;
        }
        EXPECT_FALSE(m_rix->TrySelect(TamselKey(L"TamselMonitoring", session)));
        EXPECT_FALSE(m_rix->TrySelect(SessionKey(session)));
        std::vector<std::wstring> const journal = Journal();
        ASSERT_EQ(journaled + (c.journaled ? 1 : 0), journal.size());
        if (c.journaled) {
            EXPECT_EQ(0u, journal.back().rfind(L"action " + kSelfSession + L" 3/803/1 [ALPHA\\Administrator] [" +
                                                   Administrator() + L"] [" + kComputer + L"] [" + kConsole7Id +
                                                   L"] [" + session + L"] [",
                                               0))
                << journal.back();
        }
        EXPECT_TRUE(m_opened.Heard().empty());
    }
}

// Openers of one session id on many threads: one wins, the others are
// refused, and none of them takes the winner's objects away.
TEST_F(ConsoleOpen, ConcurrentOpeningsOfOneSessionId)
{
    std::wstring const session = SessionId(99);
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            SmartPtr<CConsoleOpener> const opener(new CConsoleOpener);
            opener->SetValue(COpenConsoleSessionActivity::m_dpMessage,
                             _value_t(messaging::CreateMessage(
                                 0, L"OpenSession",
                                 L"<OpenSession><DistributiveVersion version=\"524288\"/></OpenSession>")));
            opener->SetValue(COpenConsoleSessionActivity::m_dpConsoleKey,
                             _value_t(Rix::MakePObjectKey(L"Console", L"TamselMonitoring", kConsole7Id)));
            opener->SetValue(COpenConsoleSessionActivity::m_dpConsoleSessionId, _value_t(session));
            opener->SetValue(COpenConsoleSessionActivity::m_dpConsoleComputerName, _value_t(kComputer));
            opener->SetValue(COpenConsoleSessionActivity::m_dpUserToken, Token(L"500"));
            opener->Run(m_provider);
            if (!opener->GetValue(COpenConsoleSessionActivity::m_dpException).has_value())
                ++opened;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1, opened.load());
    EXPECT_TRUE(m_rix->TrySelect(TamselKey(L"TamselMonitoring", session)));
    EXPECT_TRUE(m_rix->TrySelect(SessionKey(session)));
    EXPECT_EQ(1u, m_opened.Heard().size());
}

} // namespace
