// The server module's string table, registered under its own module handle
// when the module is loaded. The ids are those of message_ids.h.

#include "message_ids.h"
#include "platform/module_texts.h"
#include "qe/messages.h"

QE_DEFINE_SELF_INSTANCE();

namespace {

using namespace Halcyra::msg;

constexpr LANGID kStringTableEnglish = 0x0409;

constexpr platform::ModuleText kTexts[] = {
    {kStringTableEnglish, UnknownProcessingError, L"The server could not process the request."},
    {kStringTableEnglish, NoSession, L"The session %1 does not exist or has ended."},
    {kStringTableEnglish, DatabaseAlreadySetUp, L"The database connection has already been set up."},
    {kStringTableEnglish, DatabaseNotSetUp, L"The database connection cannot be renewed before it has been set up."},
    {kStringTableEnglish, TempDirectoryEmpty, L"The directory for temporary files must not be empty."},
    {kStringTableEnglish, ArchiveDirectoryEmpty, L"The directory for archives must not be empty."},
    {kStringTableEnglish, RepositoryDirectoryEmpty, L"The directory for the repository must not be empty."},
    {kStringTableEnglish, ConfigurationNotLoaded, L"The server configuration file could not be loaded."},
    {kStringTableEnglish, ConfigurationNodeMissing, L"The server configuration file lacks the element to be changed."},
    {kStringTableEnglish, ConfigurationNotSaved, L"The server configuration file could not be saved."},
    {kStringTableEnglish, DatabaseNearlyFull, L"The database is %1!d!%% full."},
    {kStringTableEnglish, DatabaseError, L"The database is not available (error %1!d!: %2)."},
    {kStringTableEnglish, DatabaseNotConnected, L"The server is not connected to the database."},
    {kStringTableEnglish, ServerStarting, L"The server is starting and does not take requests yet."},
    {kStringTableEnglish, ServerStopping, L"The server is stopping."},
    {kStringTableEnglish, DirectoryServicesNotRunning, L"The directory services of the server are not running."},
    {kStringTableEnglish, ServerNotAvailable, L"The server is not available."},
    {kStringTableEnglish, ServerUnhealthy, L"The server cannot take requests at the moment."},
    {kStringTableEnglish, ServerBusy, L"The server is busy."},
    {kStringTableEnglish, TaskNotStarted, L"The task could not be started."},
    {kStringTableEnglish, OperationNotAvailable, L"The operation is not available on this server."},
    {kStringTableEnglish, DisplayName, L"%1 Management Server"},
    {kStringTableEnglish, ServerInitializing, L"The server is initializing."},
    {kStringTableEnglish, SelfServerObjectMissing, L"The server's own object is missing from the directory."},
    {kStringTableEnglish, SelfServerObjectCorrupted, L"The server's own object in the directory is damaged."},
    {kStringTableEnglish, DirectoryConnectionLost, L"The connection to the directory was lost."},
    {kStringTableEnglish, DatabaseLoginRefused, L"the database refused the login of the user %1: %2"},
    {kStringTableEnglish, NoSchemaForAction,
     L"The server knows no request \"%1\": no schema serves that action (names are matched case-sensitively)."},
    {kStringTableEnglish, ArchiveRunning, L"An archive operation is already running."},
    {kStringTableEnglish, ReportRunning, L"A report is already being built."},
};

platform::ModuleTextRegistration const g_texts(platform::TextTable::Strings, kTexts);

} // namespace
