// 100,000 alert records paged through an alert-log record set (newest first,
// each row's parameters from get_uaps turned into parameter objects, the
// confirmation joined into one element) against libpq's own PQexec of the
// same PostgreSQL text, every cell turned into the value our record holds:
// numbers and times as such, texts as wide strings, each parameters document
// parsed by libxml2 into its parameters' order, type and value. Same
// cluster, same rows, same run; each figure the best of a few runs. The
// ratio (ours / anchor, times) is the figure to watch.

#include <libpq-fe.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "dorvel/request.h"
#include "ko/smart_ptr.h"
#include "log_rec_sets.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "testsupport/pg_cluster.h"
#include "../tests/log_schema.h"
#include "anchor_values.h"

namespace {

// Fills a log schema with alerts, three parameters each, then reads them all back through a pooled
// record set and through plain libpq, and prints both times. The Anchor helpers turn libpq's text
// cells into typed values, so that the anchor does conversion work as well as fetching. Loading
// and connecting are not timed, but grabbing the pooled connection and building the request are
// part of ours. Each side leaves counts from its last run, and these must match the loaded data
// before a ratio is printed.
constexpr int kRuns = 3;
constexpr int kRecords = 100000;

using Clock = std::chrono::steady_clock;

// Returns the shortest of the runs in seconds; the start value only has to be larger than any real
// run.
template <class F>
double Best(F&& f)
{
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        auto const start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

[[noreturn]] void Fail(char const* what, PGconn* connection = nullptr)
{
    std::fprintf(stderr, "%s failed%s%s\n", what, connection ? ": " : "", connection ? PQerrorMessage(connection) : "");
    std::exit(2);
}

// What the anchor makes of a row: the values of our record's five elements.
struct AnchorParameter {
    long order;
    std::wstring type;
    std::wstring value;
};

// Filled by position from a braced list, so the members must stay in the order of the anchor's
// select columns. The last three together stand against the record set's single confirmation
// element.
struct AnchorRow {
    long id;
    _time_t generated;
    long threatLevel;
    std::vector<AnchorParameter> parameters;
    _time_t confirmed;
    std::wstring confirmedBy;
    std::wstring note;
};

// xmlGetProp returns a copy that the caller must free, or null when the attribute is absent, which
// becomes an empty string here.
std::wstring AnchorProperty(xmlNodePtr node, char const* name)
{
    xmlChar* const text = xmlGetProp(node, reinterpret_cast<xmlChar const*>(name));
    std::wstring value = text ? dorvel_bench::AnchorWide(reinterpret_cast<char const*>(text)) : std::wstring();
    xmlFree(text);
    return value;
}

// Text that does not parse gives an empty list; the parameter total checked in main would then
// come out short.
std::vector<AnchorParameter> AnchorParameters(char const* text)
{
    std::vector<AnchorParameter> parameters;
    // XML_PARSE_NONET keeps the parser from fetching anything over the network.
    xmlDocPtr const doc = xmlReadMemory(text, static_cast<int>(std::char_traits<char>::length(text)), nullptr,
                                        nullptr, XML_PARSE_NONET);
    if (!doc)
        return parameters;
    for (xmlNodePtr p = xmlDocGetRootElement(doc)->children; p; p = p->next) {
        // Siblings can include text nodes such as whitespace, which carry no attributes. A missing
        // order attribute reads as 0, since wcstol finds no digits.
        if (p->type == XML_ELEMENT_NODE)
            parameters.push_back({std::wcstol(AnchorProperty(p, "o").c_str(), nullptr, 10), AnchorProperty(p, "t"),
                                  AnchorProperty(p, "v")});
    }
    // The list holds its own copies of the strings, so the document can go.
    xmlFreeDoc(doc);
    return parameters;
}

} // namespace

int main()
{
    try {
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        char const* const db = "dorvel_record_set_bench";
        cluster.CreateDatabase(db);
        dorvel_test::LoadLogSchema(db);
        cluster.Psql(db, "insert into uaconfirmation (uaconfirmationid, time, confirmationusername, note) "
                         "values (1, '2026-01-01', 'admin', 'seen')");
        // Each alert gets its own second, so newest first is a definite order. Alert 20 is at
        // 00:00:20 with threat level 20 % 5 = 0 and is confirmed; every tenth alert shares the one
        // confirmation, the others have null.
        cluster.Psql(db, "insert into ua (uaid, clientid, eventlogtype, timegenerated, threatlevel, uaconfirmationid) "
                         "select i, 7, 2, timestamp '2026-01-01' + i * interval '1 second', i % 5, "
                         "case when i % 10 = 0 then 1 end from generate_series(1, " +
                             std::to_string(kRecords) + ") i");
        // Three rows an alert, 300,000 in all. The text holds characters that XML must escape:
        // alert 7, order 2 is "value 7 & <2>".
        cluster.Psql(db, "insert into uareplacementstring select i, o, 'type', 'value ' || i || ' & <' || o || '>' "
                         "from generate_series(1, " + std::to_string(kRecords) + ") i, generate_series(1, 3) o");
        // Refreshes the planner's statistics after the bulk load, so that neither side's query is
        // planned on estimates from before it.
        cluster.Psql(db, "analyze");

        std::wstring const folder(cluster.SocketFolder().begin(), cluster.SocketFolder().end());
        std::wstring const user(cluster.Superuser().begin(), cluster.Superuser().end());
        std::wstring password;
        auto pool = Dorvel::GetConnectionManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), 1,
                                                 dbc::ServerTypeMSSQL, user, qe::SecureBuf<wchar_t>(password), folder,
                                                 L"dorvel_record_set_bench");
        pool->Connect();
        // Five fields, hence the 5 elements a record in the check at the end.
        Dorvel::TMetaData const metaData{{1, L"id"}, {2, L"tg"}, {1, L"tl"}, {6, L"ps"}, {7, L"ce"}};

