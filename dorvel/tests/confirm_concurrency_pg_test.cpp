// Confirmation from many connections at once on the cluster: eight
// confirmers mark overlapping lists while two writers add alert records.
// Every listed record ends confirmed, by a confirmer whose list held it, and
// a confirmation once written is never replaced.

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel/object_creator.h"
#include "dorvel_test_support.h"
#include "log_schema.h"
#include "wide_text.h"

namespace {

using dorvel_test::Wide;

// Seeds alert records, lets ten threads confirm and write through a shared pool, and then checks
// the table with plain SQL. Confirmers record the ids of their confirmations, which afterwards
// tell whose list a record's confirmation came from. A trigger turns a replaced confirmation into
// an error in the thread that caused it, and threads report errors through an atomic counter. The
// stored rows are read only after all threads are joined. This record gives the writers the same
// time value for whatever id they ask.
class NoValues final : public Dorvel::ILogRecord {
public:
    _value_t const& GetValue(std::int32_t) const override { return m_value; }

private:
    _value_t m_value{_time_t(1767225600LL)};
};

TEST(ConfirmConcurrencyPgTest, OverlappingListsFromEightConnectionsWhileRecordsAreWritten)
{
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase db;
    // Trailing newlines are stripped so that a single count compares directly with a text such as
    // "0".
    auto sql = [&](std::string const& text) {
        bool ok = false;
        std::string out = cluster.Psql(db.Name(), text, &ok);
        EXPECT_TRUE(ok) << text;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };
    // With a shift of 60 and a span of 150 a record can be in three lists: 130 lies in 1..150,
    // 61..210 and 121..270. The last list ends at 7 * 60 + 150 = 570, so records 571 to 600 are in
    // none.
    constexpr int kConfirmers = 8, kWriters = 2, kRecords = 600, kSpan = 150, kShift = 60, kWrites = 40;
    // Moving the sequence to 100000 keeps the writers' new ids clear of the explicitly numbered 1
    // to 600.
    sql("insert into ua (uaid, clientid, eventlogtype) select k, 1, 1 from generate_series(1, " +
        std::to_string(kRecords) + ") k; select setval(pg_get_serial_sequence('dbo.ua', 'uaid'), 100000)");
    // Any update that replaced a confirmation would fail its confirmer.
    sql("create function pg_temp_keep() returns trigger language plpgsql as $$ begin "
        "if old.uaconfirmationid is not null and new.uaconfirmationid is distinct from old.uaconfirmationid then "
        "raise exception 'confirmation of % replaced', old.uaid; end if; return new; end $$;"
        "create trigger keep_confirmation before update on ua for each row execute function pg_temp_keep()");
    SmartPtr<dorvel_test::TraceSink> sink(new dorvel_test::TraceSink);
    std::wstring password = dorvel_test::StorePassword();
    // Ten connections for ten threads, so every thread can hold its own for its whole run.
    auto pool = Dorvel::GetConnectionManager(dorvel_test::LocatorWith(sink), kConfirmers + kWriters,
                                             dbc::ServerTypeMSSQL, dorvel_test::StoreUser(),
                                             qe::SecureBuf<wchar_t>(password), Wide(cluster.SocketFolder()),
                                             Wide(db.Name()));
    pool->Connect();

    // Confirmer k lists ids k*kShift+1 .. k*kShift+kSpan, so neighbours
    // overlap; each runs two rounds with a new confirmation each.
    std::vector<std::vector<std::int64_t>> confirmations(kConfirmers);
    // Sized before any thread starts, and confirmer k appends only to element k, so the lists
    // above need no lock; this shared counter does need to be atomic.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kConfirmers; ++k) {
        // k is copied because the loop changes it while the thread runs; the rest outlives the
        // threads, which are joined below.
        threads.emplace_back([&, k] {
            try {
                // Declared before the store, so the store is released before the connection goes
                // back.
                Dorvel::CScopedDBConnection held = pool->GrabFreeConnection();
                SmartPtr<Dorvel::IUaConfirm> store = held->GetDBObjectCreator()->GetUaConfirm();
                std::list<std::int64_t> ids;
                for (int i = 1; i <= kSpan; ++i)
                    ids.push_back(k * kShift + i);
                // By the second round every listed record is confirmed, by this thread or a
                // neighbour, so the new id must find nothing to mark.
                for (int round = 0; round < 2; ++round) {
                    std::int64_t const id = store->AddConfirmation(_bstr_t(L"op"), _bstr_t(), _time_t(round));
                    confirmations[k].push_back(id);
                    store->ConfirmUa(id, ids);
                }
            } catch (std::exception const&) {
                // An exception leaving a thread's function would end the process, so it is counted
                // here and judged after the join.
                ++failures;
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            try {
                Dorvel::CScopedDBConnection held = pool->GrabFreeConnection();
                SmartPtr<Dorvel::IUaLogRec> writer = held->GetDBObjectCreator()->GetUaLogRec({{2, L"tg"}});
                SmartPtr<Dorvel::ILogRecord> record(new NoValues);
                for (int i = 0; i < kWrites; ++i)
                    writer->AddUaLogRec(2, 1, L"", record);
            } catch (std::exception const&) {
                ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    pool->Disconnect();
    ASSERT_EQ(failures.load(), 0);

    // 570 with the present constants.
    int const listed = (kConfirmers - 1) * kShift + kSpan;
    EXPECT_EQ(sql("select count(*) from ua where uaid <= " + std::to_string(listed) + " and uaconfirmationid is null"),
              "0");
    // Covers the unlisted seeded records and also those the writers added.
    EXPECT_EQ(sql("select count(*) from ua where uaid > " + std::to_string(listed) + " and uaconfirmationid is not null"),
              "0");
    // Seeded records belong to client 1 and written ones to client 2, so this counts 2 * 40 = 80.
    EXPECT_EQ(sql("select count(*) from ua where clientid = 2"), std::to_string(kWriters * kWrites));

    // Each record's confirmation is of a confirmer whose list holds it.
    std::map<std::int64_t, int> owner;
    for (int k = 0; k < kConfirmers; ++k)
        for (std::int64_t id : confirmations[k])
            owner[id] = k;
    std::istringstream rows(sql("select uaid || ' ' || uaconfirmationid from ua where uaconfirmationid is not null"));
    int checked = 0;
    for (std::int64_t uaId, confirmation; rows >> uaId >> confirmation; ++checked) {
        ASSERT_TRUE(owner.count(confirmation)) << uaId;
        int const k = owner[confirmation];
        // Confirmer 1, for example, may own only records 61 to 210.
        EXPECT_TRUE(uaId > k * kShift && uaId <= k * kShift + kSpan) << uaId << " by " << k;
    }
    // The loop also ends on a row it cannot parse; the count shows that all 570 were examined.
    EXPECT_EQ(checked, listed);
}

} // namespace
