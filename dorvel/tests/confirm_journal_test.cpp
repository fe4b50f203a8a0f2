// Alert confirmations and the session journal over the recording provider:
// statement texts of both server types, chunks of the list update with their
// transactions, what each call binds and sends, and a chunk that fails.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "dbc/exceptions.h"
#include "log_record_helpers.h"
#include "log_test_support.h"
#include "qe/guard.h"
#include "request_test_support.h"
#include "server_log_arch.h"
#include "server_log_rec_set.h"
#include "session.h"
#include "tiberan/log_values.h"
#include "ua_confirm.h"
#include "ua_confirm_restore.h"

namespace {

using namespace dorvel_test;

// Both ends are included, and a last below the first gives an empty list. That is how Ids(1, 0)
// supplies the empty case in the chunk test.
std::list<std::int64_t> Ids(std::int64_t first, std::int64_t last)
{
    std::list<std::int64_t> ids;
    for (std::int64_t i = first; i <= last; ++i)
        ids.push_back(i);
    return ids;
}

// ":2,:3,..." for ids first..last of one Oracle statement (markers from 2).
std::wstring OracleMarkers(std::size_t n)
{
    // Marker :1 belongs to the confirmation id, so the first uaid takes :2. With n = 3 the result
    // is ":2,:3,:4", without the closing bracket, which the tests append themselves.
    std::wstring out;
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? L",:" : L":") + std::to_wstring(i + 2);
    return out;
}

// The value list as the provider's execute line shows it, with the confirmation id in front
// because it fills the first marker: Values(9, 1, 3) gives "(9, 1, 2, 3)".
std::wstring Values(std::int64_t confirmation, std::int64_t first, std::int64_t last)
{
    std::wstring out = L"(" + std::to_wstring(confirmation);
    for (std::int64_t i = first; i <= last; ++i)
        out += L", " + std::to_wstring(i);
    return out + L")";
}

// A record whose confirmation column (position 1) holds the event.
SmartPtr<Dorvel::ILogRecord> Confirmed(std::wstring const& user, std::wstring const& note, long long time)
{
    // The column holds a list of events, not a bare event, so a single confirmation still has to
    // be wrapped. Position 0 of the record is only filler that keeps the event at position 1.
    Dorvel::TObjectList events{
        SmartPtr<SmartPtrObj const>(new Tiberan::CConfirmedEvent(user, note, _time_t(time)))};
    return SmartPtr<Dorvel::ILogRecord>(new ValueRecord({_value_t(1), _value_t(events)}));
}

class ConfirmJournalTest : public testing::Test {
protected:
    // The body runs after sink and held are constructed, so whatever setting them up recorded is
    // gone and a test's counts start at zero.
    ConfirmJournalTest() { tarvish::Reset(); }

    Dorvel::CDBConnection* Connection() { return held.Get(); }
    SmartPtr<qe::ITraceService> Trace() { return held.Trace(); }

    // Must stay declared above held: members are initialised in declaration order, and held is
    // built from this pointer.
    SmartPtr<TraceSink> sink{new TraceSink};
    HeldConnection held{sink};
};

TEST_F(ConfirmJournalTest, ListStatementTextsOfBothServerTypes)
{
    Dorvel::CConfirmUaListMSSQL const mssql(Connection(), Trace());
    Dorvel::CConfirmUaListOracle const oracle(Connection(), Trace());
    // The first SQL Server marker is a bare "?", and later ones are ",? " with a trailing space.
    // Three ids therefore end in "(?,? ,? )", and the odd spacing is part of the exact text
    // compared here.
    EXPECT_EQ(mssql.BuildStatement(3),
              L"update ua set uaconfirmationid = ? where uaconfirmationid is null and uaid in (?,? ,? )");
    EXPECT_EQ(oracle.BuildStatement(3),
              L"update ua set uaconfirmationid = :1 where uaconfirmationid is null and uaid in (:2,:3,:4)");
    // With one id there is no comma part at all, hence no space before the bracket.
    EXPECT_EQ(mssql.BuildStatement(1).substr(mssql.BuildStatement(1).size() - 3), L"(?)");
    std::wstring const m100 = mssql.BuildStatement(100), o100 = oracle.BuildStatement(100);
    // Seven characters are two later markers of three characters each plus the bracket.
    EXPECT_EQ(m100.substr(m100.size() - 7), L",? ,? )");
    // A hundred ids end at :101, not :100, because the numbering starts with :1 for the
    // confirmation id.
    EXPECT_EQ(o100.substr(o100.size() - 11), L",:100,:101)");
}

