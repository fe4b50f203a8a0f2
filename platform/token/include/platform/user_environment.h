#pragma once
// The environment of a user's programs, for CreateProcessAsUserW. This
// machine has no separate system and user variables: the block is this
// process's environment (platform/environment.h, which also carries what the
// machine needs, such as VELIX_ROOT), whether inherit is set or not, with the
// user's own variables of the token in place of ours: USERNAME, USERDOMAIN,
// USERPROFILE (C:\Users\<name>), HOMEDRIVE, HOMEPATH, APPDATA, LOCALAPPDATA,
// TEMP and TMP (the profile's AppData\Local\Temp). A null token gives the
// environment alone. The block is wide ("name=value" texts, each ended by a
// null, one more null at the end), for CREATE_UNICODE_ENVIRONMENT, and is
// freed with DestroyEnvironmentBlock.
//
// A handle that names no token fails as the handle check does; a token whose
// user has no name fails with ERROR_NONE_MAPPED; a null output with
// ERROR_INVALID_PARAMETER.

#include "platform/types.h"

BOOL CreateEnvironmentBlock(void** environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(void* environment);
