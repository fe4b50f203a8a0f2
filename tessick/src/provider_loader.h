#pragma once
// The database access library's loaders of the provider libraries (bound by
// file name from the program's library folder, never freed).

#include "dbc/dbc.h"

namespace Dorvel {

dbc::CDbConnectionCreator* LoadMSSQLConnectionCreator();
dbc::CDbConnectionCreator* LoadOracleConnectionCreator();

} // namespace Dorvel