// Chunks of 100, one transaction each, the full-chunk statement prepared
// once per call; nothing at all for an empty list.
TEST_F(ConfirmJournalTest, ListsAreConfirmedInChunksOfAHundred)
{
    std::wstring const head =
        L"update ua set uaconfirmationid = :1 where uaconfirmationid is null and uaid in (";
    // n is how many ids are passed, commands the statement texts expected to be prepared, and
    // executes the expected value lists, one per chunk.
    struct Case {
        std::int64_t n;
        std::vector<std::wstring> commands;
        std::vector<std::wstring> executes;
    };
    // The sizes sit around the chunk limit. 100 ids need a single statement, while 101 leave a
    // rest of one with its own shorter text ending in ":2)". 250 ids run the full-chunk statement
    // twice and a 50-marker one once, giving two commands but three executes.
    Case const cases[] = {
        {0, {}, {}},
        {3, {head + OracleMarkers(3) + L")"}, {Values(9, 1, 3)}},
        {100, {head + OracleMarkers(100) + L")"}, {Values(9, 1, 100)}},
        {101, {head + OracleMarkers(100) + L")", head + L":2)"}, {Values(9, 1, 100), Values(9, 101, 101)}},
        {250,
         {head + OracleMarkers(100) + L")", head + OracleMarkers(50) + L")"},
         {Values(9, 1, 100), Values(9, 101, 200), Values(9, 201, 250)}},
    };
    // One store serves all cases. As the log is reset between them and the full text is still
    // expected again, a statement prepared for one call is not carried over to the next.
    SmartPtr<Dorvel::IUaConfirm> store(new Dorvel::CUaConfirmOracle(Connection(), Trace()));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.n);
        tarvish::Reset();
        store->ConfirmUa(9, Ids(1, c.n));
        std::vector<std::wstring> commands, executes;
        for (auto const& t : c.commands)
            commands.push_back(L"command 1: " + t);
        EXPECT_EQ(tarvish::LogOf(L"command 1: "), commands);
        // The statement text itself contains " (" after "in", so the search runs from the end to
        // reach the value list. Adding 1 drops the space, leaving for example "(9, 101, 101)".
        for (auto const& line : tarvish::LogOf(L"execute 1: "))
            executes.push_back(line.substr(line.rfind(L" (") + 1));
        EXPECT_EQ(executes, c.executes);
        // Begins and commits are compared with the number of executes, so a chunk without its own
        // transaction, or an empty list that opens one, fails here.
        EXPECT_EQ(tarvish::LogOf(L"begin 1").size(), c.executes.size());
        EXPECT_EQ(tarvish::LogOf(L"commit 1").size(), c.executes.size());
    }
    // An id given twice is bound twice.
    tarvish::Reset();
    // Duplicates are not folded: two markers are written, and the values are the confirmation id 4
    // followed by 5 and 5.
    store->ConfirmUa(4, std::list<std::int64_t>{5, 5});
    EXPECT_EQ(tarvish::LogOf(L"execute 1: "), (std::vector<std::wstring>{L"execute 1: " + head + L":2,:3) (4, 5, 5)"}));
}

