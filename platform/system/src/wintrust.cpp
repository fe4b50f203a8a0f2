#include "platform/wintrust.h"

#include <cwctype>
#include <string_view>

#include "platform/builtin_module.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

// NTE_BAD_ALGID.
constexpr DWORD kBadAlgorithm = 0x80090008u;

// Each handle is a small object of its own.
struct CatalogAdmin {
    bool sha256;
};

BOOL Acquire(HCATADMIN* catAdmin, DWORD flags, bool sha256)
{
    if (!catAdmin || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *catAdmin = new CatalogAdmin{sha256};
    return TRUE;
}

bool SameText(wchar_t const* a, std::wstring_view b)
{
    std::wstring_view const text(a);
    if (text.size() != b.size())
        return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(text[i])) != std::towupper(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

} // namespace

BOOL CryptCATAdminAcquireContext(HCATADMIN* catAdmin, GUID const*, DWORD flags)
{
    return Acquire(catAdmin, flags, false);
}

BOOL CryptCATAdminAcquireContext2(HCATADMIN* catAdmin, GUID const*, wchar_t const* hashAlgorithm, void const*,
                                  DWORD flags)
{
    if (hashAlgorithm && !SameText(hashAlgorithm, L"SHA1") && !SameText(hashAlgorithm, L"SHA256")) {
        SetLastError(kBadAlgorithm);
        return FALSE;
    }
    return Acquire(catAdmin, flags, hashAlgorithm && SameText(hashAlgorithm, L"SHA256"));
}

BOOL CryptCATAdminReleaseContext(HCATADMIN catAdmin, DWORD)
{
    if (!catAdmin) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    delete static_cast<CatalogAdmin*>(catAdmin);
    return TRUE;
}

namespace platform {

void SetSha2CatalogsSupported(bool supported)
{
    SetBuiltinExportAbsent(L"wintrust.dll", "CryptCATAdminAcquireContext2", !supported);
}

} // namespace platform

namespace {

[[maybe_unused]] bool const g_wintrustRegistered = platform::RegisterBuiltinModule(
    L"wintrust.dll", {{"CryptCATAdminAcquireContext", platform::ExportAddress(&CryptCATAdminAcquireContext)},
                      {"CryptCATAdminAcquireContext2", platform::ExportAddress(&CryptCATAdminAcquireContext2)},
                      {"CryptCATAdminReleaseContext", platform::ExportAddress(&CryptCATAdminReleaseContext)}});

} // namespace
