// Agents' event-log files loaded per second through the event-log service
// against libpq's own prepared inserts of the same rows. Ours: every file
// goes through LoadEventLogToDB (read with the files' reader, one
// transaction per file on a pooled connection, whose records go to
// "pi_eventlogrec2" as one many-record call, their parameter rows included),
// the figure taken once every file's result item has arrived. The anchor: as
// many libpq connections as the service has workers, files shared out among
// them, per file the same file read with libxml2, then "begin", one
// execution per record of the same procedure's one-record call with the
// record's values and parameters, and "commit", all sent in libpq's pipeline
// mode with one sync. Each figure the median of five runs after a warm-up,
// tables truncated before each. The ratio (our rate / the anchor's) is the
// figure to watch.
//
//   saffen_log_intake_bench [files per run, 200 unless given] [records per file, 100]

#include <libpq-fe.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/connection_manager.h"
#include "drumlet/queues.h"
#include "ko/smart_ptr.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "saffen/log_services.h"
#include "testsupport/pg_cluster.h"
#include "tiberan/event_log_writer.h"
#include "tiberan/log_values.h"

namespace {

constexpr int kRuns = 5;
constexpr std::size_t kWorkers = 4;
constexpr std::time_t kBase = 1767225600; // 2026-01-01
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(char const* what, PGconn* connection = nullptr)
{
    std::fprintf(stderr, "%s failed%s%s\n", what, connection ? ": " : "", connection ? PQerrorMessage(connection) : "");
    std::exit(2);
}

// One file's transaction in pipeline mode: every statement sent before any
// answer is read. libpq sends as its buffer fills and, should the server's
// answers fill the socket meanwhile, reads them in while it waits to send.
class AnchorPipeline {
public:
    explicit AnchorPipeline(PGconn* c) : m_c(c)
    {
        if (!PQenterPipelineMode(c))
            Fail("PQenterPipelineMode", c);
        Send(PQsendQueryParams(c, "begin", 0, nullptr, nullptr, nullptr, nullptr, 0), PGRES_COMMAND_OK);
    }
    // The values are copied into libpq's buffer by the call.
    void Record(char const* const* values, int count)
    {
        Send(PQsendQueryPrepared(m_c, "record", count, values, nullptr, nullptr, 0), PGRES_TUPLES_OK);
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
    std::vector<ExecStatusType> m_expected;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Counts the result items and lets the run wait for all of them.
class CCountingRuntime : public Velix::ICoreRuntime, public Velix::IRuntimeQueuingService {
public:
    using Velix::IRuntimeQueuingService::EnqueueItem;
    void EnqueueItem(_GUID const&, std::wstring const&, _value_t const& item) override
    {
        auto const result = value_cast<SmartPtr<VelixServer::IOperationResult>>(item);
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_items;
        if (result->GetStatus() != VelixServer::IOperationResult::Succeeded)
            ++m_failed;
        m_changed.notify_all();
    }
    SmartPtr<qe::IService> GetService(qe::TypeInfo const&) const override
    {
        return SmartPtr<qe::IService>(const_cast<CCountingRuntime*>(this));
    }
    _GUID GetInstanceId() const override { return {}; }
    int WaitFor(int items)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_items >= items; });
        int const failed = m_failed;
        m_items = m_failed = 0;
        return failed;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_items = 0;
    int m_failed = 0;
};

// Record key of a file: the same values for both sides.
std::vector<_value_t> Ours(int key)
{
    std::wstring const k = std::to_wstring(key);
    char const data[] = {'\0', '\xff', static_cast<char>(key & 0xff)};
    std::vector<SmartPtr<SmartPtrObj const>> ps;
    ps.emplace_back(new Tiberan::CParameter(1, k, L"a"));
    ps.emplace_back(new Tiberan::CParameter(2, L"x", L""));
    ps.emplace_back(new Tiberan::CParameter(3, L"y", L"b"));
    return {_value_t(_time_t(static_cast<long long>(kBase) + key)), _value_t(_time_t(static_cast<long long>(kBase) + key + 1)), _value_t(key % 65536),
            _value_t(L"message " + k), _value_t(key % 5), _value_t(L"type " + k), _value_t(key % 7),
            _value_t(std::wstring(L"cm")), _value_t(std::wstring(L"source")), _value_t(std::wstring(L"host")),
            _value_t(std::wstring(L"S-1-5-21")), _value_t(std::wstring(L"user")), _value_t(std::wstring(L"DOMAIN")),
            _value_t(std::string(data, 3)), _value_t(1), _value_t(key), _value_t(ps), _value_t(key % 4)};
}

void WriteFile(std::wstring const& path, int file, int records)
{
    static wchar_t const* const names[] = {L"tg", L"tw", L"eid", L"em", L"et", L"etd", L"c", L"cm", L"sn",
                                           L"cn", L"us", L"un", L"dn", L"d", L"os", L"o", L"ps", L"tl"};
    static std::int32_t const types[] = {2, 2, 1, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0, 3, 1, 1, 6, 1};
    std::vector<Tiberan::TField> fields;
    for (int i = 0; i < 18; ++i)
        fields.push_back({names[i], types[i], names[i]});
    SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(fields));
    Tiberan::CXmlEventLogWriter writer(path);
    writer.BeginWriteHeader();
    writer.GetSchemaElementWriter().WriteDataSchema(*schema);
    SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
    set->BeginWriteHeader(L"clientSid", L"S-1-5-21-1");
    set->BeginWriteHeader(L"logType", L"Security");
    for (int r = 0; r < records; ++r)
        set->WriteRecord(Tiberan::TRecord(Ours(file * records + r)));
    set->EndWriteHeader();
    writer.EndWriteHeader();
}