        long long ourCells = 0;
        double const ours = Best([&] {
            // Declared before the record set that uses it, so it is destroyed after it.
            Dorvel::CScopedDBConnection held = pool->GrabFreeConnection();
            SmartPtr<Dorvel::TRequest> request(new Dorvel::TRequest);
            // Equal to the number of loaded alerts and to the anchor's limit, so both sides read
            // the whole log.
            request->rowLimit = kRecords;
            Dorvel::CUaLogRecSetMSSQL set(dynamic_cast<Dorvel::CDBConnection*>(held.Get()),
                                          SmartPtr<qe::ITraceService>(), request, metaData);
            set.Open();
            // Reset in each run, so the final count is that of the last run and not the sum of
            // three.
            ourCells = 0;
            // The loop has no step of its own: GetCurrent both fills the record and moves on, and
            // returns false at the end.
            for (Dorvel::CRecord r; set.GetCurrent(r);)
                ourCells += static_cast<long long>(r.elements.size());
            set.Close();
        });
        pool->Disconnect();

        char const* const keys[] = {"host", "port", "dbname", "user", nullptr};
        char const* const values[] = {cluster.SocketFolder().c_str(), cluster.Port().c_str(), db,
                                      cluster.Superuser().c_str(), nullptr};
        PGconn* const c = PQconnectdbParams(keys, values, 0);
        if (PQstatus(c) != CONNECTION_OK)
            Fail("libpq connect", c);
        // The cells are read by column number below, so a change in this list must be made there
        // too.
        std::string const text = "select uaid,timegenerated,threatlevel,dbo.get_uaps(uaid),time, confirmationusername, "
                                 "note from ServiceUaLog order by timegenerated desc limit " +
                                 std::to_string(kRecords);
        std::size_t anchorRows = 0;
        std::size_t anchorParameters = 0;
        double const anchor = Best([&] {
            // PQexec returns once the whole result is in memory; the conversion that follows is
            // timed on top of it.
            PGresult* const r = PQexec(c, text.c_str());
            if (PQresultStatus(r) != PGRES_TUPLES_OK)
                Fail("PQexec", c);
            std::vector<AnchorRow> rows;
            int const count = PQntuples(r);
            rows.reserve(static_cast<std::size_t>(count));
            for (int row = 0; row < count; ++row) {
                // PQgetvalue gives an empty string for a null, so for the nine alerts in ten
                // without a confirmation the last three conversions get empty text.
                rows.push_back({dorvel_bench::AnchorNumber(PQgetvalue(r, row, 0)),
                                dorvel_bench::AnchorTime(PQgetvalue(r, row, 1)),
                                dorvel_bench::AnchorNumber(PQgetvalue(r, row, 2)), AnchorParameters(PQgetvalue(r, row, 3)),
                                dorvel_bench::AnchorTime(PQgetvalue(r, row, 4)),
                                dorvel_bench::AnchorWide(PQgetvalue(r, row, 5)),
                                dorvel_bench::AnchorWide(PQgetvalue(r, row, 6))});
            }
            // The rows no longer point into the result, whose cell texts end here.
            PQclear(r);
            anchorRows = rows.size();
            anchorParameters = 0;
            for (AnchorRow const& row : rows)
                anchorParameters += row.parameters.size();
        });
        PQfinish(c);
        // Expects 5 * 100,000 = 500,000 elements from ours, and 100,000 rows with 300,000
        // parameters from the anchor; a side that read less would look faster than it is.
        if (ourCells != 5LL * kRecords || anchorRows != static_cast<std::size_t>(kRecords) ||
            anchorParameters != 3u * kRecords)
            Fail("reading the records");

        std::printf("alert record set: %d records, ours %.3f s, anchor %.3f s, ratio %.2f\n", kRecords, ours, anchor,
                    ours / anchor);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
