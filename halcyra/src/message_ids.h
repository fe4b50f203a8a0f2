#pragma once
// The numbers of the server module's own messages (its string table).

namespace Halcyra::msg {

enum : unsigned int {
    UnknownProcessingError = 6,
    NoSession = 7,                 // %1 the session id
    DatabaseAlreadySetUp = 8,
    DatabaseNotSetUp = 9,
    TempDirectoryEmpty = 10,
    ArchiveDirectoryEmpty = 11,
    RepositoryDirectoryEmpty = 12,
    ConfigurationNotLoaded = 13,
    ConfigurationNodeMissing = 14,
    ConfigurationNotSaved = 15,
    DatabaseNearlyFull = 16,       // %1 the filling in percent
    DatabaseError = 18,            // %1 the database's code, %2 its text
    DatabaseNotConnected = 19,
    ServerStarting = 20,
    ServerStopping = 21,
    DirectoryServicesNotRunning = 22,
    ServerNotAvailable = 23,
    ServerUnhealthy = 24,
    ServerBusy = 25,
    TaskNotStarted = 26,
    OperationNotAvailable = 27,
    DisplayName = 28,              // %1 the product name
    ServerInitializing = 29,
    SelfServerObjectMissing = 30,
    SelfServerObjectCorrupted = 31,
    DirectoryConnectionLost = 32,
    DatabaseLoginRefused = 33,     // %1 the login, %2 the database's text
    NoSchemaForAction = 34,        // %1 the action
    ArchiveRunning = 3403,
    ReportRunning = 3404,
};

} // namespace Halcyra::msg
