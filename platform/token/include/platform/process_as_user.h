#pragma once
// Starting a program as another user, in that user's session. The process is
// a real one started as CreateProcessW starts it, under this machine's own
// Unix account (no switch of account is made): what makes it the token's is
// what it is told. Its environment holds VELIX_SESSION_ID with the token's
// session (so its ProcessIdToSessionId names that session) and VELIX_USER
// with the token's user as "DOMAIN\name" (the SID's text when the name
// cannot be found), both replacing what the block given, or our own
// environment, says of them.
//
// The token must be a primary one (an impersonation token gives
// ERROR_BAD_TOKEN_TYPE) opened with TOKEN_QUERY; a handle that names no token
// fails as the handle check does. Everything else is as CreateProcessW has it.

#include "platform/process.h"
#include "platform/types.h"

BOOL CreateProcessAsUserW(HANDLE token, wchar_t const* applicationName, wchar_t* commandLine,
                          SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, void* environment,
                          wchar_t const* currentDirectory, STARTUPINFOW* startupInfo,
                          PROCESS_INFORMATION* processInformation);
