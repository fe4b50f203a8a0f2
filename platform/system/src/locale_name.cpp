#include "platform/locale_name.h"

#include <vector>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

constexpr wchar_t kLocaleKey[] = L"SOFTWARE\\Velix\\Platform\\Locale";
constexpr wchar_t kValue[] = L"SystemDefaultLocaleName";
constexpr wchar_t kDefault[] = L"en-US";

std::wstring ConfiguredName()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLocaleKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return kDefault;
    }
    DWORD type = 0;
    BYTE data[2 * (LOCALE_NAME_MAX_LENGTH + 1)];
    DWORD size = sizeof data;
    LSTATUS const status = RegQueryValueExW(key, kValue, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        return kDefault;
    }
    // A REG_SZ may lack its terminator; the text ends at the first zero either way.
    std::wstring name = platform::FromUtf16LeBytes(data, size);
    if (std::size_t const end = name.find(L'\0'); end != std::wstring::npos) {
        name.resize(end);
    }
    if (name.empty() || name.size() >= static_cast<std::size_t>(LOCALE_NAME_MAX_LENGTH)) {
        return kDefault;
    }
    return name;
}

} // namespace

int GetSystemDefaultLocaleName(wchar_t* localeName, int size)
{
    if (size < 0 || (size > 0 && localeName == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring const name = ConfiguredName();
    int const needed = static_cast<int>(name.size()) + 1;
    if (size == 0) {
        return needed;
    }
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    name.copy(localeName, name.size());
    localeName[name.size()] = L'\0';
    return needed;
}

namespace platform {

LONG SetSystemDefaultLocaleName(std::wstring const& name)
{
    std::vector<std::uint8_t> text = ToUtf16LeBytes(name);
    text.push_back(0);
    text.push_back(0);
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kLocaleKey, kValue, REG_SZ, text.data(), static_cast<DWORD>(text.size()));
}

LONG ResetSystemDefaultLocaleName()
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLocaleKey, 0, KEY_ALL_ACCESS, &key);
    if (status == ERROR_SUCCESS) {
        status = RegDeleteValueW(key, kValue);
        RegCloseKey(key);
    }
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

} // namespace platform
