// The schema installer's string table, registered under its own module handle
// when the library is loaded.

#include "messages.h"
#include "platform/module_texts.h"
#include "qe/messages.h"

QE_DEFINE_SELF_INSTANCE();

namespace {

constexpr LANGID kEnglish = 0x0409;

constexpr platform::ModuleText kTexts[] = {
    {kEnglish, dbinstaller::msg::SchemaMissing, L"The database schema does not exist, so it cannot be updated."},
    {kEnglish, dbinstaller::msg::GraphPath, L"No update path leads to schema version %1!u! from version %2!u!."},
    {kEnglish, dbinstaller::msg::GraphInitSource, L"No update starts at or leads to schema version %1!u!."},
    {kEnglish, dbinstaller::msg::StepScriptMissing, L"No update script moves the schema from version %1!u! to %2!u!."},
    {kEnglish, dbinstaller::msg::UpdatePathTooShort,
     L"The update path from schema version %1!u! to %2!u! has no step."},
    {kEnglish, dbinstaller::msg::ServerVersionTooOld,
     L"The database server version %1 is not supported; version 10 or later is needed."},
    {kEnglish, dbinstaller::msg::UserIsAdministrator,
     L"The server's database user %1 must not be the administrator's login."},
    {kEnglish, dbinstaller::msg::UserIsWindowsAccount,
     L"The server's database user %1 must be a database login, not a Windows account."},
    {kEnglish, dbinstaller::msg::UserMappedElsewhere,
     L"The login %1 and the database user %2 share an identity under different names."},
    {kEnglish, dbinstaller::msg::UpdateFailed, L"The database schema could not be updated."},
    {kEnglish, dbinstaller::msg::AddressHasBackslash, L"The server address must not contain the character %1."},
    {kEnglish, dbinstaller::msg::InstallScriptMissing, L"No install script exists for schema version %1!u!."},
    {kEnglish, dbinstaller::msg::NoAdminRights, L"The login %1 has no administrator rights on the database server."},
    {kEnglish, dbinstaller::msg::OwnerPasswordMissing,
     L"No password is set for the schema owner %1; store one with tessick-tool set-owner-password."},
};

platform::ModuleTextRegistration const textRegistration(platform::TextTable::Strings, kTexts);

} // namespace