// The first chunk joins a transaction the caller left open and commits it:
// that is traced. A failing chunk rolls back the transaction it began, so the
// earlier chunks stay and no later statement joins a half-done one.
TEST_F(ConfirmJournalTest, ChunksInsideAnOpenTransactionAndAFailingChunk)
{
    SmartPtr<Dorvel::IUaConfirm> store(new Dorvel::CUaConfirmMSSQL(Connection(), Trace()));
    // This begin is counted too. The first 100 ids join it and commit it, and the remaining 50
    // begin and commit their own, which makes the two begins and two commits checked below.
    Connection()->StartTransaction();
    store->ConfirmUa(1, Ids(1, 150));
    // Exactly one trace line, because the second chunk no longer finds an open transaction.
    EXPECT_EQ(sink->Containing(L"the caller's open transaction is committed with this chunk").size(), 1u);
    EXPECT_EQ(tarvish::LogOf(L"begin 1").size(), 2u);
    EXPECT_EQ(tarvish::LogOf(L"commit 1").size(), 2u);
    EXPECT_FALSE(Connection()->InTransaction());

    tarvish::Reset();
    // The failure is consumed by the next execute, here the first of the three chunks that 250 ids
    // would need.
    tarvish::FailNext(L"execute", {true, 9, true, 547, L"constraint", L""});
    EXPECT_THROW(store->ConfirmUa(2, Ids(1, 250)), EGeneric);
    EXPECT_EQ(tarvish::LogOf(L"begin 1").size(), 1u);
    EXPECT_EQ(tarvish::LogOf(L"rollback 1").size(), 1u);
    EXPECT_TRUE(tarvish::LogOf(L"commit 1").empty());
    // The failing execute is itself logged, so the count is 1 and not 0. A loop that went on after
    // the error would show 2 or 3.
    EXPECT_EQ(tarvish::LogOf(L"execute 1: ").size(), 1u) << "no chunk after the failing one";
    EXPECT_FALSE(Connection()->InTransaction());
    // The error is traced under the method's name once, in addition to being thrown to the caller.
    EXPECT_EQ(sink->Containing(L"[Dorvel::CUaConfirmBase::ConfirmUa] ").size(), 1u);
    // The store works on afterwards.
    tarvish::Reset();
    // The injected failure is used up and the rollback has closed the transaction, so two ids now
    // go through as one chunk with one commit.
    store->ConfirmUa(2, Ids(1, 2));
    EXPECT_EQ(tarvish::LogOf(L"commit 1").size(), 1u);
}

// All and by client: prepared once per store, the level null whenever none
// is given, also after a call that gave one.
TEST_F(ConfirmJournalTest, AllAndByClientSendTheLevelOnlyWhenGiven)
{
    SmartPtr<Dorvel::IUaConfirm> oracle(new Dorvel::CUaConfirmOracle(Connection(), Trace()));
    // The flag says whether the level counts. The next call passes the same 3 with false and must
    // send NULL, which also shows that the 3 of this call does not linger in the prepared command.
    oracle->ConfirmUa(5, true, 3);
    oracle->ConfirmUa(5, false, 3);
    oracle->ConfirmUa(6, _bstr_t(L"1"), _bstr_t(L"2"), _bstr_t(L"s-1-5"), true, 4);
    // The empty string goes out as '' while the unused level goes out as NULL; the two must not be
    // confused.
    oracle->ConfirmUa(6, _bstr_t(L"1"), _bstr_t(L"2"), _bstr_t(L""), false, 4);
    EXPECT_EQ(tarvish::LogOf(L"command 1: "),
              (std::vector<std::wstring>{L"command 1: begin pu_confirmAllUa( :1, :2 ); end;",
                                         L"command 1: begin pu_confirmUaByService ( :1, :2, :3, :4, :5 ); end;"}));
    // Two binds for the first command and five for the second, although each command ran twice.
    // Parameters are bound once with the command, and later calls only replace the values.
    EXPECT_EQ(tarvish::LogOf(L"bind 1: "),
              (std::vector<std::wstring>{L"bind 1: 6<0> 1", L"bind 1: 1<1> 1", L"bind 1: 6<0> 1", L"bind 1: 7<0> 1",
                                         L"bind 1: 7<0> 1", L"bind 1: 7<0> 1", L"bind 1: 1<1> 1"}));
    EXPECT_EQ(tarvish::LogOf(L"execute 1: "),
              (std::vector<std::wstring>{
                  L"execute 1: begin pu_confirmAllUa( :1, :2 ); end; (5, 3)",
                  L"execute 1: begin pu_confirmAllUa( :1, :2 ); end; (5, NULL)",
                  L"execute 1: begin pu_confirmUaByService ( :1, :2, :3, :4, :5 ); end; (6, '1', '2', 's-1-5', 4)",
                  L"execute 1: begin pu_confirmUaByService ( :1, :2, :3, :4, :5 ); end; (6, '1', '2', '', NULL)"}));
    // Unlike the list form, these procedure calls start no transaction of their own.
    EXPECT_TRUE(tarvish::LogOf(L"begin 1").empty());

    tarvish::Reset();
    SmartPtr<Dorvel::IUaConfirm> mssql(new Dorvel::CUaConfirmMSSQL(Connection(), Trace()));
    // Here the very first call gives no level, so both commands must be prepared even when the
    // level starts out unused.
    mssql->ConfirmUa(1, false, 0);
    mssql->ConfirmUa(1, _bstr_t(L"a"), _bstr_t(L"b"), _bstr_t(L"c"), false, 0);
    EXPECT_EQ(tarvish::LogOf(L"command 1: "),
              (std::vector<std::wstring>{L"command 1: { call pu_confirmAllUa( ?, ? ) }",
                                         L"command 1: { call pu_confirmUaByService( ?, ?, ?, ?, ? ) }"}));
}

