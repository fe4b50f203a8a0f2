// Provider handles for the library: each one a new container in the machine key set.

#include <cwchar>

#include "platform/key_container.h"
#include "platform/last_error.h"
#include "platform/systime.h"
#include "vossik/vossik.h"

std::wstring vossik::ContainerName(SYSTEMTIME const& t)
{
    wchar_t name[128];
    std::swprintf(name, 128, L"VT5-IIS-ZEM-Key-%d_%d_%d-%d:%d:%d.%d", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute,
                  t.wSecond, t.wMilliseconds);
    return name;
}

DWORD vossik::AllocateCProvNew(HCRYPTPROV* prov, wchar_t** containerName)
{
    SYSTEMTIME now{};
    GetSystemTime(&now);
    std::wstring const name = ContainerName(now);
    auto* buffer = new wchar_t[128];
    std::wcsncpy(buffer, name.c_str(), 127);
    buffer[127] = L'\0';
    *containerName = buffer;
    if (!CryptAcquireContextW(prov, buffer, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET))
        return GetLastError();
    return 0;
}
