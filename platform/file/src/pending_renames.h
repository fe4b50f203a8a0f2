#pragma once
// The machine root's list of renames and deletions to do at its next restart.

#include "platform/types.h"

namespace platform::file {

// Appends one entry; FALSE with the last error set when it cannot be kept.
BOOL AddPendingRename(wchar_t const* existingName, wchar_t const* newName, bool replace);

} // namespace platform::file
