// The Oracle side of the object creators and of the archive pieces, over the
// recording provider: the refused slots, the statement texts, and what a
// reading of nothing leaves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_core.h"
#include "dbc/exceptions.h"
#include "dorvel/archive.h"
#include "dorvel/connection_manager.h"
#include "dorvel/database_info.h"
#include "dorvel/db_connection.h"
#include "dorvel/object_creator.h"
#include "dorvel/ua_confirm_restore.h"
#include "dorvel_test_support.h"
#include "qe/guard.h"
#include "tarvish.h"

namespace {

using dorvel_test::TraceSink;
using dorvel_test::ValueText;

// Keeps the only connection of a one-connection Oracle pool grabbed for the whole test, together
// with the object creator that connection gives out. What happened is read from two places: the
// provider's log through tarvish and the trace lines in the sink.
class OracleCreatorTest : public testing::Test {
protected:
    void SetUp() override
    {
        tarvish::Reset();
        std::wstring password = L"pw";
        // Must come before the SecureBuf below, which wipes the string it is built from;
        // afterwards the provider would be told to expect an empty password.
        tarvish::ExpectPassword(password);
        m_pool = Dorvel::GetConnectionManager(dorvel_test::LocatorWith(m_sink), 1, dbc::ServerTypeOracle, L"velix",
                                              qe::SecureBuf<wchar_t>(password), L"orcl", L"VELIX");
        m_pool->Connect();
        m_held.reset(new Dorvel::CScopedDBConnection(m_pool->GrabFreeConnection()));
        m_creator = (*m_held)->GetDBObjectCreator();
    }
    void TearDown() override
    {
        // Order matters: the creator goes first, then the connection returns to the pool, and then
        // the pool is closed. Disconnect refuses a thread that still holds one of its connections.
        m_creator.Release();
        m_held.reset();
        m_pool->Disconnect();
    }

