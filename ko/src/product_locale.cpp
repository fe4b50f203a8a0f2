#include "ko/product_locale.h"

#include <string>

#include "platform/errors.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace VtBase {

namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Brelmont\\Vantorel";
constexpr wchar_t kValue[] = L"ProductLocale";
// Five characters and the terminator.
constexpr DWORD kLocaleLength = 6;

DWORD FromProgram(wchar_t* buffer, DWORD* length, DWORD registryError)
{
    auto const function = reinterpret_cast<StandaloneProductLocaleFunction>(
        GetProcAddress(GetModuleHandleW(nullptr), "StandaloneProductLocale"));
    return function != nullptr ? function(buffer, length) : registryError;
}

} // namespace

DWORD ReadProductLocale(HKEY root, wchar_t* buffer, DWORD* length)
{
    if (buffer == nullptr || length == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(root, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    DWORD type = 0;
    // Room for one character more than a valid value, so a longer one shows.
    BYTE data[2 * (kLocaleLength + 1)];
    DWORD size = sizeof data;
    if (status == ERROR_SUCCESS) {
        status = RegQueryValueExW(key, kValue, nullptr, &type, data, &size);
        RegCloseKey(key);
    }
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
        return root == HKEY_CURRENT_USER ? static_cast<DWORD>(status) : FromProgram(buffer, length, status);
    }
    if (status == ERROR_MORE_DATA) {
        return ERROR_INVALID_DATA;
    }
    if (status != ERROR_SUCCESS) {
        return static_cast<DWORD>(status);
    }
    // An expandable string is taken as it is stored: a locale name has
    // nothing to expand, and the length rule below holds for both.
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size % 2 != 0) {
        return ERROR_INVALID_DATA;
    }
    // A REG_SZ may lack its terminator; the reader adds one.
    std::wstring text = platform::FromUtf16LeBytes(data, size);
    if (text.empty() || text.back() != L'\0') {
        text.push_back(L'\0');
    }
    if (text.size() != kLocaleLength || text.find(L'\0') != kLocaleLength - 1) {
        return ERROR_INVALID_DATA;
    }
    if (*length < kLocaleLength) {
        *length = kLocaleLength;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    text.copy(buffer, kLocaleLength);
    *length = kLocaleLength;
    return ERROR_SUCCESS;
}

} // namespace VtBase
