#include <gtest/gtest.h>

#include "pg_native_error.h"

namespace {

using oledb::ClassifyFailure;
using oledb::FailureStage;

TEST(NativeErrors, ServerFailuresMapToSqlServerNumbers)
{
    struct Case {
        FailureStage stage;
        char const* state;
        char const* message;
        bool lost;
        DWORD native;
    } const cases[] = {
        {FailureStage::Statement, "23505", "duplicate key value violates unique constraint \"t_pkey\"", false, 2627},
        {FailureStage::Statement, "40P01", "deadlock detected", false, 1205},
        {FailureStage::Statement, "57P01", "terminating connection due to administrator command", true, 10054},
        {FailureStage::Statement, "57P02", "terminating connection because of crash of another server process", true,
         10054},
        {FailureStage::Statement, "", "server closed the connection unexpectedly", true, 10054},
        {FailureStage::Statement, "", "no connection to the server", false, 10054},
        {FailureStage::Statement, "08006", "connection failure", false, 10054},
        {FailureStage::Statement, "42P01", "relation \"x\" does not exist", false, 0},
        {FailureStage::Statement, "22012", "division by zero", false, 0},
        {FailureStage::Statement, "23503", "insert or update violates foreign key constraint", false, 0},
        // A statement whose message looks like a login failure is still a statement failure.
        {FailureStage::Statement, "P0001", "password authentication failed", false, 0},
        {FailureStage::Connect, "",
         "connection to server on socket \"/tmp/x/.s.PGSQL.5432\" failed: FATAL: password authentication failed for "
         "user \"alice\"",
         true, 18456},
        {FailureStage::Connect, "", "connection to server on socket \"/tmp/x/.s.PGSQL.5432\" failed: FATAL: role "
                                    "\"bob\" does not exist",
         true, 18456},
        {FailureStage::Connect, "", "FATAL: no pg_hba.conf entry for host \"[local]\", user \"x\"", true, 18456},
        {FailureStage::Connect, "", "fe_sendauth: no password supplied", true, 18456},
        {FailureStage::Connect, "", "FATAL: database \"nope\" does not exist", true, 4060},
        {FailureStage::Connect, "",
         "connection to server on socket \"/tmp/none/.s.PGSQL.5432\" failed: No such file or directory Is the "
         "server running locally and accepting connections on that socket?",
         true, 17},
        {FailureStage::Connect, "", "connection to server at \"10.0.0.1\", port 5432 failed: Connection refused", true,
         17},
        {FailureStage::Connect, "", "could not translate host name \"nohost\" to address: Name or service not known",
         true, 17},
        {FailureStage::Connect, "", "FATAL: the database system is starting up", true, 17},
        {FailureStage::Connect, "", "FATAL: sorry, too many clients already", true, 17},
        {FailureStage::Connect, "28P01", "", true, 18456},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ClassifyFailure(c.stage, c.state, c.message, c.lost), c.native) << c.state << " " << c.message;
}

} // namespace
