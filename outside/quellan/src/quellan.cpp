#include "quellan/te_mode.h"

#include "platform/errors.h"
#include "platform/registry.h"

extern "C" long TEGetMode(_TE_MODE& mode)
{
    mode = TE_MODE_OFF;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kQuellanModeKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    LSTATUS const status =
        RegQueryValueExW(key, kQuellanModeValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND)
        return 0;
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value)
        return ERROR_INVALID_DATA;
    mode = static_cast<_TE_MODE>(value);
    return 0;
}
