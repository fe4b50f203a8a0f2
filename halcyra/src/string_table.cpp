// The server module's string table, registered under its own module handle
// when the module is loaded. The ids are those of message_ids.h.

#include "message_ids.h"
#include "platform/module_texts.h"
#include "qe/messages.h"

QE_DEFINE_SELF_INSTANCE();

namespace {

using namespace Halcyra::msg;

constexpr LANGID kEnglish = 0x0409;

constexpr platform::ModuleText kTexts[] = {
    {kEnglish, UnknownProcessingError, L"The server could not process the request."},
    {kEnglish, NoSession, L"The session %1 does not exist or has ended."},
    {kEnglish, DatabaseAlreadySetUp, L"The database connection has already been set up."},
    {kEnglish, DatabaseNotSetUp, L"The database connection cannot be renewed before it has been set up."},
    {kEnglish, TempDirectoryEmpty, L"The directory for temporary files must not be empty."},
    {kEnglish, ArchiveDirectoryEmpty, L"The directory for archives must not be empty."},
    {kEnglish, RepositoryDirectoryEmpty, L"The directory for the repository must not be empty."},
    {kEnglish, ConfigurationNotLoaded, L"The server configuration file could not be loaded."},
    {kEnglish, ConfigurationNodeMissing, L"The server configuration file lacks the element to be changed."},
    {kEnglish, ConfigurationNotSaved, L"The server configuration file could not be saved."},
    {kEnglish, DatabaseNearlyFull, L"The database is %1!d!%% full."},
    {kEnglish, DatabaseError, L"The database is not available (error %1!d!: %2)."},
    {kEnglish, DatabaseNotConnected, L"The server is not connected to the database."},
    {kEnglish, ServerStarting, L"The server is starting and does not take requests yet."},
    {kEnglish, ServerStopping, L"The server is stopping."},
    {kEnglish, DirectoryServicesNotRunning, L"The directory services of the server are not running."},
    {kEnglish, ServerNotAvailable, L"The server is not available."},
    {kEnglish, ServerUnhealthy, L"The server cannot take requests at the moment."},
    {kEnglish, ServerBusy, L"The server is busy."},
    {kEnglish, TaskNotStarted, L"The task could not be started."},
    {kEnglish, OperationNotAvailable, L"The operation is not available on this server."},
    {kEnglish, DisplayName, L"%1 Management Server"},
    {kEnglish, ServerInitializing, L"The server is initializing."},
    {kEnglish, SelfServerObjectMissing, L"The server's own object is missing from the directory."},
    {kEnglish, SelfServerObjectCorrupted, L"The server's own object in the directory is damaged."},
    {kEnglish, DirectoryConnectionLost, L"The connection to the directory was lost."},
    {kEnglish, ArchiveRunning, L"An archive operation is already running."},
    {kEnglish, ReportRunning, L"A report is already being built."},
};

platform::ModuleTextRegistration const g_texts(platform::TextTable::Strings, kTexts);

} // namespace
