#pragma once
// A SID held by value, as the installer's utilities take one: built from a
// SID's bytes, asked whether it holds a valid SID and for its "S-1-5-..." text.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/local_memory.h"
#include "platform/sid.h"
#include "platform/sid_string.h"

namespace ATL {

class CSid {
public:
    // Empty: no SID, not valid.
    CSid() = default;
    // A copy of the SID's bytes; a malformed or null SID leaves this empty.
    explicit CSid(SID const& sid) { Assign(&sid); }
    explicit CSid(void const* sid) { Assign(sid); }

    bool IsValid() const { return !m_bytes.empty(); }
    // "S-1-5-..."; empty for an empty CSid.
    std::wstring Sid() const
    {
        std::wstring text;
        wchar_t* converted = nullptr;
        if (IsValid() && ConvertSidToStringSidW(const_cast<std::uint8_t*>(m_bytes.data()), &converted)) {
            text = converted;
            LocalFree(converted);
        }
        return text;
    }
    void const* GetPSID() const { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    std::size_t GetLength() const { return m_bytes.size(); }

private:
    void Assign(void const* sid)
    {
        m_bytes.clear();
        PSID const p = const_cast<void*>(sid);
        if (!p || !IsValidSid(p))
            return;
        auto const* bytes = static_cast<std::uint8_t const*>(sid);
        m_bytes.assign(bytes, bytes + GetLengthSid(p));
    }

    std::vector<std::uint8_t> m_bytes;
};

} // namespace ATL
