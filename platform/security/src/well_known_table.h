#pragma once
// The fixed accounts of every Windows machine: SIDs, SDDL names, account names
// and their domains, in one table that the SID kinds, the SDDL reader and the
// name lookups share.

#include <cstdint>
#include <span>

#include "platform/account_lookup.h"
#include "platform/well_known_sid.h"
#include "sid_value.h"

namespace platform::security {

inline constexpr int kNoKind = -1;

struct WellKnownAccount {
    int kind;                  // WELL_KNOWN_SID_TYPE or kNoKind
    std::uint64_t authority;
    BYTE count;
    DWORD subs[2];
    wchar_t const* sddl;       // null when SDDL has no name for it
    wchar_t const* name;
    wchar_t const* domain;
    SID_NAME_USE use;

    SidValue Sid() const;
};

// Accounts every account domain has, by relative id.
struct DomainAccount {
    int kind;
    DWORD rid;
    wchar_t const* name;
    SID_NAME_USE use;
};

std::span<WellKnownAccount const> WellKnownAccounts();
std::span<DomainAccount const> StandardDomainAccounts();

inline constexpr wchar_t kNtAuthority[] = L"NT AUTHORITY";
inline constexpr wchar_t kBuiltin[] = L"BUILTIN";

} // namespace platform::security
