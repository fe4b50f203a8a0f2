#include "vtinstalllib/inst_error.h"

CVtInstError::CVtInstError(wchar_t const* sourceFile, int line, wchar_t const* function, DWORD message,
                           std::vector<std::wstring> const& inserts)
    : VtBase::CVtError(message, sourceFile ? sourceFile : L"", line, function ? function : L""), m_inserts(inserts)
{
    std::wstring description;
    for (std::size_t i = 0; i < inserts.size(); ++i) {
        SetValue(L"Insert" + std::to_wstring(i + 1), inserts[i]);
        if (i)
            description += L"; ";
        description += inserts[i];
    }
    SetValue(L"Description", description);
}
