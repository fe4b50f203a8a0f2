#pragma once
// A new GUID with the registry's text form.

#include <string>

#include "platform/com.h"
#include "platform/types.h"

namespace VtBase {

class CGuid {
public:
    // Creates a GUID; when that fails the GUID stays all zero and invalid.
    CGuid();
    virtual ~CGuid() = default;

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal (the
    // all-zero text for a GUID that could not be created); empty when the
    // conversion fails.
    std::wstring ToString() const;

    GUID const& Guid() const { return m_guid; }
    bool IsValid() const { return m_valid != 0; }

private:
    GUID m_guid{};
    DWORD m_valid = 0;
};

} // namespace VtBase
