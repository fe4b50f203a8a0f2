// The record writers against libpq's own prepared inserts of the same rows
// into the same tables. Ours: each thread holds a pooled connection and
// writes records with all 18 fields and three parameters through the event
// or alert writer (a "pi_eventlogrec2" or "pi_ua2" call, which also stores
// the parameter rows: one a record, or one a transaction of 1,000 event
// records). The anchor: each thread on its own libpq connection with
// PQprepare once of the same procedure's call and per record one execution
// of it with the same values, in the same transactions as ours, and batched
// where ours is: a transaction of the event writer's goes in libpq's
// pipeline mode ("begin", the records, "commit", one sync); otherwise one
// PQexecPrepared a record, as the alert writer makes one call a record.
// 1, 4 and 16 connections, autocommit and transactions of 1,000 records;
// each figure the median of five runs after a warm-up, tables truncated
// before each. The ratio (our rate / the anchor's) is the figure to watch;
// the goal is at least 0.8.
//
//   dorvel_record_writer_bench [records per run, 100000 unless given]

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel/object_creator.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "testsupport/pg_cluster.h"

namespace {

constexpr int kRuns = 5;
constexpr int kBatch = 1000;
using Clock = std::chrono::steady_clock;

Dorvel::TMetaData const kFields = {
    {2, L"tg"}, {2, L"tw"}, {1, L"eid"}, {0, L"em"}, {1, L"et"}, {0, L"etd"}, {1, L"c"},  {0, L"cm"}, {0, L"sn"},
    {0, L"cn"}, {0, L"us"}, {0, L"un"},  {0, L"dn"}, {3, L"d"},  {1, L"os"},  {1, L"o"},  {6, L"ps"}, {1, L"tl"},
};

class Values final : public Dorvel::ILogRecord {
public:
    explicit Values(std::vector<_value_t> values) : m_values(std::move(values)) {}
    _value_t const& GetValue(std::int32_t position) const override
    {
        return m_values.at(static_cast<std::size_t>(position));
    }

private:
    std::vector<_value_t> m_values;
};

SmartPtr<Dorvel::ILogRecord> Ours(int key)
{
    std::wstring const k = std::to_wstring(key);
    char const data[] = {'\0', '\xff', static_cast<char>(key & 0xff)};
    return SmartPtr<Dorvel::ILogRecord>(new Values({
        _value_t(_time_t(1767225600LL + key)), _value_t(_time_t(1767225601LL + key)), _value_t(key % 65536),
        _value_t(L"message " + k), _value_t(key % 5), _value_t(L"type " + k), _value_t(key % 7), _value_t(L"cm"),
        _value_t(L"source"), _value_t(L"host"), _value_t(L"S-1-5-21"), _value_t(L"user"), _value_t(L"DOMAIN"),
        _value_t(std::string(data, 3)), _value_t(1), _value_t(key),
        _value_t(L"<ps><p o=\"1\" t=\"a\" v=\"" + k + L"\"/><p o=\"2\" t=\"\" v=\"x\"/><p o=\"3\" t=\"b\" v=\"y\"/></ps>"),
        _value_t(key % 4)}));
}

std::string Time(long long seconds)
{
    std::time_t const t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

[[noreturn]] void Fail(char const* what, PGconn* connection = nullptr)
{
    std::fprintf(stderr, "%s failed%s%s\n", what, connection ? ": " : "", connection ? PQerrorMessage(connection) : "");
    std::exit(2);
}

void Exec(PGconn* c, char const* sql)
{
    PGresult* const r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
        Fail(sql, c);
    PQclear(r);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Setup {
    testsupport::PgCluster& cluster;
    std::string db;
    int records;
};

// The seconds one run takes: records split over the threads.
template <class Body>
double Run(Setup const& s, int threads, Body const& body)
{
    s.cluster.Psql(s.db, "truncate eventlogrec, replacementstring, ua, uareplacementstring restart identity cascade");
    auto const start = Clock::now();
    std::vector<std::thread> workers;
    int const share = s.records / threads;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&body, t, share] { body(t, t * share, share); });
    for (std::thread& w : workers)
        w.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Body>
double MedianRun(Setup const& s, int threads, Body const& body)
{
    Run(s, threads, body); // warm-up
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i)
        times.push_back(Run(s, threads, body));
    return Median(times);
}

PGconn* Anchor(Setup const& s, bool alerts)
{
    char const* const keys[] = {"host", "port", "dbname", "user", nullptr};
    char const* const values[] = {s.cluster.SocketFolder().c_str(), s.cluster.Port().c_str(), s.db.c_str(),
                                  s.cluster.Superuser().c_str(), nullptr};
    PGconn* const c = PQconnectdbParams(keys, values, 0);
    if (PQstatus(c) != CONNECTION_OK)
        Fail("libpq connect", c);
    // The same procedure ours calls, with the record and its parameters in
    // one statement: the id, the client, the log type (and for alerts the
    // caller's text), then the 18 fields in the writer's order.
    int const count = alerts ? 22 : 21;
    std::string call = std::string("call dbo.") + (alerts ? "pi_ua2(" : "pi_eventlogrec2(");
    for (int i = 1; i <= count; ++i)
        call += (i > 1 ? ", $" : "$") + std::to_string(i);
    call += ")";
    PGresult* const r = PQprepare(c, "record", call.c_str(), count, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
        Fail("PQprepare", c);
    PQclear(r);
    return c;
}

// The values of one record, as the procedure takes them, and the texts
// they point into.
struct AnchorValues {
    std::string fields[18];
    std::string client;
    std::vector<char const*> values;
};

void AnchorFill(AnchorValues& v, int client, int key, bool alerts)
{
    std::string const k = std::to_string(key);
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\x00ff%02x", key & 0xff);
    std::string const fields[18] = {Time(1767225600LL + key), Time(1767225601LL + key), std::to_string(key % 65536),
                                    "message " + k, std::to_string(key % 5), "type " + k, std::to_string(key % 7),
                                    "cm", "source", "host", "S-1-5-21", "user", "DOMAIN", hex, "1", k,
                                    "<ps><p o=\"1\" t=\"a\" v=\"" + k +
                                        "\"/><p o=\"2\" t=\"\" v=\"x\"/><p o=\"3\" t=\"b\" v=\"y\"/></ps>",
                                    std::to_string(key % 4)};
    std::copy(std::begin(fields), std::end(fields), std::begin(v.fields));
    v.client = std::to_string(client);
    v.values = {nullptr, v.client.c_str(), "1"};
    if (alerts)
        v.values.push_back("batch");
    for (std::string const& field : v.fields)
        v.values.push_back(field.c_str());
}

void AnchorRecord(PGconn* c, int client, int key, bool alerts)
{
    AnchorValues v;
    AnchorFill(v, client, key, alerts);
    PGresult* const r =
        PQexecPrepared(c, "record", static_cast<int>(v.values.size()), v.values.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK)
        Fail("PQexecPrepared", c);
    PQclear(r);
}

// One transaction in pipeline mode: every statement sent before any answer
// is read. libpq sends as its buffer fills and, should the server's answers
// fill the socket meanwhile, reads them in while it waits to send.
class AnchorPipeline {
public:
    explicit AnchorPipeline(PGconn* c) : m_c(c)
    {
        if (!PQenterPipelineMode(c))
            Fail("PQenterPipelineMode", c);
        Send(PQsendQueryParams(c, "begin", 0, nullptr, nullptr, nullptr, nullptr, 0), PGRES_COMMAND_OK);
    }
    void Record(int client, int key, bool alerts)
    {
        AnchorFill(m_values, client, key, alerts);
        // The values are copied into libpq's buffer by the call.
        Send(PQsendQueryPrepared(m_c, "record", static_cast<int>(m_values.values.size()), m_values.values.data(),
                                 nullptr, nullptr, 0),
             PGRES_TUPLES_OK);
    }
    void Commit()
    {
        Send(PQsendQueryParams(m_c, "commit", 0, nullptr, nullptr, nullptr, nullptr, 0), PGRES_COMMAND_OK);
        if (!PQpipelineSync(m_c))
            Fail("PQpipelineSync", m_c);
        for (ExecStatusType const expected : m_expected) {
            PGresult* const r = PQgetResult(m_c);
            if (!r || PQresultStatus(r) != expected)
                Fail("a pipelined statement", m_c);
            PQclear(r);
            if (PQgetResult(m_c) != nullptr) // each statement's answer ends with a null
                Fail("the end of a pipelined answer", m_c);
        }
        PGresult* const sync = PQgetResult(m_c);
        if (!sync || PQresultStatus(sync) != PGRES_PIPELINE_SYNC)
            Fail("the pipeline's sync", m_c);
        PQclear(sync);
        if (!PQexitPipelineMode(m_c))
            Fail("PQexitPipelineMode", m_c);
    }

private:
    void Send(int sent, ExecStatusType expected)
    {
        if (!sent)
            Fail("a pipelined send", m_c);
        m_expected.push_back(expected);
    }

    PGconn* m_c;
    AnchorValues m_values;
    std::vector<ExecStatusType> m_expected;
};

} // namespace

int main(int argc, char** argv)
{
    try {
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        Setup const s{cluster, "dorvel_writer_bench", argc > 1 ? std::atoi(argv[1]) : 100000};
        cluster.CreateDatabase(s.db);
        for (char const* file : {"10_tables.sql", "20_log_stores.sql", "50_archive.sql"}) {
            std::FILE* f = std::fopen((std::string(VELIX_DORVEL_SCHEMA_DIR) + "/" + file).c_str(), "rb");
            if (!f)
                Fail(file);
            std::string text;
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                text.append(buffer, n);
            std::fclose(f);
            bool ok = false;
            cluster.Psql(s.db, text, &ok);
            if (!ok)
                Fail(file);
        }
        std::wstring const folder(cluster.SocketFolder().begin(), cluster.SocketFolder().end());
        std::wstring const user(cluster.Superuser().begin(), cluster.Superuser().end());
        std::wstring const database(s.db.begin(), s.db.end());
        std::wstring password;

        for (int threads : {1, 4, 16}) {
            auto pool = Dorvel::GetConnectionManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), threads,
                                                     dbc::ServerTypeMSSQL, user, qe::SecureBuf<wchar_t>(password),
                                                     folder, database);
            pool->Connect();
            for (bool alerts : {false, true}) {
                for (bool batched : {false, true}) {
                    double const ours = MedianRun(s, threads, [&](int t, int first, int count) {
                        Dorvel::CScopedDBConnection held = pool->GrabFreeConnection();
                        SmartPtr<Dorvel::IDBObjectCreator> creator = held->GetDBObjectCreator();
                        SmartPtr<Dorvel::IEventLogRec> events;
                        SmartPtr<Dorvel::IUaLogRec> uas;
                        if (alerts)
                            uas = creator->GetUaLogRec(kFields);
                        else
                            events = creator->GetEventLogRec(kFields);
                        for (int n = 0; n < count; ++n) {
                            if (batched && n % kBatch == 0)
                                held->StartTransaction();
                            if (alerts)
                                uas->AddUaLogRec(t + 1, 1, L"batch", Ours(first + n));
                            else
                                events->AddEventLogRec(t + 1, 1, Ours(first + n));
                            if (batched && (n % kBatch == kBatch - 1 || n == count - 1))
                                held->Commit();
                        }
                    });
                    std::vector<PGconn*> anchors;
                    for (int t = 0; t < threads; ++t)
                        anchors.push_back(Anchor(s, alerts));
                    double const anchor = MedianRun(s, threads, [&](int t, int first, int count) {
                        if (!batched || alerts) {
                            for (int n = 0; n < count; ++n) {
                                if (batched && n % kBatch == 0)
                                    Exec(anchors[t], "begin");
                                AnchorRecord(anchors[t], t + 1, first + n, alerts);
                                if (batched && (n % kBatch == kBatch - 1 || n == count - 1))
                                    Exec(anchors[t], "commit");
                            }
                            return;
                        }
                        for (int n = 0; n < count; n += kBatch) {
                            AnchorPipeline transaction(anchors[t]);
                            for (int k = n; k < std::min(count, n + kBatch); ++k)
                                transaction.Record(t + 1, first + k, alerts);
                            transaction.Commit();
                        }
                    });
                    for (PGconn* c : anchors)
                        PQfinish(c);
                    double const ourRate = s.records / ours, anchorRate = s.records / anchor;
                    std::printf("%s writer, %2d connection(s), %s: ours %.0f records/s, libpq %.0f records/s, "
                                "ratio %.2f\n",
                                alerts ? "alert" : "event", threads, batched ? "1,000-record transactions" : "autocommit",
                                ourRate, anchorRate, ourRate / anchorRate);
                    std::fflush(stdout);
                }
            }
            pool->Disconnect();
        }
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
