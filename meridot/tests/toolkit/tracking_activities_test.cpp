// The journal-entry activity and the tracking-session opener: entries in
// order with their trace lines, a failure that stops the rest, the lost
// database connection that stops everything, the parent server's session
// journaled in the server's own, the tracking switch, and the opener's
// answer in "OutMessage".

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "caught.h"
#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "log_schema.h"
#include "meridot/activity_helper.h"
#include "meridot/open_tracking_session_activity.h"
#include "meridot/write_session_action_activity.h"
#include "meridot_test_support.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/session.h"
#include "rix/object_key.h"
#include "server_info_fake.h"
#include "testsupport/pg_cluster.h"
#include "trace_lines.h"
#include "tracking_recorder.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::COpenTrackingSessionActivity;
using VelixServer::CWriteSessionActionActivity;
using VelixServer::ITrackingService;
using Record = SmartPtr<ITrackingService::CSessionActionInfo>;

// The session that Run uses unless a test names another. The three ids differ, so a journal or
// trace line shows which session an entry ended up in.
std::wstring const kTrackedSession = L"5e55101d-0000-4000-8000-000000000001";
std::wstring const kSelfSession = L"0a0a0a0a-1111-4111-8111-000000000000";
std::wstring const kParentSession = L"9c9c9c9c-2222-4222-8222-000000000000";

// A journal that refuses the entries of one event code.
class CRefusingJournal : public CTrackingRecorder {
public:
    // The code to refuse is fixed for the journal's lifetime. The fixture passes 66, so a test
    // that wants a failing entry puts code 66 in its list, and other codes are recorded as usual.
    explicit CRefusingJournal(std::uint32_t refused) : m_refused(refused) {}
    void WriteSessionAction(CSessionInfo const& session, CSessionActionInfo const& action) override
    {
        // The throw comes before the base class records anything, so a refused entry leaves no
        // line in Calls().
        if (action.eventCode == m_refused)
            throw EGeneric(named_value("Text", std::string("journal refused the entry")));
        CTrackingRecorder::WriteSessionAction(session, action);
    }

private:
    std::uint32_t m_refused;
};

// Derives the template from the code, so code 21 with parameter "a" gives template 821, result 0
// and one parameter. Action() below and the field-by-field call with 805 and 806 repeat this rule,
// so the 800 must change in all of them together.
Record NewRecord(std::uint32_t eventCode, std::wstring const& parameter = L"p")
{
    Record const record(new ITrackingService::CSessionActionInfo);
    record->eventCode = eventCode;
    record->messageTemplate = eventCode + 800;
    record->result = 0;
    // A fixed time keeps the records alike from run to run. The lines built by Action() carry no
    // time, so it is not compared.
    record->time = _time_t(1700000000LL);
    record->parameters = {parameter};
    return record;
}

// Stores the records as pointers to the common base, so the activity has to find out the element
// type at run time. An empty vector gives a value that holds an empty list, which is a different
// input from a value that holds nothing.
_value_t List(std::vector<Record> const& records)
{
    std::list<SmartPtr<SmartPtrObj>> objects(records.begin(), records.end());
    return _value_t(objects);
}

// A new holder is made on each call. Tests that check that a holder was left in place compare
// pointers, so they must keep the returned value and not build it a second time.
_value_t HolderValue(EGeneric const& e)
{
    return _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e)));
}

// The using declaration makes Run public here, so the tests can run the activity directly, without
// a schema or a runtime.
struct Write : CWriteSessionActionActivity {
    using CWriteSessionActionActivity::Run;
};

class WriteSessionAction : public ::testing::Test {
protected:
    // Services are registered under their interface types, which is how the activity looks them
    // up. Tests change the set later by removing from and adding to the same locator, and the next
    // Run sees the change because m_provider is built on it.
    void SetUp() override
    {
        m_locator->Add(typeid(ITrackingService), SmartPtr<qe::IService>(m_journal));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_server->SetSelfSessionId(kSelfSession);
    }
    void TearDown() override
    {
        // Set by ConnectParent, so most tests have nothing to dispose of here.
        if (m_parent)
            m_parent->Dispose();
    }

