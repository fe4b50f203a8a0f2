#include "vtbase/dll.h"

#include "ko/strings.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "vtbase/error_text.h"
#include "vtbase/vt_error.h"

namespace VtBase {

namespace {

constexpr DWORD kLoadFailed = 0xE6000002u;
constexpr DWORD kExportMissing = 0xE6000003u;

} // namespace

CDll::CDll(std::wstring const& name) { Load(name); }

CDll::~CDll() { Free(); }

void CDll::Load(std::wstring const& name)
{
    if (m_module)
        return;
    HMODULE const module = LoadLibraryW(name.c_str());
    if (!module) {
        DWORD const error = GetLastError();
        ThrowError(kLoadFailed, L"" __FILE__, __LINE__, L"VtBase::CDll::Load", name.c_str(),
                   FormatErrorCode(error).c_str(), CErrorText(error).Text().c_str());
    }
    m_module = module;
    m_name = name;
}

FARPROC CDll::GetFuncAddress(char const* name) const
{
    FARPROC const address = m_module ? GetProcAddress(m_module, name) : nullptr;
    if (!address) {
        DWORD const error = m_module ? GetLastError() : static_cast<DWORD>(ERROR_MOD_NOT_FOUND);
        std::wstring const exportName = as_wstring(name ? name : "");
        ThrowError(kExportMissing, L"" __FILE__, __LINE__, L"VtBase::CDll::GetFuncAddress", exportName.c_str(),
                   m_name.c_str(), FormatErrorCode(error).c_str(), CErrorText(error).Text().c_str());
    }
    return address;
}

void CDll::Free() noexcept
{
    if (m_module)
        FreeLibrary(m_module);
    m_module = nullptr;
    m_name.clear();
}

} // namespace VtBase
