#pragma once
// PostgreSQL's failures as the native error numbers SQL Server reports for the
// same situations, which the system's error classes are made from.

#include <string_view>

#include "platform/types.h"

namespace oledb {

inline constexpr DWORD kNativeDuplicateKey = 2627;    // 23505
inline constexpr DWORD kNativeDeadlockVictim = 1205;  // 40P01
inline constexpr DWORD kNativeLoginFailed = 18456;    // refused login
inline constexpr DWORD kNativeServerNotFound = 17;    // no server at that address
inline constexpr DWORD kNativeConnectionBroken = 10054; // the backend went away
inline constexpr DWORD kNativeCannotOpenDatabase = 4060;
inline constexpr DWORD kNativeSyntaxError = 102;      // forms the dialect refuses

// Where the failure happened: while connecting (libpq gives no SQLSTATE
// there, only its English message) or on an open connection.
enum class FailureStage { Connect, Statement };

// The native number for a failure: sqlState may be empty (connection-level
// failures); message is the primary message (or libpq's error text);
// connectionLost tells that the connection is no longer usable afterwards.
// Anything not recognised gives 0.
DWORD ClassifyFailure(FailureStage stage, std::string_view sqlState, std::string_view message, bool connectionLost);

} // namespace oledb