    // Runs the activity with those properties (an unset property is left
    // out) and returns it for its "Exception".
    SmartPtr<Write> Run(_value_t const& entries, _value_t const& exception = _value_t(),
                        std::wstring const& sessionId = kTrackedSession)
    {
        SmartPtr<Write> const activity(new Write);
        activity->SetValue(CWriteSessionActionActivity::m_dpSessionId, _value_t(sessionId));
        // The property is not touched for an empty value, so that case meets the activity with the
        // property's own default and not with an explicitly stored empty value.
        if (entries.has_value())
            activity->SetValue(CWriteSessionActionActivity::m_dpSessionActionInfo, entries);
        if (exception.has_value())
            activity->SetValue(CWriteSessionActionActivity::m_dpException, exception);
        // Closed is expected for failing runs too: a failure must show up in "Exception", neither
        // as another status nor as a throw out of Run. Each test that goes through this helper
        // checks that as well.
        EXPECT_EQ(Velix::CActivity::Closed, activity->Run(m_provider));
        return activity;
    }

    // Gives an empty pointer when the property has no value and also when its value is an empty
    // holder, so a test that expects no failure accepts both.
    static SmartPtr<qe::CExceptionHolder> ExceptionOf(SmartPtr<Write> const& activity)
    {
        _value_t const value = activity->GetValue(CWriteSessionActionActivity::m_dpException);
        return value.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(value) : SmartPtr<qe::CExceptionHolder>();
    }

    // Drops the first half of each pair, the trace level. Tests that care about the level read it
    // from Lines(): 0 for an entry's line, 2 for an exception's.
    std::vector<std::wstring> TraceTexts()
    {
        std::vector<std::wstring> texts;
        for (auto const& line : m_trace->Lines())
            texts.push_back(line.second);
        return texts;
    }

    // The whole line is compared, with its closing newline. Code 21 ends in ", action: 21" and the
    // newline.
    static std::wstring GuidLine(std::wstring const& session, unsigned code)
    {
        return L"[VelixServer::CWriteSessionActionActivity::Execute] Guid: " + session + L", action: " +
               std::to_wstring(code) + L"\n";
    }
    // Matches the recorder's line for a record made by NewRecord: code 21 with parameter "a" gives
    // "action", the session id, then "21/821/0 [a]".
    static std::wstring Action(std::wstring const& session, unsigned code, std::wstring const& parameter = L"p")
    {
        return L"action " + session + L" " + std::to_wstring(code) + L"/" + std::to_wstring(code + 800) + L"/0 [" +
               parameter + L"]";
    }

    // A real transport session of this server with its parent, never opened.
    void ConnectParent(std::wstring const& guid)
    {
        // The manager gets an empty locator of its own, so the transport session shares no
        // services with the activity under test.
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        velix::network::CEndpointAddress const parent(
            velix::network::CEndpointComponent(L"Server", L"Vantorel", L"parent.alpha.test", L"S-1-5-21-9-9-9-1000"));
        velix::network::CEndpointAddress const self(
            velix::network::CEndpointComponent(L"Server", L"Vantorel", L"srv.alpha.test", L"S-1-5-21-9-9-9-1001"));
        // The guid is what counts for the tests: once the server info knows this session, an entry
        // given for the same id is expected under kSelfSession.
        m_parent = m_manager->CreateSession(qe::CGuid(guid), parent, self);
        m_server->SetParentSession(m_parent);
    }

    // Must be declared before m_provider, whose initializer uses it; members are initialized in
    // the order of declaration.
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CRefusingJournal> m_journal{new CRefusingJournal(66)};
    SmartPtr<CParentServerInfo> m_server{new CParentServerInfo};
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    // Declared before m_parent and so destroyed after it: the session is let go before the manager
    // that made it.
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<velix::network::ISession> m_parent;
};

// The name, the code and the property names are compared as literals, the properties as one list,
// so a renamed, added or reordered property fails here.
TEST_F(WriteSessionAction, NameCodeAndProperties)
{
    Write const activity;
    EXPECT_STREQ(L"WriteSessionActionActivity", CWriteSessionActionActivity::m_name);
    EXPECT_EQ(45u, activity.GetCode());
    std::vector<std::wstring> names;
    for (auto const& property : activity.GetProperties())
        names.push_back(property->GetName());
    EXPECT_EQ((std::vector<std::wstring>{L"SessionId", L"SessionActionInfo", L"Exception"}), names);
}

