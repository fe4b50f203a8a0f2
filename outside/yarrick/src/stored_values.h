#pragma once
// The store's own bookkeeping values as the directory gives them back: the
// gate entries of the federation database, the text of a database's update
// counter, of the write lease on its suffix entry and of its deletion
// records' lifetime. Anyone who can write to the slapd can leave anything
// there, so each reader takes any bytes.

#include <cstdint>
#include <string>

#include "ldap_client.h"
#include "yarrick/types.h"

namespace Yarrick2::detail {

// A whole-number attribute: 0 when absent or not a number (leading blanks and
// a trailing rest are taken as std::stoll takes them).
long long StoredNumber(Entry const& e, char const* attr);
// An unsigned 32-bit attribute: 0 when absent or not such a number.
std::uint32_t StoredUNumber(Entry const& e, char const* attr);

// One yrkGate entry. The password is handed on as stored (encrypted by its
// writer), never decoded. usn: the entry's last change, else its creation.
// syncState and delayedStart as yrkGateSyncUsn, yrkGateSyncTime and
// yrkGateDelayedStart (any number but 0) hold them; partnerDeletedUsn as
// yrkGatePartnerDeletedUsn.
struct StoredGate {
    std::int32_t mode = 0;
    long long usn = 0;
    CGateInfo info;
    CGateSyncState syncState;
    bool delayedStart = false;
    long long partnerDeletedUsn = 0;
};
StoredGate GateFromEntry(Entry const& e);

// The value of a database's yrkUsn counter. False unless the whole text is a
// number from 0 up to one below the largest, so that the next one exists.
bool ParseUsnCounter(std::string const& text, long long& value);

// The expiry (seconds since the epoch) of a yrkWriteLock value "<token>
// <expiry>"; 0, a lapsed lease, when the text after the last space is no
// number.
long long LeaseExpiry(std::string const& lease);

// The days a database keeps its deletion records (yrkTombstoneLifetime): the
// whole text as a number from 1 to 99999, else fallback.
long long TombstoneLifetimeDays(std::string const& text, long long fallback);

} // namespace Yarrick2::detail
