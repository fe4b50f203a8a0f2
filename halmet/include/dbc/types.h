#pragma once
// The small types of the provider contract: server types, the portable error
// classes of native errors, the library's own error codes and the message ids
// that describe both, and what the administration tools report.

#include <cstdint>

namespace dbc {

enum EnumServerType : std::int32_t {
    ServerTypeOracle = 1,
    ServerTypeMSSQL = 2,
};

// The portable class of a native error. A type of its own, so that it never
// stands in for a native number or a result code by accident.
enum class DbError : std::int32_t {
    Other = 0,
    ServerNotReachable = 1,
    LoginFailed = 2,
    ConnectionBroken = 3,
    DeadlockVictim = 5,
    DuplicateKey = 9,
};

// The values of "DbLibError": failures found by a provider library itself.
namespace LibError {
inline constexpr std::int32_t UnknownColumnType = 1;
inline constexpr std::int32_t NoTransaction = 3;
inline constexpr std::int32_t UnsupportedValueKind = 5;
inline constexpr std::int32_t DataFolderUnknown = 6;
inline constexpr std::int32_t ProviderNotLoaded = 8;
inline constexpr std::int32_t ColumnOutOfRange = 9;
inline constexpr std::int32_t OutputNotAllowed = 10;
inline constexpr std::int32_t ScriptNotReadable = 11;
inline constexpr std::int32_t NullInNonNullField = 13;
inline constexpr std::int32_t UserNameDiffers = 14;
inline constexpr std::int32_t NotSupported = 15;
} // namespace LibError

// The message id that describes a library error code.
constexpr unsigned int LibraryErrorMessageId(std::int32_t code) noexcept
{
    return code >= 1 && code <= 15 ? 100u + static_cast<unsigned int>(code) : 116u;
}

// The message id that describes an error class.
constexpr unsigned int DbErrorMessageId(DbError error) noexcept
{
    switch (error) {
    case DbError::ServerNotReachable:
        return 127;
    case DbError::LoginFailed:
        return 126;
    case DbError::ConnectionBroken:
        return 129;
    case DbError::DeadlockVictim:
        return 128;
    case DbError::DuplicateKey:
        return 130;
    default:
        return 116;
    }
}

// Results of the administration tools' create and state operations.
enum EnumObjectState : std::int32_t {
    ObjectCreated = 1,
    ObjectExists = 2,
    ObjectDisabled = 3,
    ObjectNotFound = 4,
};

} // namespace dbc

// Progress of a script run: (percent done, total 100); false asks the runner to stop.
using DbProgressCallback = bool (*)(int percent, int total);