// One prepared command for every new confirmation; a null note goes out as
// NULL, an empty one as an empty string.
TEST_F(ConfirmJournalTest, ConfirmationRowsNewAndRestored)
{
    SmartPtr<Dorvel::IUaConfirm> store(new Dorvel::CUaConfirmOracle(Connection(), Trace()));
    // A default _bstr_t is a null string, whereas the L"" in the next call is a real string of
    // length zero. The execute lines below keep them apart as NULL and ''.
    store->AddConfirmation(_bstr_t(L"admin"), _bstr_t(), _time_t(100LL));
    store->AddConfirmation(_bstr_t(L"admin"), _bstr_t(L""), _time_t(101LL));
    EXPECT_EQ(tarvish::LogOf(L"command 1: "),
              (std::vector<std::wstring>{L"command 1: begin pi_confirmation( :1, :2, :3, :4); end;"}));
    // Four binds for two calls: the second call reuses the command and its bindings.
    EXPECT_EQ(tarvish::LogOf(L"bind 1: "),
              (std::vector<std::wstring>{L"bind 1: 1<0> 3", L"bind 1: 2<0> 1", L"bind 1: 7<0> 1", L"bind 1: 7<1> 1"}));
    EXPECT_EQ(tarvish::LogOf(L"execute 1: "),
              (std::vector<std::wstring>{
                  L"execute 1: begin pi_confirmation( :1, :2, :3, :4); end; (0, time 100, 'admin', NULL)",
                  L"execute 1: begin pi_confirmation( :1, :2, :3, :4); end; (0, time 101, 'admin', '')"}));

    // Restoring: a run of equal events is one call; A, B, A are three. The
    // restored record is linked without a transaction of its own.
    struct Case {
        char const* name;
        std::vector<std::wstring> notes;
        // Expected procedure calls, which can be fewer than the notes because an event equal to
        // the one just before it is not written again.
        std::size_t calls;
    } const cases[] = {{"A A", {L"A", L"A"}, 1}, {"A B A", {L"A", L"B", L"A"}, 3}, {"empty note", {L""}, 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        tarvish::Reset();
        // A new store per case, since it remembers the last event restored: a kept one could
        // swallow the first call of the next case. In the column map "ce" comes second, matching
        // position 1 where Confirmed puts the event.
        Dorvel::CUaConfirmRestoreMSSQL restore(Connection(), Trace(), {{1, L"EventID"}, {7, L"ce"}});
        for (auto const& note : c.notes)
            restore.RestoreConfirmation(Confirmed(L"op", note, 50));
        // "A B A" gives three calls because the comparison reaches back only to the previous
        // event; the second A is written again although A was stored before.
        auto const executes = tarvish::LogOf(L"execute 1: { call pi_restoreconfirmation( ?, ?, ?, ? ) }");
        EXPECT_EQ(executes.size(), c.calls);
        EXPECT_EQ(executes.front(), L"execute 1: { call pi_restoreconfirmation( ?, ?, ?, ? ) } (0, time 50, 'op', '" +
                                        c.notes.front() + L"')");
        // The confirmation id comes first and the ua id second, the same order as the markers in
        // the update. The text is the list statement's form for a single id.
        restore.RestoreUa(7, 8);
        EXPECT_EQ(tarvish::LogOf(L"execute 1: update"),
                  (std::vector<std::wstring>{L"execute 1: update ua set uaconfirmationid = ? where uaconfirmationid "
                                             L"is null and uaid in (?) (7, 8)"}));
        // Neither the procedure call nor the linking update began a transaction, so grouping them
        // is left to the caller.
        EXPECT_TRUE(tarvish::LogOf(L"begin 1").empty());
    }
    // No confirmation in the column: 0 and nothing written.
    tarvish::Reset();
    Dorvel::CUaConfirmRestoreOracle restore(Connection(), Trace(), {{1, L"EventID"}, {7, L"ce"}});
    // An empty value, a value of another type and an event list without entries all count as no
    // confirmation. Not even a command is prepared for them, which the check after the loop
    // confirms.
    for (_value_t const& v : {_value_t(), _value_t(L"text"), _value_t(Dorvel::TObjectList{})})
        EXPECT_EQ(restore.RestoreConfirmation(SmartPtr<Dorvel::ILogRecord>(new ValueRecord({_value_t(1), v}))), 0);
    EXPECT_TRUE(tarvish::LogOf(L"command 1: ").empty());
}

// What each journal call binds and sends: AddSession's end and exit code are
// NULL and its client id signed, RestoreSession's client id unsigned and its
// GUID last; empty strings go out as empty strings.
TEST_F(ConfirmJournalTest, JournalCallsBindAndSend)
{
    SmartPtr<Dorvel::ISession> sessions(new Dorvel::CSessionMSSQL(Connection(), Trace()));
    SmartPtr<Dorvel::ISessionAction> actions(new Dorvel::CSessionActionMSSQL(Connection(), Trace()));
    // The method takes no end time and no exit code, so both places are filled with NULL between
    // the start time and the GUID. The negative client id must arrive as -5.
    sessions->AddSession(-5, L"", L"S-1", _time_t(10LL), L"g");
    // The largest unsigned 32-bit value would turn into -1 if it were bound as signed. The GUID is
    // the fourth argument here but the last value sent.
    sessions->RestoreSession(4294967295u, L"u", L"", L"g2", _time_t(1LL), _time_t(2LL), -3);
    // The GUID is passed first but sent last, after the end time and the exit code; an exit code
    // of 0 goes out as 0, not as NULL.
    sessions->CloseSession(L"g", _time_t(11LL), 0);
    sessions->CloseAbortedSessions(_time_t(12LL), 7);
    actions->AddSessionAction(1, 2, _time_t(13LL), L"", 4, L"g");
    EXPECT_EQ(tarvish::LogOf(L"execute 1: "),
              (std::vector<std::wstring>{
                  L"execute 1: { call pi_clientsession( ?, ?, ?, ?, ?, ?, ?, ? ) } (0, -5, '', 'S-1', time 10, NULL, "
                  L"NULL, 'g')",
                  L"execute 1: { call pi_restoreclientsession( ?, ?, ?, ?, ?, ?, ?, ? ) } (0, 4294967295, 'u', '', "
                  L"time 1, time 2, -3, 'g2')",
                  L"execute 1: { call pu_clientsession( ?, ?, ? ) } (time 11, 0, 'g')",
                  L"execute 1: { call pu_nullclientsessions( ?, ? ) } (time 12, 7)",
                  L"execute 1: { call pi_sessionaction( ?, ?, ?, ?, ?, ?, ?) } (0, 1, 2, time 13, '', 4, 'g')"}));
    // The binds follow the order of the calls, 8 + 8 + 3 + 2 + 7 in all. The client id is the
    // second entry of the first two groups and differs in its type, 1 for AddSession and 11 for
    // RestoreSession.
    EXPECT_EQ(tarvish::LogOf(L"bind 1: "),
              (std::vector<std::wstring>{
                  // AddSession
                  L"bind 1: 1<0> 3", L"bind 1: 1<0> 1", L"bind 1: 7<0> 1", L"bind 1: 7<0> 1", L"bind 1: 2<0> 1",
                  L"bind 1: 2<1> 1", L"bind 1: 1<1> 1", L"bind 1: 7<0> 1",
                  // RestoreSession
                  L"bind 1: 1<0> 3", L"bind 1: 11<0> 1", L"bind 1: 7<0> 1", L"bind 1: 7<0> 1", L"bind 1: 2<0> 1",
                  L"bind 1: 2<0> 1", L"bind 1: 1<0> 1", L"bind 1: 7<0> 1",
                  // CloseSession, CloseAbortedSessions
                  L"bind 1: 2<1> 1", L"bind 1: 1<1> 1", L"bind 1: 7<0> 1", L"bind 1: 2<0> 1", L"bind 1: 1<0> 1",
                  // AddSessionAction
                  L"bind 1: 1<0> 3", L"bind 1: 1<0> 1", L"bind 1: 1<0> 1", L"bind 1: 2<0> 1", L"bind 1: 3<1> 1",
                  L"bind 1: 1<0> 1", L"bind 1: 7<0> 1"}));
    EXPECT_TRUE(tarvish::LogOf(L"begin 1").empty());

    tarvish::Reset();
    SmartPtr<Dorvel::ISession> oracle(new Dorvel::CSessionOracle(Connection(), Trace()));
    oracle->AddSession(1, L"u", L"s", _time_t(1LL), L"g");
    oracle->RestoreSession(1, L"u", L"s", L"g", _time_t(1LL), _time_t(2LL), 0);
    oracle->CloseSession(L"g", _time_t(1LL), 0);
    oracle->CloseAbortedSessions(_time_t(1LL), 0);
    // A temporary is enough: the log outlives the store, so the statement can still be checked
    // below.
    Dorvel::CSessionActionOracle(Connection(), Trace()).AddSessionAction(1, 2, _time_t(3LL), L"p", 4, L"g");
    // The texts are compared exactly, including the uneven spaces around the brackets, so tidying
    // a statement's spacing also means changing this list.
    EXPECT_EQ(tarvish::LogOf(L"command 1: "),
              (std::vector<std::wstring>{L"command 1: begin pi_clientsession (:1, :2, :3, :4, :5, :6, :7, :8); end;",
                                         L"command 1: begin pi_restoreclientsession(:1, :2, :3, :4, :5, :6, :7, :8); end;",
                                         L"command 1: begin pu_clientsession ( :1, :2, :3); end;",
                                         L"command 1: begin pu_nullclientsessions(:1, :2); end;",
                                         L"command 1: begin pi_sessionaction(:1, :2, :3, :4, :5, :6, :7); end;"}));
}

// The server log's select: the map's columns in the condition, the values
// only as markers, neither the row limit nor the confirmation filter, and
// the text traced once when the set is made.
TEST_F(ConfirmJournalTest, ServerLogSelectTexts)
{
    using namespace dorvel_test;
    // The complete text when nothing restricts the select. The column order matters to anyone
    // reading the rows by position.
    std::wstring const select =
        L"select clientclass, clienttype, mname, msid, uname, usid, datestart, dateend, exitcode, sessionguid, "
        L"actioncode, templatecode, actiontime, actionparameters, resultcode from serverlog";
    // The quote and the "1=1" make the value easy to spot if it were ever joined into the text
    // instead of being bound.
    std::wstring const hostile = L"x' or 1=1 --";
    struct Case {
        char const* name;
        SmartPtr<Dorvel::TRequest> request;
        // False expects the bare select with no "where" at all; true expects the select followed
        // by a condition containing the parts in inText.
        bool conditioned;
        std::vector<std::wstring> inText;
    } const cases[] = {
        {"no rules", Request({}), false, {}},
        {"unknown keys only", Request({NumberRule(L"tl", {1}, 0), NumberRule(L"eid", {1}, 0),
                                       StringRule(L"actionparameters", {L"a"}, 0, 0)}), false, {}},
        {"limit and confirmed only", Request({}, false, 10, Dorvel::TRequest::ConfirmConfirmed), false, {}},
        {"guid and start", Request({StringRule(L"sg", {hostile}, 0, 0), TimeRule(L"sd", 6, 100, 200)}), true,
         {L"sessionguid", L"datestart", L":1", L":2", L":3"}},
    };
    // Rules with keys the server log's map does not know are dropped rather than rejected, so a
    // request made only of them selects everything. In the last case the GUID takes one marker and
    // the time range two, hence :1 to :3.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        tarvish::Reset();
        sink->Clear();
        SmartPtr<Dorvel::CServerLogRecSetOracle> set(new Dorvel::CServerLogRecSetOracle(Connection(), Trace(), c.request));
        std::wstring const text = set->Text();
        if (!c.conditioned)
            EXPECT_EQ(text, select);
        else
            EXPECT_EQ(text.substr(0, select.size() + 7), select + L" where ");
        for (auto const& part : c.inText)
            EXPECT_NE(text.find(part), std::wstring::npos) << part;
        EXPECT_EQ(text.find(L"1=1"), std::wstring::npos) << "no value in the text";
        Dorvel::CServerLogRecord record;
        // A mark to show that GetCurrent leaves the record untouched when it returns false; it is
        // read again after the set was opened.
        record.exitcode = 77;
        // Asking before Open is allowed and answers false, as it does after Close further down.
        EXPECT_FALSE(set->GetCurrent(record));
        set->Open();
        // Opening again without closing runs the statement a second time, which accounts for the
        // two executes expected below. The text is still traced just once, since tracing belongs
        // to construction.
        set->Open();
        EXPECT_FALSE(set->GetCurrent(record)) << "the recording provider has no rows";
        EXPECT_EQ(record.exitcode, 77);
        set->Close();
        EXPECT_FALSE(set->GetCurrent(record));
        EXPECT_EQ(sink->Lines(), (std::vector<std::pair<int, std::wstring>>{{0, text + L"\n"}})) << "traced once";
        auto const executes = tarvish::LogOf(L"execute 1: ");
        // An ASSERT, because executes[0] is read next and would be out of range on an empty log.
        ASSERT_EQ(executes.size(), 2u);
        if (c.conditioned) {
            // The value appears among the parameters with its inner quote unchanged, so it was
            // bound as it stands and not escaped into the text.
            EXPECT_NE(executes[0].find(L" ('x' or 1=1 --', "), std::wstring::npos) << executes[0];
        }
    }
    // Written as try and catch because the type name and the source function stored in the
    // exception are checked, not just that something was thrown.
    try {
        Dorvel::CServerLogRecSetMSSQL set(Connection(), Trace(), SmartPtr<Dorvel::TRequest>());
        ADD_FAILURE() << "no exception";
    } catch (EGeneric const& e) {
        EXPECT_EQ(ValueText(e, "TypeName"), L"NullArgumentException");
        EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CServerLogRecSetMSSQL::CServerLogRecSetMSSQL");
    }
}

