#pragma once
// The rule every operation of the layer that talks to the provider ends in: a
// native error of DbError class 0, 1 or 3 means a lost database and leaves as
// DBConnectionLostException (with the native code and text when it has them);
// every exception is traced under the operation's prefix and goes on.
//
//   try {
//       ...
//   } DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDBConnection::Commit] ", "Dorvel::CDBConnection::Commit")
//
// inside a member of a qe::CTraceObject.

#include "qe/trace_service.h"

namespace Dorvel::detail {

// Called from a handler of every exception: traces the exception being handled
// and raises DBConnectionLostException for a lost database; otherwise returns,
// and the caller throws the exception on.
void ApplyLostConnectionRule(qe::CTraceObject const& trace, char const* prefix, char const* function,
                             char const* file, int line);

// The exception being handled as the rule raises it, without tracing it
// again: a lost database leaves as DBConnectionLostException; otherwise it
// returns, and the caller throws the exception on. For failures kept to be
// raised later, whose operation traced them when they came.
void RaiseLostConnection(char const* function, char const* file, int line);

// The DbError class a native exception carries; false when it has none.
bool ReadDbError(EGeneric const& error, int& dbError);

} // namespace Dorvel::detail

#define DORVEL_LOST_CONNECTION_RULE(prefix, function)                                                         \
    catch (...)                                                                                               \
    {                                                                                                         \
        ::Dorvel::detail::ApplyLostConnectionRule(*this, prefix, function, __FILE__, __LINE__);               \
        throw; }
