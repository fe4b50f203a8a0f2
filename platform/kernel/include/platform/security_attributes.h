#pragma once
// The attributes record that object-creating calls take. Named objects keep
// the descriptor and check later opens against it (platform/object_security.h);
// bInheritHandle is recorded on the new handle.

#include "platform/types.h"

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
