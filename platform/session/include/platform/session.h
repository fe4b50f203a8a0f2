#pragma once
// Windows sessions. Services run in session 0, and so does every process of
// this machine unless told otherwise: the variable VELIX_SESSION_ID (a decimal
// number) names the session of a process and is inherited by its children, as
// a Windows session is. The console session is 1, as with a user logged on at
// the machine. Both are settings that tests change in-process.

#include "platform/types.h"

// The session of a process of this machine: the calling process's own, or for
// another process the VELIX_SESSION_ID it was started with (0 without one, or
// when its environment cannot be read). A process that does not exist fails
// with ERROR_INVALID_PARAMETER; a null output with ERROR_INVALID_PARAMETER too.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

// The session attached to the console; 0xFFFFFFFF while none is.
DWORD WTSGetActiveConsoleSessionId();

namespace platform {

// Overrides the calling process's session for this process only (children do
// not inherit it); ResetProcessSessionId goes back to VELIX_SESSION_ID.
void SetProcessSessionId(DWORD sessionId);
void ResetProcessSessionId();

// Changes the console session of this machine as this process sees it.
void SetActiveConsoleSessionId(DWORD sessionId);

} // namespace platform
