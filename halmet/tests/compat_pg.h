/*
 * Opens one libpq connection per object and runs single statements on it, with parameters and
 * results passed as text. Query, One and Fails all go through Run, which leaves the state string
 * empty on success and fills it on failure. They differ in what a failure means: Query reports it
 * to the test, and Fails returns it as the result. The server's last error text stays in the
 * object, so it can be read after the call.
 */
#pragma once
// Plain libpq sessions on the test cluster for the compatibility schema's
// tests: rows as text, failures as their SQLSTATE.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/pg_cluster.h"

namespace halmet_test {

using Rows = std::vector<std::vector<std::string>>;

// Owns the connection, hence no copying. A failed login still makes an object, so Ok has to be
// asked before the first statement.
class PgSession {
public:
    // As the cluster's superuser, or as a login with its password.
    explicit PgSession(std::string const& database, std::string const& user = {}, std::string const& password = {})
    {
        auto& cluster = testsupport::PgCluster::Get();
        std::string const who = user.empty() ? cluster.Superuser() : user;
        char const* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", "options", nullptr};
        char const* values[] = {cluster.SocketFolder().c_str(), cluster.Port().c_str(), database.c_str(), who.c_str(),
                                password.c_str(), "UTF8", "-c TimeZone=UTC", nullptr};
        // The 0 keeps libpq from expanding the database name as a connection string, so a name
        // with '=' in it stays a name.
        m_conn = PQconnectdbParams(keys, values, 0);
    }
    ~PgSession() { PQfinish(m_conn); }
    PgSession(PgSession const&) = delete;
    PgSession& operator=(PgSession const&) = delete;

    bool Ok() const { return PQstatus(m_conn) == CONNECTION_OK; }
    PGconn* Conn() const { return m_conn; }

    // The rows of a statement (NULL as "<null>"); a failure adds a test
    // failure and gives no rows.
    Rows Query(std::string const& sql, std::vector<std::string> const& params = {}) const
    {
        std::string state;
        Rows rows = Run(sql, params, state);
        EXPECT_EQ(state, "") << sql << ": " << m_error;
        return rows;
    }
    std::string One(std::string const& sql, std::vector<std::string> const& params = {}) const
    {
        Rows const rows = Query(sql, params);
        // Anything but a single cell becomes a text such as "<2 rows>", which shows up in the
        // failed comparison.
        return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
    }
    // The SQLSTATE of a statement that fails ("" when it succeeds).
    std::string Fails(std::string const& sql, std::vector<std::string> const& params = {}) const
    {
        std::string state;
        Run(sql, params, state);
        return state;
    }
    std::string const& Error() const { return m_error; }

private:
    Rows Run(std::string const& sql, std::vector<std::string> const& params, std::string& state) const
    {
        std::vector<char const*> values;
        for (auto const& p : params)
            values.push_back(p.c_str());
        std::unique_ptr<PGresult, decltype(&PQclear)> r(
            PQexecParams(m_conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                         nullptr, 0),
            &PQclear);
        Rows rows;
        ExecStatusType const status = PQresultStatus(r.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            char const* s = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
            // A failure that never came from the server, such as a lost connection, has no
            // SQLSTATE; "?" keeps it from looking like success.
            state = s ? s : "?";
            // Written on failure only, so a later success leaves the old text in place.
            m_error = PQerrorMessage(m_conn);
            return rows;
        }
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            std::vector<std::string> row;
            for (int j = 0; j < PQnfields(r.get()); ++j)
                row.push_back(PQgetisnull(r.get(), i, j) ? "<null>" : PQgetvalue(r.get(), i, j));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    PGconn* m_conn = nullptr;
    mutable std::string m_error;
};

} // namespace halmet_test
