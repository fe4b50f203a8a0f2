/*
 * Builds and recognises SIDs by WELL_KNOWN_SID_TYPE. A kind is looked up first among the fixed
 * accounts, whose rows hold a complete SID, then among the domain accounts, whose rows hold just
 * the last value, the caller's SID supplying the domain. The work is done on SidValue, with
 * ReadSid and WriteSid as the steps from and to binary.
 */
#include "platform/well_known_sid.h"

#include <optional>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "sid_value.h"
#include "well_known_table.h"

using namespace platform::security;

namespace {

// The account domain part of a SID of that domain: S-1-5-21 and three values.
std::optional<SidValue> AccountDomainOf(PSID sid)
{
    std::optional<SidValue> value = ReadSid(sid);
    if (!value || value->authority != 5 || value->subs.size() < 4 || value->subs[0] != SECURITY_NT_NON_UNIQUE)
        return std::nullopt;
    // Cutting to four values lets an account SID serve as the domain too: S-1-5-21-1-2-3-500 gives
    // S-1-5-21-1-2-3.
    value->subs.resize(4);
    return value;
}

DomainAccount const* DomainKind(int kind)
{
    for (DomainAccount const& account : StandardDomainAccounts())
        if (account.kind == kind)
            return &account;
    return nullptr;
}

WellKnownAccount const* FixedKind(int kind)
{
    for (WellKnownAccount const& account : WellKnownAccounts())
        if (account.kind == kind)
            return &account;
    return nullptr;
}

} // namespace

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE kind, PSID domainSid, PSID sid, DWORD* sidSize)
{
    if (!sidSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SidValue value;
    if (WellKnownAccount const* fixed = FixedKind(kind)) {
        value = fixed->Sid();
    } else if (DomainAccount const* inDomain = DomainKind(kind)) {
        std::optional<SidValue> domain = AccountDomainOf(domainSid);
        if (!domain) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        value = *domain;
        value.subs.push_back(inDomain->rid);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD const needed = GetSidLengthRequired(static_cast<BYTE>(value.subs.size()));
    // A null buffer counts as too small whatever size was passed, so a first call can ask for the
    // size.
    if (!sid || *sidSize < needed) {
        *sidSize = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    WriteSid(value, sid);
    *sidSize = needed;
    return TRUE;
}

BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE kind)
{
    std::optional<SidValue> const value = ReadSid(sid);
    if (!value)
        return FALSE;
    if (WellKnownAccount const* fixed = FixedKind(kind))
        return *value == fixed->Sid();
    // AccountDomainOf accepts longer SIDs, hence the exact count: domain, three values and one
    // relative id.
    if (DomainAccount const* inDomain = DomainKind(kind))
        return value->subs.size() == 5 && AccountDomainOf(sid) && value->subs[4] == inDomain->rid;
    return FALSE;
}
