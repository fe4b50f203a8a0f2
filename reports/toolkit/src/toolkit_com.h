#pragma once
// Small helpers of the toolkit's COM calls.

#include <string>

#include "platform/bstr.h"
#include "platform/utf16.h"
#include "platform/variant.h"

namespace reports_detail {

// A BSTR made from wide text, freed at the end of scope.
class ToolkitBstr {
public:
    explicit ToolkitBstr(std::wstring const& text)
    {
        std::u16string const units = platform::ToUtf16(text);
        m_text = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    }
    ~ToolkitBstr() { SysFreeString(m_text); }
    ToolkitBstr(ToolkitBstr const&) = delete;
    ToolkitBstr& operator=(ToolkitBstr const&) = delete;
    BSTR get() const noexcept { return m_text; }

private:
    BSTR m_text = nullptr;
};

// Releases an interface pointer and clears it.
template <class I>
void ReleaseInterface(I*& p) noexcept
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// The text of a VT_BSTR variant, empty for any other.
inline std::wstring TextOfVariant(VARIANT const& value)
{
    if (value.vt != VT_BSTR || !value.bstrVal)
        return {};
    return platform::FromUtf16(value.bstrVal, SysStringLen(value.bstrVal));
}

} // namespace reports_detail
