/*
 * Finds a program's class id in the registry: the default value of the CLSID sub-key below its
 * name in HKEY_CLASSES_ROOT, parsed as a GUID string.
 */
#include "platform/prog_id.h"

#include <string>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/utf16.h"

HRESULT CLSIDFromProgID(wchar_t const* progId, CLSID* clsid)
{
    if (progId == nullptr || clsid == nullptr)
        return E_INVALIDARG;
    *clsid = GUID_NULL;
    if (*progId == L'\0')
        return CO_E_CLASSSTRING;
    std::wstring const path = std::wstring(progId) + L"\\CLSID";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return CO_E_CLASSSTRING;
    DWORD type = 0;
    // A braced GUID with its terminator takes 39 units, 78 bytes; a value too long for the buffer
    // ends as CO_E_CLASSSTRING.
    BYTE data[128];
    DWORD size = sizeof data;
    LSTATUS const status = RegQueryValueExW(key, nullptr, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return CO_E_CLASSSTRING;
    std::wstring text = platform::FromUtf16LeBytes(data, size);
    // Stored text may carry its terminator or lack it.
    if (std::size_t const end = text.find(L'\0'); end != std::wstring::npos)
        text.resize(end);
    return CLSIDFromString(text.c_str(), clsid);
}
