#pragma once
// A SID as plain values, and the step between it and the binary layout. The
// binary layout is reached through memcpy only: SIDs inside other structures
// need not be aligned.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/sid.h"

namespace platform::security {

struct SidValue {
    std::uint64_t authority = 0; // 48 bits
    std::vector<DWORD> subs;

    bool operator==(SidValue const& other) const = default;
};

SidValue MakeSidValue(std::uint64_t authority, std::initializer_list<DWORD> subs);

// Null when the pointer is no valid SID.
std::optional<SidValue> ReadSid(void const* sid);
std::vector<BYTE> SidBytes(SidValue const& value);
// Writes the binary form; the buffer must hold 8 + 4 * count bytes.
void WriteSid(SidValue const& value, void* buffer);

std::wstring SidText(SidValue const& value);
// The "S-1-..." form only (no SDDL names).
std::optional<SidValue> ParseSidText(std::wstring const& text);

// Whether the SID lies in the account domain (S-1-5-21-x-y-z with a relative id after it).
bool InDomain(SidValue const& sid, SidValue const& domain);

} // namespace platform::security
