#pragma once
// The contract's numbered texts: the descriptions of the library error codes
// and of the error classes. A module that compiles the contract in registers
// them in its own string table, from one of its sources:
//
//   DBC_REGISTER_LIBRARY_TEXTS();
//
// The table has internal linkage on purpose: it must lie in the image of the
// module that registers it.

#include "platform/module_texts.h"

namespace dbc::detail {
namespace {

constexpr platform::ModuleText kLibraryTexts[] = {
    {0x0409, 101, L"The table has a column whose type is not supported by backup and restore."},
    {0x0409, 102, L"The database provider reported an unknown error."},
    {0x0409, 103, L"No transaction is open."},
    {0x0409, 104, L"The database provider reported an unknown error."},
    {0x0409, 105, L"The value type is not supported."},
    {0x0409, 106, L"The folder of the database's data file cannot be determined."},
    {0x0409, 107, L"The database provider reported an unknown error."},
    {0x0409, 108, L"The database provider library or its entry point cannot be loaded."},
    {0x0409, 109, L"The column position is outside the bound columns."},
    {0x0409, 110, L"A blob or stream parameter cannot be an output parameter."},
    {0x0409, 111, L"The script file cannot be opened or read."},
    {0x0409, 112, L"The database provider reported an unknown error."},
    {0x0409, 113, L"The database returned no value for a field that cannot be null."},
    {0x0409, 114, L"A database user for the login exists under another name."},
    {0x0409, 115, L"The operation is not supported by this database provider."},
    {0x0409, 116, L"The database reported an error."},
    {0x0409, 126, L"The login to the database server failed."},
    {0x0409, 127, L"The database server cannot be reached, or access to it is denied."},
    {0x0409, 128, L"The transaction was chosen as the victim of a deadlock."},
    {0x0409, 129, L"The connection to the database server is broken."},
    {0x0409, 130, L"A row with the same key already exists."},
};

} // namespace
} // namespace dbc::detail

#define DBC_REGISTER_LIBRARY_TEXTS()                                                                        \
    namespace {                                                                                             \
    ::platform::ModuleTextRegistration const dbcLibraryTexts(::platform::TextTable::Strings,              \
                                                             ::dbc::detail::kLibraryTexts);               \
    }                                                                                                       \
    static_assert(true)
