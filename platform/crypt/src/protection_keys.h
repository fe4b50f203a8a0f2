#pragma once
// The master keys of data protection, kept below the machine root.

#include <cstdint>

#include "platform/types.h"

namespace platform::detail {

struct ScopeKey {
    std::uint8_t id[16];
    std::uint8_t secret[32];
    DWORD owner; // the user id that owns the key file
    ScopeKey() = default;
    ScopeKey(ScopeKey const&) = delete;
    ScopeKey& operator=(ScopeKey const&) = delete;
    ~ScopeKey();
};

// The key of the machine scope or of the calling user. With create, a
// missing key (and its folders) is made; without, a missing key gives
// NTE_BAD_KEY_STATE. Returns a Win32 code, ERROR_SUCCESS when the key is there.
DWORD LoadScopeKey(bool machine, bool create, ScopeKey& key);

} // namespace platform::detail