    SmartPtr<TraceSink> m_sink{new TraceSink};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    std::unique_ptr<Dorvel::CScopedDBConnection> m_held;
    SmartPtr<Dorvel::IDBObjectCreator> m_creator;
};

TEST_F(OracleCreatorTest, PassportsAndStatisticsAreRefusedByName)
{
    struct Case {
        char const* function;
        void (*call)(Dorvel::IDBObjectCreator&);
    } const cases[] = {
        {"Dorvel::CObjectCreatorOracle::GetSWPassport", [](Dorvel::IDBObjectCreator& c) { c.GetSWPassport(); }},
        {"Dorvel::CObjectCreatorOracle::GetStatistics", [](Dorvel::IDBObjectCreator& c) { c.GetStatistics(); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.function);
        try {
            c.call(*m_creator);
            ADD_FAILURE() << "no exception";
        } catch (EGeneric const& e) {
            EXPECT_EQ(ValueText(e, "TypeName"), L"NotImplementedException");
            std::string const f = c.function;
            // The item name is the function's name in brackets with a blank after it, while
            // SourceFunction carries the bare name. Widening it char by char is enough because the
            // names are plain ASCII.
            EXPECT_EQ(ValueText(e, "NotImplementedItemName"), L"[" + std::wstring(f.begin(), f.end()) + L"] ");
            EXPECT_EQ(ValueText(e, "SourceFunction"), std::wstring(f.begin(), f.end()));
        }
    }
}

TEST_F(OracleCreatorTest, ConfirmationRestoreOnlyForRecordsWithAConfirmationColumn)
{
    // Type and name have to match in the same column: {7, ce} and {7, ConfirmUAEvents} each give a
    // restorer, and an empty column list gives a null pointer.
    struct Case {
        Dorvel::TMetaData fields;
        bool restore;
    } const cases[] = {
        {{{1, L"EventID"}, {7, L"ce"}}, true},
        {{{7, L"ConfirmUAEvents"}}, true},
        {{{0, L"ce"}, {7, L"Confirm"}}, false}, // a name without the type, the type without a name
        {{}, false},
    };
    for (Case const& c : cases) {
        SmartPtr<Dorvel::IUaConfirmRestore> const restore = m_creator->GetUaConfirmRestore(c.fields);
        EXPECT_EQ(static_cast<bool>(restore), c.restore);
    }
    // Both temporaries live to the end of the comparison, so the second object cannot reuse the
    // memory of the first: unequal addresses mean that each call builds its own.
    EXPECT_NE(m_creator->GetUaConfirmRestore(cases[0].fields).get(),
              m_creator->GetUaConfirmRestore(cases[0].fields).get());
}

TEST_F(OracleCreatorTest, OracleTextsOfTheArchiveDeleteAndUtilisation)
{
    Dorvel::TMetaData const fields = {{1, L"EventID"}, {6, L"ps"}, {7, L"ce"}, {2, L"TimeGenerated"}};
    // The select is put together and traced when the reader is made, before any Open. The at(0)
    // below throws, and so fails the test, if no such line was traced.
    SmartPtr<Dorvel::ILogRecSetArch> reader = m_creator->GetUaLogRecSetArch(fields);
    EXPECT_EQ(m_sink->Containing(L"[Dorvel::CLogRecSetArchCore::InitOracle] ").at(0),
              L"[Dorvel::CLogRecSetArchCore::InitOracle] select uaid,eventid,time, confirmationusername, note,"
              L"timegenerated from serviceualog where clientid = :1 and logtype = :2 and timegenerated <= :3 and uaid "
              L">= :4 and uaid < :5\n");
    // The recording provider yields no row, so the aggregate reads as none.
    EXPECT_FALSE(reader->Open(3, 2, 99, _time_t(86400LL)));
    // The arguments are not bound in the order Open takes them: Open(3, 2, 99, 86400) binds client
    // 3, type 2, time 86400 and last the upper uaid bound 99. In the statement nvl turns a minimum
    // or maximum over no rows into 0.
    EXPECT_EQ(tarvish::LogOf(L"execute 1: select nvl"),
              (std::vector<std::wstring>{L"execute 1: select nvl(min(uaid), 0), nvl(max(uaid), 0) from ua where "
                                         L"clientid = :1 and eventlogtype = :2 and timegenerated <= :3 and uaid <= :4 "
                                         L"(3, 2, time 86400, 99)"}));
    EXPECT_FALSE(static_cast<bool>(reader->Close()));

    // The pair {5, 9} becomes :4 and :5 of the procedure. The alert deleter then runs
    // pd_uselessConfirmation, which takes no parameters; the event deleter has no such second
    // step.
    m_creator->GetUaLogRecordDeleter()->Delete(3, 2, _time_t(86400LL), {5, 9}, 0, nullptr);
    m_creator->GetEventLogRecordDeleter()->Delete(3, 2, _time_t(86400LL), {5, 9}, 0, nullptr);
    EXPECT_EQ(tarvish::LogOf(L"execute 1: begin pd_"),
              (std::vector<std::wstring>{
                  L"execute 1: begin pd_archivedUaLogRecord( :1, :2, :3, :4, :5 ); end; (3, 2, time 86400, 5, 9)",
                  L"execute 1: begin pd_uselessConfirmation; end; ()",
                  L"execute 1: begin pd_archivedEventLogRecord( :1, :2, :3, :4, :5 ); end; (3, 2, time 86400, 5, 9)"}));
    // The alert records and their unused confirmations go in two transactions.
    EXPECT_EQ(tarvish::LogOf(L"commit ").size(), 3u);

    Dorvel::TDatabaseUtilization const u = m_creator->GetDatabaseInfo()->GetDatabaseUtilization();
    EXPECT_FALSE(u.express);
    EXPECT_EQ(tarvish::LogOf(L"command 1: begin GetXEUtilization").size(), 1u);
}

TEST_F(OracleCreatorTest, ARecordDeleterAskedToStopChangesNothing)
{
    // Reports a stop at the first question, so the deleter has to ask before it opens its
    // transaction. If it asked later, the log checks below would find entries.
    struct Stop final : Dorvel::IAbortProbe {
        bool IsAborted() override { return true; }
    } stop;
    try {
        m_creator->GetEventLogRecordDeleter()->Delete(3, 2, _time_t(0LL), {1, 2}, 0, &stop);
        ADD_FAILURE() << "no stop";
    } catch (qe::Guard::CAbortOperationException const& e) {
        EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CEventLogRecordDeleterBase::Delete");
    }
    // LogOf picks lines by how they begin, so "begin " finds provider transactions and "execute "
    // finds statements, procedure blocks included.
    EXPECT_TRUE(tarvish::LogOf(L"begin ").empty());
    EXPECT_TRUE(tarvish::LogOf(L"execute ").empty());
    EXPECT_EQ(m_sink->Containing(L"[Dorvel::CEventLogRecordDeleterBase::Delete] ", 2).size(), 1u);
}

// Closing a reader that read nothing hands out no deleter: before any Open,
// after an Open that found nothing and a second time after that.
TEST_F(OracleCreatorTest, AnArchiveReaderThatReadNothingClosesWithoutADeleter)
{
    Dorvel::TMetaData const fields = {{1, L"EventID"}, {6, L"ps"}, {7, L"ce"}};
    struct Case {
        char const* log;
        SmartPtr<Dorvel::ILogRecSetArch> reader;
    } const cases[] = {
        {"events", m_creator->GetEventLogRecSetArch(fields)},
        {"alerts", m_creator->GetUaLogRecSetArch(fields)},
    };
    // One reader goes through the whole sequence in each case: Close, an Open that returns false,
    // then Close twice. Close has to return a null pointer in each of these states and needs no
    // successful Open before it.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_FALSE(static_cast<bool>(c.reader->Close()));
        EXPECT_FALSE(c.reader->Open(3, 2, 99, _time_t(86400LL)));
        EXPECT_FALSE(static_cast<bool>(c.reader->Close()));
        EXPECT_FALSE(static_cast<bool>(c.reader->Close()));
    }
}

// A broken connection under the archive's statements is a lost database,
// named after the operation it broke; another native error goes on as it is.
TEST_F(OracleCreatorTest, ArchiveStatementsFollowTheLostConnectionRule)
{
    struct Case {
        int dbError;
        bool lost;
    } const cases[] = {{3, true}, {1, true}, {9, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.dbError);
        SmartPtr<Dorvel::ILogRecSetArch> reader = m_creator->GetEventLogRecSetArch({{1, L"EventID"}, {6, L"ps"}});
        tarvish::NativeError error;
        error.dbError = c.dbError;
        error.description = L"gone";
        // The cue strikes the first statement that Open runs. Only dbError differs between the
        // cases, so the class alone decides which handler below is reached.
        tarvish::FailNext(L"execute", error);
        try {
            reader->Open(1, 1, 10, _time_t(0LL));
            ADD_FAILURE() << "no failure";
        } catch (qe::Guard::CDBConnectionLostException const& e) {
            EXPECT_TRUE(c.lost);
            EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CLogRecSetArchCore::OpenRecordSet");
        } catch (dbc::CDbNativeException const&) {
            EXPECT_FALSE(c.lost);
        }
        // The error is traced whether it was translated or passed on. The sink is cleared
        // afterwards, because lines left from this case would satisfy the same check in the next
        // one.
        EXPECT_FALSE(m_sink->Containing(L"[Dorvel::CLogRecSetArchCore::OpenRecordSet] ", 2).empty());
        m_sink->Clear();
    }
}

TEST_F(OracleCreatorTest, AnArchiveDeleterWithoutRecordDeleterIsRefusedByName)
{
    auto* const connection = dynamic_cast<Dorvel::CDBConnection*>(m_held->Get());
    struct Case {
        wchar_t const* argument;
        bool alert;
    } const cases[] = {{L"ArchiveEventLogDeleter", false}, {L"ArchiveUaLogDeleter", true}};
    for (Case const& c : cases) {
        try {
            // The trace service is null as well, but the exception names the record deleter, under
            // a different argument name for each of the two classes.
            if (c.alert)
                Dorvel::CArchiveUaLogDeleter(SmartPtr<Dorvel::ILogRecordDeleter>(), connection,
                                             SmartPtr<qe::ITraceService>(), 1, 1, 0, {{1, 2}});
            else
                Dorvel::CArchiveEventLogDeleter(SmartPtr<Dorvel::ILogRecordDeleter>(), connection,
                                                SmartPtr<qe::ITraceService>(), 1, 1, 0, {{1, 2}});
            ADD_FAILURE() << "accepted";
        } catch (qe::Guard::CNullArgumentException const& e) {
            EXPECT_EQ(ValueText(e, "ArgumentName"), c.argument);
            EXPECT_EQ(ValueText(e, "Description"), L"A required argument is missing.");
        }
    }
}

} // namespace
