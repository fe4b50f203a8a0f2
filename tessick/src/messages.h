#pragma once
// The ids of the schema installer's own texts (string_table.cpp).

namespace dbinstaller::msg {

enum : unsigned int {
    SchemaMissing = 101,        // no inserts
    GraphPath = 102,            // target, source
    GraphInitSource = 103,      // source
    StepScriptMissing = 104,    // step from, step to
    UpdatePathTooShort = 105,   // from, to
    ServerVersionTooOld = 106,  // version text
    UserIsAdministrator = 107,  // user name
    UserIsWindowsAccount = 108, // user name
    UserMappedElsewhere = 109,  // login, user
    UpdateFailed = 110,         // no inserts
    AddressHasBackslash = 111,  // the backslash
    InstallScriptMissing = 112, // version
    NoAdminRights = 113,        // administrator login
    OwnerPasswordMissing = 114, // schema owner
};

} // namespace dbinstaller::msg
