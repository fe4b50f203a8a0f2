// The client list with details over 1,000 clients (5 subsystems of 4 blocks
// each, 3 policies each) through the registry against libpq's own prepared
// execution of the same three selects, every cell turned into the value the
// registry's client information holds (ids and numbers, times, texts as COM
// strings) and gathered into the same clients with their subsystems, blocks
// and policies. Same cluster, same rows, same run; each figure the best of a
// few runs. The speed ratio (anchor time / ours) is the figure to watch.

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client.h"
#include "dorvel/connection_manager.h"
#include "dorvel/db_connection.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "testsupport/pg_cluster.h"
#include "../tests/log_schema.h"
#include "anchor_values.h"

namespace {

// The fill gives a client 5 subsystems of 4 blocks, and the check near the end expects kClients *
// 20 blocks. A change to the series in the fill needs that 20 changed too.
constexpr int kRuns = 5;
constexpr int kClients = 1000;

using Clock = std::chrono::steady_clock;

// Calls f kRuns times and returns the shortest time in seconds. There is no separate warm-up: a
// slow first run drops out because only the minimum counts. f has to reset whatever it counts, as
// it is called again on the same captured variables.
template <class F>
double Best(F&& f)
{
    // The start value only has to be longer than a real run, so that the first measurement
    // replaces it.
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        auto const start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Exits with status 2 on the spot, without running the destructors of main's locals. The
// connection is given only when libpq has an error text to add.
[[noreturn]] void Fail(char const* what, PGconn* connection = nullptr)
{
    std::fprintf(stderr, "%s failed%s%s\n", what, connection ? ": " : "", connection ? PQerrorMessage(connection) : "");
    std::exit(2);
}

// Builds the same string type that the client information holds, so the anchor pays for that
// conversion too. PQgetvalue gives an empty string for a null cell, so a null text arrives here as
// "" and not as a null pointer.
_bstr_t AnchorBstr(char const* text) { return _bstr_t(std::wstring_view(dorvel_bench::AnchorWide(text))); }

} // namespace

int main()
{
    try {
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        char const* const db = "dorvel_client_registry_bench";
        cluster.CreateDatabase(db);
        dorvel_test::LoadLogSchema(db);
        std::string const n = std::to_string(kClients);
        // This makes 1000 clients, 5000 subsystems, 20000 blocks and 3000 policies. All clients
        // have class 7 and type 2, so the filters used below select every one. Block types come
        // from 1 + b % 2: blocks 1 and 3 get type 2, blocks 2 and 4 get type 1. The closing
        // analyze gives the planner its statistics before either side is timed.
        cluster.Psql(db, "insert into client (clientid, clientclass, clienttype, msid, mname, version, patchinfo) "
                         "select k, 7, 2, 'S-' || k, 'host' || k, 'v' || k, 'patch' || k "
                         "from generate_series(1, " + n + ") k;"
                         "insert into subsystem (client_id, name, type_id, version, state) "
                         "select k, 'sub' || j, j, 'ver' || j, 'state' || j "
                         "from generate_series(1, " + n + ") k, generate_series(1, 5) j;"
                         "insert into subsystemblock (client_id, subsystem_name, block_name, block_type, block_data) "
                         "select k, 'sub' || j, 'blk' || b, 1 + b % 2, 'data ' || k || '.' || j || '.' || b "
                         "from generate_series(1, " + n + ") k, generate_series(1, 5) j, generate_series(1, 4) b;"
                         "insert into policy (client_id, policy_type, policy_data) "
                         "select k, 'pol' || p, '<policy n=\"' || p || '\"/>' "
                         "from generate_series(1, " + n + ") k, generate_series(1, 3) p;"
                         "analyze");

        std::wstring const folder(cluster.SocketFolder().begin(), cluster.SocketFolder().end());
        std::wstring const user(cluster.Superuser().begin(), cluster.Superuser().end());
        std::wstring password;
        auto pool = Dorvel::GetConnectionManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), 1,
                                                 dbc::ServerTypeMSSQL, user, qe::SecureBuf<wchar_t>(password), folder,
                                                 L"dorvel_client_registry_bench");
        pool->Connect();
        // Set to zero again inside the run, so it ends up as the count of the last run and not the
        // sum of five.
        std::size_t blocks = 0;
        double const ours = Best([&] {
            // Taking the connection and building the registry are inside the timed part. held is
            // declared first and so outlives the registry that works on its connection; it goes at
            // the end of the run, and the next run takes one anew.
            Dorvel::CScopedDBConnection held = pool->GrabFreeConnection();
            Dorvel::CClientMSSQL registry(dynamic_cast<Dorvel::CDBConnection*>(held.Get()),
                                          SmartPtr<qe::ITraceService>());
            blocks = 0;
            // Class and type are the fill's 7 and 2, and true asks for the details. Counting the
            // blocks walks the whole result and gives the number checked at the end.
            for (auto const& c : registry.GetClients(L"7", L"2", true)) {
                for (auto const& s : c.m_subsystems)
                    blocks += s.second->m_blocks1.size() + s.second->m_blocks2.size();
            }
        });
        pool->Disconnect();

