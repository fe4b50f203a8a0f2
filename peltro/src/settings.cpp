#include "settings.h"

#include "platform/errors.h"
#include "platform/registry.h"

namespace peltro {

namespace {

void ReadValue(HKEY key, wchar_t const* name, DWORD& value)
{
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS) {
        return;
    }
    if (type == REG_DWORD && size == sizeof data && data != 0) {
        value = data;
    }
}

} // namespace

Settings ReadSettings()
{
    Settings settings;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return settings;
    }
    ReadValue(key, L"ISAPIThreadsPool", settings.ISAPIThreadsPool);
    ReadValue(key, L"ISAPIQueueTimeout", settings.ISAPIQueueTimeout);
    ReadValue(key, L"ISAPIQueueSize", settings.ISAPIQueueSize);
    RegCloseKey(key);
    return settings;
}

} // namespace peltro