PGconn* Anchor(testsupport::PgCluster const& cluster, std::string const& db)
{
    char const* const keys[] = {"host", "port", "dbname", "user", nullptr};
    char const* const values[] = {cluster.SocketFolder().c_str(), cluster.Port().c_str(), db.c_str(),
                                  cluster.Superuser().c_str(), nullptr};
    PGconn* const c = PQconnectdbParams(keys, values, 0);
    if (PQstatus(c) != CONNECTION_OK)
        Fail("libpq connect", c);
    // The procedure ours calls, once per record with its parameters: the
    // client, the log type, then the file's 18 fields in its order (the data
    // field as the file has it, in base64).
    std::string call = "call dbo.pi_eventlogrec2(null, $1, $2";
    for (int i = 3; i <= 20; ++i)
        call += i == 16 ? ", decode($16, 'base64')" : ", $" + std::to_string(i);
    call += ")";
    PGresult* const r = PQprepare(c, "record", call.c_str(), 20, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
        Fail("PQprepare", c);
    PQclear(r);
    return c;
}

std::string AnchorText(xmlNodePtr node)
{
    xmlChar* const text = xmlNodeGetContent(node);
    std::string value = text ? reinterpret_cast<char const*>(text) : "";
    xmlFree(text);
    return value;
}

std::string AnchorAttribute(xmlNodePtr node, char const* name)
{
    xmlChar* const text = xmlGetProp(node, reinterpret_cast<xmlChar const*>(name));
    std::string value = text ? reinterpret_cast<char const*>(text) : "";
    xmlFree(text);
    return value;
}

void AnchorEscape(std::string& out, std::string const& text)
{
    for (char const ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += ch; break;
        }
    }
}

