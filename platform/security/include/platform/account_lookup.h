#pragma once
// Names of accounts and the SIDs behind them, on this machine (a system name
// must be null, empty or this computer's name; another fails with
// RPC_S_SERVER_UNAVAILABLE, 1722). Names compare without regard to case and
// come back spelled as the account store keeps them. The accounts are those of
// platform/account_store.h.
//
// Buffer sizes are counted in characters with the terminator (bytes for the
// SID). When a buffer is too small (or missing) the call fails with
// ERROR_INSUFFICIENT_BUFFER and writes the needed sizes into every size
// argument; the buffers are not touched. On success the name sizes become the
// lengths without terminator (the SID size is left as it was). A SID or name that maps to nothing fails with
// ERROR_NONE_MAPPED (1332), a malformed SID with ERROR_INVALID_SID, null
// arguments with ERROR_INVALID_PARAMETER; the buffers are left alone then too.

#include "platform/sid.h"

enum SID_NAME_USE : int {
    SidTypeUser = 1,
    SidTypeGroup = 2,
    SidTypeDomain = 3,
    SidTypeAlias = 4,
    SidTypeWellKnownGroup = 5,
    SidTypeDeletedAccount = 6,
    SidTypeInvalid = 7,
    SidTypeUnknown = 8,
    SidTypeComputer = 9,
    SidTypeLabel = 10,
    SidTypeLogonSession = 11,
};
using PSID_NAME_USE = SID_NAME_USE*;

inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

BOOL LookupAccountSidW(wchar_t const* systemName, PSID sid, wchar_t* name, DWORD* nameSize, wchar_t* domain,
                       DWORD* domainSize, SID_NAME_USE* use);
// The name may be "account", "DOMAIN\account" or a domain's name alone (which
// gives the domain's SID).
BOOL LookupAccountNameW(wchar_t const* systemName, wchar_t const* accountName, PSID sid, DWORD* sidSize,
                        wchar_t* domain, DWORD* domainSize, SID_NAME_USE* use);

// The same in the ANSI code page; sizes count its bytes.
BOOL LookupAccountSidA(char const* systemName, PSID sid, char* name, DWORD* nameSize, char* domain,
                       DWORD* domainSize, SID_NAME_USE* use);
BOOL LookupAccountNameA(char const* systemName, char const* accountName, PSID sid, DWORD* sidSize, char* domain,
                        DWORD* domainSize, SID_NAME_USE* use);