// The codes 21, 5, 23 are not in ascending order, so entries sorted by code would not pass for
// entries kept in the given order.
TEST_F(WriteSessionAction, AListIsWrittenInOrderWithATraceLineEach)
{
    SmartPtr<Write> const activity = Run(List({NewRecord(21, L"a"), NewRecord(5, L"b"), NewRecord(23, L"c")}));
    EXPECT_EQ((std::vector<std::wstring>{Action(kTrackedSession, 21, L"a"), Action(kTrackedSession, 5, L"b"),
                                         Action(kTrackedSession, 23, L"c")}),
              m_journal->Calls());
    EXPECT_EQ((std::vector<std::wstring>{GuidLine(kTrackedSession, 21), GuidLine(kTrackedSession, 5),
                                         GuidLine(kTrackedSession, 23)}),
              TraceTexts());
    for (auto const& line : m_trace->Lines())
        EXPECT_EQ(0, line.first);
    EXPECT_FALSE(ExceptionOf(activity));
}

// The first three cases are three ways of having nothing to write. None of them may write, trace
// or count as a failure. The last two show that a bare record and a list of one are treated alike.
TEST_F(WriteSessionAction, WhatTheValueHoldsIsWhatIsWritten)
{
    struct Case {
        char const* what;
        _value_t entries;
        std::vector<std::wstring> calls;
    } const cases[] = {
        {"no value", _value_t(), {}},
        {"an empty record pointer", _value_t(Record()), {}},
        {"an empty list", List({}), {}},
        {"one record", _value_t(NewRecord(7)), {Action(kTrackedSession, 7)}},
        {"a list of one", List({NewRecord(8)}), {Action(kTrackedSession, 8)}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new journal, so Calls() holds that case's entries alone. The locator
        // has to be switched over as well, or the activity would go on writing to the old one.
        m_journal.Release();
        m_journal = SmartPtr<CRefusingJournal>(new CRefusingJournal(66));
        m_locator->Remove(typeid(ITrackingService));
        m_locator->Add(typeid(ITrackingService), SmartPtr<qe::IService>(m_journal));
        // The trace is not renewed between cases, so its growth is checked and not its size. For
        // "a list of one" it already holds the line of the case before, so 1 must become 2.
        std::size_t const traced = m_trace->Lines().size();
        SmartPtr<Write> const activity = Run(c.entries);
        EXPECT_EQ(c.calls, m_journal->Calls());
        EXPECT_EQ(traced + c.calls.size(), m_trace->Lines().size());
        EXPECT_FALSE(ExceptionOf(activity));
    }
}

// Code 66 sits in the middle: 21 is written before it, 66 is traced and then refused, and 23 is
// neither traced nor written. The line for 66 shows that the trace comes before the attempt to
// write.
TEST_F(WriteSessionAction, AFailureStopsTheRestAndIsHeldInException)
{
    SmartPtr<Write> const activity = Run(List({NewRecord(21), NewRecord(66), NewRecord(23)}));
    EXPECT_EQ(std::vector<std::wstring>{Action(kTrackedSession, 21)}, m_journal->Calls());
    SmartPtr<qe::CExceptionHolder> const held = ExceptionOf(activity);
    ASSERT_TRUE(held);
    EXPECT_EQ("journal refused the entry", held->GetException().get_value("Text").as_string());
    std::vector<std::wstring> const traced = TraceTexts();
    // Three lines are two entries and one exception. A fourth would mean that the run went on to
    // 23. The count is asserted because the indexes below depend on it.
    ASSERT_EQ(3u, traced.size());
    EXPECT_EQ(GuidLine(kTrackedSession, 21), traced[0]);
    EXPECT_EQ(GuidLine(kTrackedSession, 66), traced[1]);
    EXPECT_EQ(L"[VelixServer::CWriteSessionActionActivity::Execute]  exception\njournal refused the entry\n",
              traced[2]);
    EXPECT_EQ(2, m_trace->Lines()[2].first);

    // A record where a record should be is a failure of its own.
    SmartPtr<Write> const wrong = Run(_value_t(std::wstring(L"text")));
    // The value is a text, neither a record nor a list. Run has already checked that the activity
    // still closed, so the mismatch has to arrive here as a held exception.
    EXPECT_TRUE(ExceptionOf(wrong));
}

// The database lost under the journal's own entry is traced and not held:
// the request's work is done and its answer must not say otherwise.
TEST_F(WriteSessionAction, ALostDatabaseUnderTheJournalsOwnEntryIsTracedButNotHeld)
{
    class CLosingJournal : public CTrackingRecorder {
    public:
        // Throws on the first entry. Two lines are then expected in the trace, the one for code 25
        // and the exception's, which leaves none for 23: the loss ends the run although it is not
        // held.
        void WriteSessionAction(CSessionInfo const&, CSessionActionInfo const&) override
        {
            throw qe::Guard::CDBConnectionLostException(10054, L"gone");
        }
    };
    m_locator->Remove(typeid(ITrackingService));
    // Takes the place of the fixture's journal in the locator, so m_journal sees nothing in this
    // test.
    m_locator->Add(typeid(ITrackingService), SmartPtr<qe::IService>(new CLosingJournal));
    SmartPtr<Write> const activity = Run(List({NewRecord(25), NewRecord(23)}));
    EXPECT_FALSE(ExceptionOf(activity));
    std::vector<std::wstring> const traced = TraceTexts();
    ASSERT_EQ(2u, traced.size());
    EXPECT_NE(std::wstring::npos, traced[1].find(L"DBConnectionLostException"));
}

TEST_F(WriteSessionAction, AnEarlierLostDatabaseConnectionStopsEverythingOtherFailuresDoNot)
{
    _value_t const lost = HolderValue(Caught([] { throw qe::Guard::CDBConnectionLostException(10054, L"gone"); }));
    // Checks the premise first: if the holder did not recognise the exception as a lost
    // connection, the expectations below would fail for a reason that has nothing to do with the
    // activity.
    ASSERT_TRUE(value_cast<SmartPtr<qe::CExceptionHolder>>(lost)->IsDBConnectionLostException());
    SmartPtr<Write> const stopped = Run(List({NewRecord(21), NewRecord(23)}), lost);
    // With the lost connection already held, not even the trace lines of the entries are expected,
    // unlike a switched-off event, which is still traced.
    EXPECT_TRUE(m_journal->Calls().empty());
    EXPECT_TRUE(m_trace->Lines().empty());
    // Compares pointers: the activity must leave the very holder it was given, not replace it with
    // a copy or a new failure.
    EXPECT_EQ(value_cast<SmartPtr<qe::CExceptionHolder>>(lost).get(), ExceptionOf(stopped).get());

    // An ordinary failure from earlier in the request does not stop the journal. Both entries are
    // written, and the earlier holder stays in the property.
    _value_t const other = HolderValue(Caught([] { qe::Guard::ThrowArgumentException(L"x", L"bad"); }));
    SmartPtr<Write> const going = Run(List({NewRecord(21), NewRecord(23)}), other);
    EXPECT_EQ((std::vector<std::wstring>{Action(kTrackedSession, 21), Action(kTrackedSession, 23)}),
              m_journal->Calls());
    EXPECT_EQ(value_cast<SmartPtr<qe::CExceptionHolder>>(other).get(), ExceptionOf(going).get());

    // An empty holder, as the root's default, is no failure either.
    Run(_value_t(NewRecord(9)), _value_t(SmartPtr<qe::CExceptionHolder>()));
    // The journal is shared by the runs of this test: none from the first, two from the second and
    // one from this last run make three.
    EXPECT_EQ(3u, m_journal->Calls().size());
}

TEST_F(WriteSessionAction, TheParentServersSessionIsJournaledInTheServersOwn)
{
    // No parent session: the id as given.
    Run(_value_t(NewRecord(1)), _value_t(), kParentSession);
    // The same id was journaled as given just before. From here on the server info reports a
    // parent session with that id, and this alone changes where the entry goes.
    ConnectParent(kParentSession);
    struct Case {
        std::wstring given, written;
    } const cases[] = {{kParentSession, kSelfSession}, {kTrackedSession, kTrackedSession}};
    for (Case const& c : cases)
        Run(_value_t(NewRecord(1)), _value_t(), c.given);
    EXPECT_EQ(
        (std::vector<std::wstring>{Action(kParentSession, 1), Action(kSelfSession, 1), Action(kTrackedSession, 1)}),
        m_journal->Calls());
    // The trace lines carry the replaced id too, so the parent's session is exchanged for the
    // server's own before the line is written and not just on the way to the journal.
    EXPECT_EQ((std::vector<std::wstring>{GuidLine(kParentSession, 1), GuidLine(kSelfSession, 1),
                                         GuidLine(kTrackedSession, 1)}),
              TraceTexts());
}

TEST_F(WriteSessionAction, ASwitchedOffEventIsTracedButNotWritten)
{
    // The switch is asked after the trace line and before the journal: 5 appears in the trace but
    // not in Calls(), the next entry 23 is still written, and nothing is held as a failure.
    m_server->SwitchOff(5);
    SmartPtr<Write> const activity = Run(List({NewRecord(21), NewRecord(5), NewRecord(23)}));
    EXPECT_EQ((std::vector<std::wstring>{Action(kTrackedSession, 21), Action(kTrackedSession, 23)}),
              m_journal->Calls());
    EXPECT_EQ((std::vector<std::wstring>{GuidLine(kTrackedSession, 21), GuidLine(kTrackedSession, 5),
                                         GuidLine(kTrackedSession, 23)}),
              TraceTexts());
    EXPECT_FALSE(ExceptionOf(activity));
}

TEST_F(WriteSessionAction, MissingServicesAreHeldInException)
{
    for (qe::TypeInfo const type :
         {qe::TypeInfo(typeid(Halcyra::IServerInfoService)), qe::TypeInfo(typeid(ITrackingService))}) {
        // Kept so that it can be put back at the end of the round. The second round then lacks the
        // journal alone, and a failure points to one service.
        SmartPtr<qe::IService> const service = m_locator->Get(type);
        m_locator->Remove(type);
        SmartPtr<Write> const activity = Run(List({NewRecord(21), NewRecord(23)}));
        SmartPtr<qe::CExceptionHolder> const held = ExceptionOf(activity);
        ASSERT_TRUE(held) << type.GetName();
        // The failure must come from the service lookup itself and not from a later use of an
        // empty pointer.
        EXPECT_EQ("VelixServer::CActivityHelper::GetService",
                  held->GetException().get_value("SourceFunction").as_string());
        m_locator->Add(type, service);
    }
    // Covers the round without the server info as well: the journal was available then, but
    // without the switch and the parent session to ask about, nothing may be written.
    EXPECT_TRUE(m_journal->Calls().empty());
}

// Three ways lead to the journal: the activity's static, the helper with a record and the helper
// with separate fields. The separate fields 6, 806, 0 and "p" equal NewRecord(6), so three
// identical lines are expected when the event is on and none when it is off.
TEST_F(WriteSessionAction, EveryWriterGoesThroughTheSameSwitch)
{
    m_server->SwitchOff(5);
    ITrackingService::CSessionInfo const session{kTrackedSession};
    CWriteSessionActionActivity::WriteSessionAction(m_provider, session, *NewRecord(5));
    CActivityHelper::WriteSessionAction(m_provider, session, NewRecord(5));
    CActivityHelper::WriteSessionAction(m_provider, session, 5, 805, 0, L"p");
    EXPECT_TRUE(m_journal->Calls().empty());
    CWriteSessionActionActivity::WriteSessionAction(m_provider, session, *NewRecord(6));
    CActivityHelper::WriteSessionAction(m_provider, session, NewRecord(6));
    CActivityHelper::WriteSessionAction(m_provider, session, 6, 806, 0, L"p");
    EXPECT_EQ(std::vector<std::wstring>(3, Action(kTrackedSession, 6)), m_journal->Calls());
    // The statics let failures through to their callers.
    EXPECT_THROW(CWriteSessionActionActivity::WriteSessionAction(m_provider, session, *NewRecord(66)), EGeneric);
    m_locator->Remove(typeid(ITrackingService));
    // Code 6 is switched on, so the journal is really needed and its absence must throw. With 5
    // below the switch answers first and the lookup is not reached; an exception there would fail
    // the test.
    EXPECT_THROW(CWriteSessionActionActivity::WriteSessionAction(m_provider, session, *NewRecord(6)), EGeneric);
    // A switched-off event does not need the journal at all.
    CWriteSessionActionActivity::WriteSessionAction(m_provider, session, *NewRecord(5));
}

TEST_F(WriteSessionAction, TheToolkitRefusesAnEmptyRecord)
{
    // The empty pointer is refused with the argument's name before anything reaches the journal,
    // so a caller gets an error it can act on and not a crash on a null record.
    EGeneric const raised = Caught([&] { CActivityHelper::WriteSessionAction(m_provider, {kTrackedSession}, Record()); });
    EXPECT_EQ("NullArgumentException", raised.get_value("TypeName").as_string());
    EXPECT_EQ(L"record", raised.get_value("ArgumentName").as_wstring());
    EXPECT_EQ("VelixServer::CActivityHelper::WriteSessionAction", raised.get_value("SourceFunction").as_string());
    EXPECT_TRUE(m_journal->Calls().empty());
}

// The opener in a schema, on the runtime's services.
class OpenTracking : public MeridotRuntime {
protected:
    void SetUp() override
    {
        MeridotRuntime::SetUp();
        // The runtime's own trace service makes way for the recording one, so the tests can read
        // what the opener traces.
        runtime->RemoveService(typeid(qe::ITraceService));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(lines));
        runtime->AddService(typeid(ITrackingService), SmartPtr<qe::IService>(journal));
        SmartPtr<velix::network::ICommunicationManager> const manager = velix::network::CreateCommunicationManager(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        // Registered under m_name, the same name OpenFor gives its schema node; the runtime finds
        // the class to create through it.
        runtime->GetActivityFactoryLocatorService()->Add(
            COpenTrackingSessionActivity::m_name,
            SmartPtr<IActivityFactory>(new CActivityFactory<COpenTrackingSessionActivity>));
    }

    // Runs the opener for an agent's key, its "OutMessage" set beforehand; the probe's log gets what it left
    // in "OutMessage": "none", or the reply's action and text.
    std::vector<std::wstring> OpenFor(std::wstring const& sessionId)
    {
        // The default key belongs to a service account. Its parts come back in the line that the
        // success test expects, "Service|Vantorel||S-1-5-21-1-2-3-1001||", so the two must change
        // together.
        return OpenFor(sessionId, _value_t(SmartPtr<Rix::CObjectKey>(
                                      new Rix::CObjectKey(Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1001")))));
    }
    // The same with "ClientId" as given; an empty value leaves it unset.
    std::vector<std::wstring> OpenFor(std::wstring const& sessionId, _value_t const& clientId)
    {
        // Runs in the Hook node that follows the opener in the sequence, so it sees the property
        // after the opener has finished. The bind reads it from the node named "open".
        probe->hook = [this](CActivity& self, SmartPtr<CActivityExecutionContext> const&) {
            _value_t const out = CActivityBind(L"open", L"OutMessage").GetRuntimeValue(SmartPtr<CActivity>(&self));
            auto const message = value_cast<SmartPtr<messaging::IMessage>>(out);
            if (!message) {
                probe->Log(L"none");
                return;
            }
            EGeneric const raised = messaging::ParseMessageException(message);
            std::wstring const argument = Named(raised, "ArgumentName");
            // An argument error is logged as its type and argument name, as in "Exception
            // NullArgumentException ClientId". Other failures have no argument name and are logged
            // with their text, as in "Exception journal refused the call".
            probe->Log(message->GetHeaders()->GetWellKnownHeaders().GetAction() + L" " +
                       (argument.empty() ? Named(raised, "Text") : Named(raised, "TypeName") + L" " + argument));
        };
        using drumlet_test::Node;
        using drumlet_test::With;
        SmartPtr<CSchemaNode> opener =
            With(Node(COpenTrackingSessionActivity::m_name, L"open"), L"SessionId", _value_t(sessionId));
        if (clientId.has_value())
            opener = With(opener, L"ClientId", clientId);
        // Because "OutMessage" starts out filled, the answer "none" proves that the opener emptied
        // it. With an unset property the success test would pass even if the opener never touched
        // it.
        AddSchema(L"open", Node(L"Sequence", L"",
                                {With(With(opener, L"ClientComputerName", _value_t(std::wstring(L"pc1.alpha.test"))),
                                      // What an earlier run left there.
                                      L"OutMessage", _value_t(messaging::CreateMessage(3, L"Earlier", L"<Earlier/>"))),
                                 Node(L"Hook", L"look")}));
        // A failed opening must not end the workflow either: the opener answers through
        // "OutMessage" and the sequence goes on to the hook.
        drumlet_test::Ending const ending = RunToEnd(L"open");
        EXPECT_FALSE(ending.terminated) << ending.description;
        // The probe's log is not cleared between calls, so a test that calls OpenFor more than
        // once has to look at the growth or at the last line.
        return probe->LogCopy();
    }

    SmartPtr<CTrackingRecorder> journal{new CTrackingRecorder};
    SmartPtr<CTraceLines> lines{new CTraceLines};
};

TEST_F(OpenTracking, ASuccessLeavesAnEmptyOutMessage)
{
    EXPECT_EQ(std::vector<std::wstring>{L"none"}, OpenFor(kTrackedSession));
    std::vector<std::wstring> const calls = journal->Calls();
    ASSERT_EQ(1u, calls.size());
    // Everything before the opening time, with a closing space. The number starts right after it,
    // which the stoll call below relies on.
    std::wstring const expected =
        L"open " + kTrackedSession + L" Service|Vantorel||S-1-5-21-1-2-3-1001||pc1.alpha.test ";
    // rfind with position 0 can match at the start alone, so this is a test for a prefix. The line
    // ends with the time and " update", seven characters, which the next check cuts off and
    // compares.
    EXPECT_EQ(0u, calls[0].rfind(expected, 0)) << calls[0];
    EXPECT_EQ(L" update", calls[0].substr(calls[0].size() - 7));
    // The opening time is now, not the zero time.
    long long const when = std::stoll(calls[0].substr(expected.size()));
    EXPECT_GT(when, 1700000000LL);
}

TEST_F(OpenTracking, AFailureIsAnsweredWithAnExceptionMessage)
{
    // Makes the recorder refuse the next call, which is the opener's. The refused call is not
    // recorded, so Calls() stays empty.
    journal->FailNext();
    EXPECT_EQ(std::vector<std::wstring>{L"Exception journal refused the call"}, OpenFor(kTrackedSession));
    EXPECT_TRUE(journal->Calls().empty());
    std::vector<std::wstring> traced;
    // The whole runtime traces through this service, so the opener's lines are picked out by their
    // prefix before they are compared.
    for (auto const& line : lines->Lines())
        if (line.second.rfind(L"[VelixServer::COpenTrackingSessionActivity::Execute] ", 0) == 0)
            traced.push_back(line.second);
    EXPECT_EQ(std::vector<std::wstring>{L"[VelixServer::COpenTrackingSessionActivity::Execute]  exception\n"
                                        L"journal refused the call\n"},
              traced);
}

// A client key that is not there is the caller's fault, answered like any
// other failure of the opener; no tracking session is opened.
TEST_F(OpenTracking, AMissingClientIdIsAnsweredWithTheArgumentError)
{
    // A stored empty key and a property that was never set must give the same answer, so a caller
    // cannot tell them apart.
    struct Case {
        char const* what;
        _value_t clientId;
    } const cases[] = {
        {"an empty key pointer", _value_t(SmartPtr<Rix::CObjectKey>())},
        {"no value at all", _value_t()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // OpenFor returns the log of the whole test. The second case starts with one line and must
        // end with two.
        std::size_t const logged = probe->LogCopy().size();
        std::vector<std::wstring> const log = OpenFor(kTrackedSession, c.clientId);
        ASSERT_EQ(logged + 1, log.size());
        EXPECT_EQ(L"Exception NullArgumentException ClientId", log.back());
    }
    EXPECT_TRUE(journal->Calls().empty());
}

// The entries in the real session journal of a private PostgreSQL
// database, read back with psql.
class WriteSessionActionJournal : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dbLocator = dorvel_test::LocatorWith(m_sink);
        // The cluster's superuser logs in without a password.
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_dbLocator, 2, dbc::ServerTypeMSSQL, Wide(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(m_cluster.SocketFolder()),
                                              Wide(m_db.Name()));
        m_pool->Connect();
        m_dbLocator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        // The journal takes its database connections from m_dbLocator. The activity sees m_locator
        // alone, which offers it the journal and the server info.
        m_journal = SmartPtr<ITrackingService>(new VelixServer::CTrackingService(m_dbLocator));
        m_locator->Add(typeid(ITrackingService), SmartPtr<qe::IService>(m_journal));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        // Opens the sessions that entries will be written to. The parent's is left out on purpose:
        // its entry belongs in kSelfSession, and Rows finds entries through the session's row.
        for (std::wstring const& id : {kSelfSession, kTrackedSession})
            m_journal->OpenSession(
                {id}, {L"Server", L"Vantorel", L"S-1-5-18", L"S-1-5-21-51-52-53-1000", L"SYSTEM", L"srv.alpha.test"},
                {_time_t(1700000000LL)}, true);
        m_server->SetSelfSessionId(kSelfSession);
    }
    void TearDown() override
    {
        // Goes backwards through the setup: the server info forgets the parent session before it
        // is disposed of, and the journal is released before its connection manager is removed and
        // the pool disconnected.
        m_server->SetParentSession({});
        if (m_parent)
            m_parent->Dispose();
        m_locator->Remove(typeid(ITrackingService));
        m_journal.Release();
        m_dbLocator->Remove(typeid(Dorvel::IDBConnectionManagerService));
        m_pool->Disconnect();
    }

    // Widens byte by byte, which is right for plain ASCII names and would garble anything else.
    static std::wstring Wide(std::string const& s) { return std::wstring(s.begin(), s.end()); }

    // "code|template|parameters" of the session's entries in the order written.
    std::string Rows(std::wstring const& session)
    {
        bool ok = false;
        // The join picks the session by its guid, and the order by sessionactionid gives the order
        // of writing. The parameters are taken out of the stored XML and joined with ";", so an
        // entry 21 with the parameter "first" reads "21|821|first".
        std::string const out =
            m_cluster.Psql(m_db.Name(),
                           "select a.actioncode || '|' || a.templatecode || '|' || "
                           "array_to_string(xpath('/ps/p/@v', a.actionparameters::xml)::text[], ';') "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" +
                               std::string(session.begin(), session.end()) + "' order by a.sessionactionid",
                           &ok);
        EXPECT_TRUE(ok);
        return out;
    }

    // The cluster is shared through Get(), while m_db belongs to this test object. m_db is
    // declared before the pool and the journal, so it outlives both when the members are
    // destroyed.
    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_dbLocator;
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<ITrackingService> m_journal;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CParentServerInfo> m_server{new CParentServerInfo};
    SmartPtr<velix::network::ISession> m_parent;
};

TEST_F(WriteSessionActionJournal, EntriesReachTheJournalInOrderAndTheParentsInTheServersOwnSession)
{
    // Event 5 is off for this test, so the middle entry "off" must be missing from the rows read
    // back, with its neighbours still in order.
    m_server->SwitchOff(5);
    SmartPtr<Write> const client(new Write);
    client->SetValue(CWriteSessionActionActivity::m_dpSessionId, _value_t(kTrackedSession));
    client->SetValue(CWriteSessionActionActivity::m_dpSessionActionInfo,
                     List({NewRecord(21, L"first"), NewRecord(5, L"off"), NewRecord(23, L"second")}));
    // This fixture registers no trace service, yet the entries must be written and, as checked at
    // the end, no exception held.
    EXPECT_EQ(Velix::CActivity::Closed, client->Run(m_provider));

    SmartPtr<velix::network::ICommunicationManager> const manager = velix::network::CreateCommunicationManager(
        SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), L"", velix::network::CCommunicationTimeout());
    m_parent = manager->CreateSession(qe::CGuid(kParentSession),
                                      velix::network::CEndpointAddress(velix::network::CEndpointComponent(
                                          L"Server", L"Vantorel", L"parent.alpha.test", L"S-1-5-21-9-9-9-1000")),
                                      velix::network::CEndpointAddress(velix::network::CEndpointComponent(
                                          L"Server", L"Vantorel", L"srv.alpha.test", L"S-1-5-21-9-9-9-1001")));
    // Set after the client's run, so the client's entries are written while no parent is known,
    // and the parent's entry after it is.
    m_server->SetParentSession(m_parent);
    SmartPtr<Write> const parent(new Write);
    parent->SetValue(CWriteSessionActionActivity::m_dpSessionId, _value_t(kParentSession));
    parent->SetValue(CWriteSessionActionActivity::m_dpSessionActionInfo, _value_t(NewRecord(24, L"for the parent")));
    EXPECT_EQ(Velix::CActivity::Closed, parent->Run(m_provider));

    EXPECT_EQ("21|821|first\n23|823|second\n", Rows(kTrackedSession));
    // The entry was given for kParentSession, but it is found under the server's own session, now
    // in real rows and not just in a recorder's lines.
    EXPECT_EQ("24|824|for the parent\n", Rows(kSelfSession));
    for (SmartPtr<Write> const& activity : {client, parent}) {
        // Read directly and not through an unwrapping helper: after a good run the property must
        // have no value at all, not even an empty holder.
        _value_t const exception = activity->GetValue(CWriteSessionActionActivity::m_dpException);
        EXPECT_FALSE(exception.has_value());
    }
}

} // namespace
