#pragma once
// The ids of the credentials dialog's texts (string_table.cpp), with their
// inserts.

namespace wrenfold::msg {

enum : unsigned int {
    RegistryKeyName = 1,     // the application's settings key; no inserts
    SaveDone = 2,            // no inserts
    XmlOpenFailed = 3,       // %1 path
    XmlNotValid = 4,         // no inserts
    Heading = 5,             // %1 product name
    CreateUpdated = 1013,    // the target version's digits follow the text
    CreateInstalled = 1014,  // no inserts
    AskUpdate = 1015,        // no inserts
    CreateUserOnly = 1016,   // no inserts
    CreateUserFailed = 1017, // no inserts
    CreateFailed = 1018,     // no inserts
    AskSaveAnyway = 1019,    // %1 data source, %2 user name
    XmlSaveFailed = 1020,    // %1 path
    RegistryKeyFailed = 1021,   // %1 error code, %2 key path
    RegistryValueFailed = 1022, // %1 error code, %2 value name, %3 key path
    UpdateRefused = 1024,    // %1 current version, %2 target version
};

} // namespace wrenfold::msg
