#pragma once
// The token of the user logged on in a session of the session table
// (wts_session.h), as services ask for it to start programs in a user's
// session. Also an export of the built-in "Wtsapi32.dll".

#include "platform/types.h"

// A primary token (TOKEN_ALL_ACCESS) of the session's user, with the session
// as its TokenSessionId, for an active or disconnected session with a user.
// ERROR_NO_TOKEN for session 0, a session that is not there, or a user the
// machine's accounts no longer know; ERROR_INVALID_PARAMETER for a null output.
BOOL WTSQueryUserToken(ULONG sessionId, HANDLE* token);