// The reader's deleting half with sessions already collected: one deleter
// per batch size, prepared once, each batch its own transaction.
class CollectedSessions final : public Dorvel::CServerLogRecSetArchBase {
public:
    CollectedSessions(Dorvel::CDBConnection* connection, SmartPtr<qe::ITraceService> trace, int n)
        : CServerLogRecSetArchBase(connection, std::move(trace), _time_t(0LL))
    {
        // Fills the base's id set directly with even numbers, so n = 25 gives 2, 4, ... 50. The
        // ids differ from their positions, which makes a mix-up of the two visible.
        for (int i = 1; i <= n; ++i)
            m_ids.insert(i * 2);
    }

protected:
    // No query is needed, as the ids are already in place and the deleting half works from them
    // alone.
    std::unique_ptr<Dorvel::CQuerySessionsCore> CreateSessionsQuery() override { return nullptr; }
    // Called with the number of markers wanted, so the commands in the log show which sizes the
    // base asked for.
    std::unique_ptr<Dorvel::CSessionsDeleterBase> CreateSessionsDeleter(std::size_t n) override
    {
        return std::make_unique<Dorvel::CSessionsDeleterOracle>(Connection(), GetTraceService(), n);
    }
};

TEST_F(ConfirmJournalTest, SessionsAreDeletedInBatches)
{
    EXPECT_EQ(Dorvel::CSessionsDeleterMSSQL(Connection(), Trace(), 3).Text(),
              L"delete from clientsession where clientsessionid in (?,?,?)");
    EXPECT_EQ(Dorvel::CSessionsDeleterOracle(Connection(), Trace(), 3).Text(),
              L"delete from clientsession where clientsessionid in (:1,:2,:3)");
    std::wstring const head = L"delete from clientsession where clientsessionid in (";
    // Numbering starts at :1 here, as the delete has no leading confirmation id; OracleMarkers
    // starts at :2 and would not fit.
    auto markers = [](std::size_t n) {
        std::wstring out;
        for (std::size_t i = 1; i <= n; ++i)
            out += (i > 1 ? L",:" : L":") + std::to_wstring(i);
        return out;
    };
    struct Case {
        std::uint64_t batch;
        std::vector<std::size_t> statements; // markers of each prepared statement
        std::size_t executes;
    } const cases[] = {{10, {10, 5}, 3}, {30, {25}, 1}, {25, {25}, 1}, {1, {1}, 25}};
    // With 25 ids, a batch of 10 runs as 10 + 10 + 5: two statements, three executes. A batch of
    // 30 is cut to the 25 ids present, so no marker stays unfilled, and a batch of 1 runs one
    // statement 25 times.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.batch);
        tarvish::Reset();
        sink->Clear();
        CollectedSessions reader(Connection(), Trace(), 25);
        // The return value is the total number of sessions over all batches, not the number of
        // batches.
        EXPECT_EQ(reader.DeleteArchivedSessions(c.batch, nullptr), 25u);
        std::vector<std::wstring> commands;
        for (std::size_t n : c.statements)
            commands.push_back(L"command 1: " + head + markers(n) + L")");
        EXPECT_EQ(tarvish::LogOf(L"command 1: "), commands);
        EXPECT_EQ(tarvish::LogOf(L"execute 1: ").size(), c.executes);
        EXPECT_EQ(tarvish::LogOf(L"begin 1").size(), c.executes);
        EXPECT_EQ(tarvish::LogOf(L"commit 1").size(), c.executes);
        // The total is traced once per call, however many batches follow.
        EXPECT_EQ(sink->Containing(L"Number of removing sessions: 25\n").size(), 1u);
    }
    // The lowest ids first, in ascending order.
    tarvish::Reset();
    CollectedSessions reader(Connection(), Trace(), 25);
    reader.DeleteArchivedSessions(10, nullptr);
    auto const executes = tarvish::LogOf(L"execute 1: ");
    ASSERT_EQ(executes.size(), 3u);
    // The tenth even number is 20, so the first batch ends there. The third starts at the
    // twenty-first, 42, and holds the five that are left.
    EXPECT_EQ(executes[0].substr(executes[0].rfind(L" (")), L" (2, 4, 6, 8, 10, 12, 14, 16, 18, 20)");
    EXPECT_EQ(executes[2].substr(executes[2].rfind(L" (")), L" (42, 44, 46, 48, 50)");
    // A batch started inside the caller's open transaction says so.
    sink->Clear();
    Connection()->StartTransaction();
    // The same reader is used again: the message comes from a batch, so the collected ids are
    // still there after the earlier call. A size of 100 covers all 25 in one batch, hence one
    // message.
    reader.DeleteArchivedSessions(100, nullptr);
    EXPECT_EQ(sink->Containing(L"the caller's open transaction is committed with this batch").size(), 1u);
}

// A lost database leaves a journal call as DBConnectionLost; the store keeps
// no command, so once the connection is back the same store works.
TEST_F(ConfirmJournalTest, AJournalStoreWorksOnAfterTheConnectionCameBack)
{
    SmartPtr<Dorvel::ISession> sessions(new Dorvel::CSessionOracle(Connection(), Trace()));
    // This error has to surface as the connection-lost type, unlike the constraint error in the
    // chunk test, which is caught as EGeneric. Callers can then tell when reconnecting makes
    // sense.
    tarvish::FailNext(L"execute", {true, 1, true, 3113, L"end of file on channel", L""});
    EXPECT_THROW(sessions->AddSession(1, L"u", L"s", _time_t(1LL), L"g"), qe::Guard::CDBConnectionLostException);
    // The reconnect goes through the connection, not the store, and has to come before the store
    // is used again.
    Connection()->ReConnect(1);
    tarvish::Reset();
    sessions->CloseSession(L"g", _time_t(2LL), 0);
    // The number in the log line may be that of the old or the new connection, so both are added
    // up; what counts is that the call was executed exactly once.
    EXPECT_EQ(tarvish::LogOf(L"execute 1: ").size() + tarvish::LogOf(L"execute 2: ").size(), 1u);
}

} // namespace
