#pragma once
// The template library's exception, which its helpers compiled into this
// library raise: it carries one HRESULT.

#include "platform/types.h"

namespace ATL {

class CAtlException {
public:
    explicit CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }

    HRESULT m_hr;
};

[[noreturn]] void AtlThrow(HRESULT hr);

} // namespace ATL
