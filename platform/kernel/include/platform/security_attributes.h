#pragma once
// The attributes record that object-creating calls take. The kernel stand-in
// ignores the descriptor and records bInheritHandle on the new handle.

#include "platform/types.h"

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
