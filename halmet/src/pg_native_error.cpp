/*
 * Maps a PostgreSQL failure to a SQL Server error number by going from the surest evidence to the
 * weakest. A few SQLSTATEs decide at any stage; after them a connect is judged by its message, and
 * an open connection by further SQLSTATEs, the lost flag and the message. The first match wins, so
 * the order of the tests is part of the result.
 */
#include "pg_native_error.h"

namespace oledb {
namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// libpq's and the server's English texts (lc_messages=C) for refused logins.
bool IsLoginRefusal(std::string_view message)
{
    // The role's name stands between the two fragments, so both are looked for separately.
    return Contains(message, "password authentication failed") || Contains(message, "no pg_hba.conf entry") ||
           Contains(message, "fe_sendauth: no password supplied") || Contains(message, "SCRAM authentication") ||
           (Contains(message, "role \"") && Contains(message, "\" does not exist")) ||
           Contains(message, "is not permitted to log in");
}

// A server that is starting, stopping or recovering counts as unreachable too.
bool IsUnreachable(std::string_view message)
{
    return Contains(message, "No such file or directory") || Contains(message, "Connection refused") ||
           Contains(message, "could not translate host name") || Contains(message, "could not connect to server") ||
           Contains(message, "Network is unreachable") || Contains(message, "No route to host") ||
           Contains(message, "the database system is starting up") ||
           Contains(message, "the database system is shutting down") ||
           Contains(message, "the database system is in recovery mode") || Contains(message, "timeout expired");
}

} // namespace

DWORD ClassifyFailure(FailureStage stage, std::string_view sqlState, std::string_view message, bool connectionLost)
{
    // Comes before the connection tests: 23505 gives 2627 even when connectionLost is set.
    if (sqlState == "23505")
        return kNativeDuplicateKey;
    if (sqlState == "40P01")
        return kNativeDeadlockVictim;
    if (sqlState == "28P01" || sqlState == "28000")
        return kNativeLoginFailed;
    if (stage == FailureStage::Connect) {
        // A connect has no SQLSTATE to read: the message says what happened.
        if (IsLoginRefusal(message))
            return kNativeLoginFailed;
        if (Contains(message, "database \"") && Contains(message, "\" does not exist"))
            return kNativeCannotOpenDatabase;
        // connectionLost is weighed last here, so a refused login or a missing database keeps its
        // own number.
        if (IsUnreachable(message) || connectionLost)
            return kNativeServerNotFound;
        return 0;
    }
    // An open connection whose backend ended (terminated, crashed, shut
    // down) or whose socket closed.
    if (sqlState == "57P01" || sqlState == "57P02" || sqlState == "57P03" ||
        (sqlState.size() == 5 && sqlState.substr(0, 2) == "08"))
        return kNativeConnectionBroken;
    // With connectionLost set, an SQLSTATE not matched above, such as 42601, still gives 10054.
    if (connectionLost || Contains(message, "server closed the connection unexpectedly") ||
        Contains(message, "no connection to the server") ||
        Contains(message, "terminating connection due to administrator command"))
        return kNativeConnectionBroken;
    return 0;
}

} // namespace oledb