        // Two parallel arrays that both end in a null pointer, which is how libpq finds their
        // length.
        char const* const keys[] = {"host", "port", "dbname", "user", nullptr};
        char const* const values[] = {cluster.SocketFolder().c_str(), cluster.Port().c_str(), db,
                                      cluster.Superuser().c_str(), nullptr};
        PGconn* const c = PQconnectdbParams(keys, values, 0);
        if (PQstatus(c) != CONNECTION_OK)
            Fail("libpq connect", c);
        // The second select returns a row per block, so 20 per client, with the subsystem's
        // columns repeated. Its left join keeps a subsystem without blocks as a single row whose
        // block columns are null.
        char const* const texts[] = {
            "select clientid, clientclass, clienttype, msid, mname, version, lastactivity, patchinfo from client "
            "where clientclass = $1 and clienttype = $2",
            "select ss.client_id, ss.name, ss.type_id, ss.version, ss.state, sb.block_name, sb.block_type, "
            "sb.block_data from client cl inner join subsystem ss on cl.clientid = ss.client_id left join "
            "subsystemblock sb on ss.client_id = sb.client_id and ss.name = sb.subsystem_name where clientclass = $1 "
            "and clienttype = $2",
            "select p.client_id, p.policy_type, p.policy_data from client cl inner join policy p on cl.clientid = "
            "p.client_id where clientclass = $1 and clienttype = $2"};
        // Prepared once, outside the timing, as s0, s1 and s2; the runs use the index in texts to
        // find them. Parameter types are left to the server.
        for (int i = 0; i < 3; ++i) {
            PGresult* const r = PQprepare(c, ("s" + std::to_string(i)).c_str(), texts[i], 2, nullptr);
            if (PQresultStatus(r) != PGRES_COMMAND_OK)
                Fail("PQprepare", c);
            PQclear(r);
        }
        char const* const params[] = {"7", "2"};
        std::size_t anchorBlocks = 0;
        double const anchor = Best([&] {
            PGresult* results[3];
            // All three results are fetched before any client is built. The first one has to be
            // worked through first, because subsystems and policies look their client up by id.
            for (int i = 0; i < 3; ++i) {
                results[i] = PQexecPrepared(c, ("s" + std::to_string(i)).c_str(), 2, params, nullptr, nullptr, 0);
                if (PQresultStatus(results[i]) != PGRES_TUPLES_OK)
                    Fail("PQexecPrepared", c);
            }
            std::vector<Dorvel::IClient::CClientInfo> clients;
            // Maps a client id to its index and not to a pointer, since push_back may move the
            // clients. The indexes hold only until the sort below, so all lookups have to come
            // before it.
            std::map<ULONG, std::size_t> byId;
            PGresult* r = results[0];
            for (int row = 0; row < PQntuples(r); ++row) {
                Dorvel::IClient::CClientInfo info;
                info.m_clientId = static_cast<ULONG>(std::strtoul(PQgetvalue(r, row, 0), nullptr, 10));
                info.m_clientClass = AnchorBstr(PQgetvalue(r, row, 1));
                info.m_clientType = AnchorBstr(PQgetvalue(r, row, 2));
                info.m_msid = AnchorBstr(PQgetvalue(r, row, 3));
                info.m_mname = AnchorBstr(PQgetvalue(r, row, 4));
                info.m_version = AnchorBstr(PQgetvalue(r, row, 5));
                info.m_lastActivity = dorvel_bench::AnchorTime(PQgetvalue(r, row, 6));
                info.m_patchInfo = AnchorBstr(PQgetvalue(r, row, 7));
                // The size before push_back is the index the new client is about to get.
                byId[info.m_clientId] = clients.size();
                clients.push_back(std::move(info));
            }
            r = results[1];
            for (int row = 0; row < PQntuples(r); ++row) {
                // The three selects are separate statements, so a row whose client wasn't in the
                // first one is skipped.
                auto const client = byId.find(static_cast<ULONG>(std::strtoul(PQgetvalue(r, row, 0), nullptr, 10)));
                if (client == byId.end())
                    continue;
                auto& subsystems = clients[client->second].m_subsystems;
                _bstr_t const name = AnchorBstr(PQgetvalue(r, row, 1));
                // The first of a subsystem's four rows creates it and the other three find it. The
                // constructor takes column 4, the state, ahead of column 3, the version.
                auto at = subsystems.find(name);
                if (at == subsystems.end())
                    at = subsystems
                             .emplace(name, SmartPtr<Dorvel::IClient::CSubsystemInfo>(new Dorvel::IClient::CSubsystemInfo(
                                                name, static_cast<std::int32_t>(dorvel_bench::AnchorNumber(PQgetvalue(r, row, 2))),
                                                AnchorBstr(PQgetvalue(r, row, 4)), AnchorBstr(PQgetvalue(r, row, 3)))))
                             .first;
                // No block name means the left join found no block; the subsystem itself has been
                // added by now.
                if (PQgetisnull(r, row, 5))
                    continue;
                // Type 2 goes to m_blocks2 and any other type to m_blocks1. This local reference
                // hides the outer counter of the same name, which the anchor leaves alone.
                auto& blocks = dorvel_bench::AnchorNumber(PQgetvalue(r, row, 6)) == 2 ? at->second->m_blocks2
                                                                                       : at->second->m_blocks1;
                blocks.emplace_back(AnchorBstr(PQgetvalue(r, row, 5)), AnchorBstr(PQgetvalue(r, row, 7)));
            }
            r = results[2];
            for (int row = 0; row < PQntuples(r); ++row) {
                auto const client = byId.find(static_cast<ULONG>(std::strtoul(PQgetvalue(r, row, 0), nullptr, 10)));
                if (client != byId.end())
                    clients[client->second].m_policies.emplace_back(AnchorBstr(PQgetvalue(r, row, 1)),
                                                                    AnchorBstr(PQgetvalue(r, row, 2)));
            }
            // Cells point into their result, so the results are freed only after all of them have
            // been converted.
            for (PGresult* result : results)
                PQclear(result);
            // The registry gives the clients ascending by id.
            std::sort(clients.begin(), clients.end(),
                      [](auto const& a, auto const& b) { return a.m_clientId < b.m_clientId; });
            // Counted inside the timed run because ours does the same.
            anchorBlocks = 0;
            for (auto const& client : clients) {
                for (auto const& s : client.m_subsystems)
                    anchorBlocks += s.second->m_blocks1.size() + s.second->m_blocks2.size();
            }
        });
        PQfinish(c);
        // Both sides have to reach 1000 * 20 = 20000 blocks in their last run, otherwise the two
        // times don't stand for the same work.
        if (blocks != static_cast<std::size_t>(kClients) * 20 || anchorBlocks != blocks)
            Fail("reading the registry");

        // The ratio is the anchor's time over ours, so 0.2 s against the anchor's 0.1 s prints
        // 0.50 and a higher figure is better for ours.
        std::printf("client list with details: %d clients, ours %.3f s, anchor %.3f s, speed ratio %.2f\n", kClients,
                    ours, anchor, anchor / ours);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