// One file as a user would load it: parsed by libxml2, each record's values
// taken from its V elements by their field number, its parameters written as
// the procedure's "<ps>" text, one call per record, one transaction a file
// sent as one pipeline.
void AnchorFile(PGconn* c, std::wstring const& path)
{
    xmlDocPtr const doc = xmlReadFile(platform::HostPathFromWindows(path).c_str(), nullptr, XML_PARSE_NONET);
    if (!doc)
        Fail("xmlReadFile");
    xmlNodePtr records = nullptr;
    for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n && !records; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, reinterpret_cast<xmlChar const*>("EventLogRecords")))
            records = n;
    if (!records)
        Fail("the file's records");
    AnchorPipeline transaction(c);
    for (xmlNodePtr record = records->children; record; record = record->next) {
        if (record->type != XML_ELEMENT_NODE)
            continue;
        std::string fields[18];
        bool present[18] = {};
        for (xmlNodePtr v = record->children; v; v = v->next) {
            if (v->type != XML_ELEMENT_NODE)
                continue;
            int const i = std::atoi(AnchorAttribute(v, "i").c_str());
            if (i < 0 || i >= 18 || !AnchorAttribute(v, "e").empty())
                Fail("a record's value");
            present[i] = true;
            if (i != 16) {
                fields[i] = AnchorText(v);
                continue;
            }
            std::string& ps = fields[i];
            ps = "<ps>";
            for (xmlNodePtr p = v->children; p; p = p->next) {
                if (p->type != XML_ELEMENT_NODE)
                    continue;
                if (!AnchorAttribute(p, "e").empty() || !AnchorAttribute(p, "t_b64").empty())
                    Fail("a parameter");
                ps += "<p o=\"" + AnchorAttribute(p, "o") + "\" t=\"";
                AnchorEscape(ps, AnchorAttribute(p, "t"));
                ps += "\" v=\"";
                AnchorEscape(ps, AnchorText(p));
                ps += "\"/>";
            }
            ps += "</ps>";
        }
        char const* values[20] = {"1", "3"};
        for (int i = 0; i < 18; ++i)
            values[i + 2] = present[i] ? fields[i].c_str() : nullptr;
        transaction.Record(values, 20);
    }
    transaction.Commit();
    xmlFreeDoc(doc);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        int const files = argc > 1 ? std::atoi(argv[1]) : 200;
        int const records = argc > 2 ? std::atoi(argv[2]) : 100;
        platform::ScopedMachineRoot root;
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        std::string const db = "saffen_log_intake_bench";
        cluster.CreateDatabase(db);
        for (char const* file : {"10_tables.sql", "20_log_stores.sql", "50_archive.sql", "60_client_registry.sql"}) {
            std::FILE* f = std::fopen((std::string(VELIX_DORVEL_SCHEMA_DIR) + "/" + file).c_str(), "rb");
            if (!f)
                Fail(file);
            std::string text;
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                text.append(buffer, n);
            std::fclose(f);
            bool ok = false;
            cluster.Psql(db, text, &ok);
            if (!ok)
                Fail(file);
        }
        cluster.Psql(db, "insert into client (clientid, clientclass, clienttype, msid) values "
                         "(1, 'Service', 'Vantorel', 'S-1-5-21-1'); insert into eventlog values (3, 'Security')");

        std::vector<std::wstring> paths;
        for (int i = 0; i < files; ++i) {
            paths.push_back(L"C:\\ProgramData\\bench\\log" + std::to_wstring(i) + L".vtlog");
            if (i == 0)
                std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\ProgramData\\bench"));
            WriteFile(paths.back(), i, records);
        }

        VelixServer::SetLogWorkerLimit(kWorkers);
        SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator);
        std::wstring password;
        auto const pool = Dorvel::GetConnectionManager(
            locator, kWorkers, dbc::ServerTypeMSSQL, std::wstring(cluster.Superuser().begin(), cluster.Superuser().end()),
            qe::SecureBuf<wchar_t>(password), std::wstring(cluster.SocketFolder().begin(), cluster.SocketFolder().end()),
            std::wstring(db.begin(), db.end()));
        pool->Connect();
        locator->Add(qe::TypeInfo(typeid(Dorvel::IDBConnectionManagerService)), SmartPtr<qe::IService>(pool.get()));
        SmartPtr<VelixServer::CVelixEventLogService> const service(new VelixServer::CVelixEventLogService(locator));
        SmartPtr<CCountingRuntime> const runtime(new CCountingRuntime);

        auto truncate = [&] { cluster.Psql(db, "truncate eventlogrec, replacementstring restart identity cascade"); };
        auto ours = [&] {
            truncate();
            auto const start = Clock::now();
            for (std::wstring const& path : paths)
                service->LoadEventLogToDB(runtime.get(), L"q", path, 0,
                                          VelixServer::TLogSender{L"Service", L"Vantorel", L"S-1-5-21-1"});
            if (runtime->WaitFor(files) != 0)
                Fail("a load");
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        std::vector<PGconn*> anchors;
        for (std::size_t t = 0; t < kWorkers; ++t)
            anchors.push_back(Anchor(cluster, db));
        auto anchor = [&] {
            truncate();
            auto const start = Clock::now();
            std::atomic<int> next{0};
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < kWorkers; ++t)
                threads.emplace_back([&, t] {
                    for (int f; (f = next++) < files;)
                        AnchorFile(anchors[t], paths[static_cast<std::size_t>(f)]);
                });
            for (std::thread& t : threads)
                t.join();
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        auto median = [](auto run) {
            run();
            std::vector<double> times;
            for (int i = 0; i < kRuns; ++i)
                times.push_back(run());
            return Median(times);
        };
        double const ourRate = files / median(ours);
        std::string const ourRows = cluster.Psql(
            db, "select count(*), sum(length(eventmessage)) from eventlogrec; select count(*) from replacementstring");
        double const anchorRate = files / median(anchor);
        std::string const anchorRows = cluster.Psql(
            db, "select count(*), sum(length(eventmessage)) from eventlogrec; select count(*) from replacementstring");
        if (ourRows != anchorRows)
            Fail(("the same rows (ours " + ourRows + ", the anchor's " + anchorRows + ")").c_str());
        std::printf("event-log files of %d records, %zu workers: ours %.1f files/s, libpq %.1f files/s, ratio %.2f\n",
                    records, kWorkers, ourRate, anchorRate, ourRate / anchorRate);
        for (PGconn* c : anchors)
            PQfinish(c);
        service->Stop();
        pool->Disconnect();
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
}
