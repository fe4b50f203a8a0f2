#include "vtbase/dll_call.h"

#include "platform/last_error.h"
#include "vtbase/error_text.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"

namespace VtBase::detail {

namespace {
constexpr DWORD kExportMissing = 0xE6000003u;
// CP_ACP: export names are narrow text of the system's code page.
constexpr int kAnsiCodePage = 0;
} // namespace

FARPROC FindExport(CDll const& library, char const* exportName, DWORD& error)
{
    FARPROC const address = GetProcAddress(library.Handle(), exportName);
    if (!address)
        error = GetLastError();
    return address;
}

std::wstring BindingLoadName(wchar_t const* binding, wchar_t const* first, wchar_t const* second)
{
    std::wstring name = L"VtBase::";
    name += binding;
    if (first) {
        name += L'<';
        name += first;
        if (second) {
            name += L',';
            name += second;
        }
        name += L'>';
    }
    return name + L"::Load";
}

void ThrowExportMissing(std::wstring const& function, char const* exportName, std::wstring const& path, DWORD error)
{
    std::wstring const name = A2W(exportName ? exportName : "", kAnsiCodePage);
    ThrowError(kExportMissing, L"" __FILE__, __LINE__, function.c_str(), name.c_str(), path.c_str(),
               FormatErrorCode(error).c_str(), CErrorText(error).Text().c_str());
}

} // namespace VtBase::detail
