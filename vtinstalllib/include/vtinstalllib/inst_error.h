#pragma once
// The installer's own numbered error: the code is the message number and the
// insertion texts are kept as the values "Insert1", "Insert2" ... The numbers
// the library raises have no text of their own, so the description holds the
// insertions joined by "; ".

#include <string>
#include <vector>

#include "vtbase/vt_error.h"

class CVtInstError : public VtBase::CVtError {
public:
    CVtInstError(wchar_t const* sourceFile, int line, wchar_t const* function, DWORD message,
                 std::vector<std::wstring> const& inserts = {});

    std::vector<std::wstring> const& Inserts() const noexcept { return m_inserts; }

private:
    std::vector<std::wstring> m_inserts;
};
