/*
 * Joins locale names into one list: the user's registry setting, the machine's, en-US and the
 * system default, closed by an extra null.
 */
#include <string>

#include "ko/product_locale.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/locale_name.h"
#include "platform/registry.h"

namespace VtBase {

namespace {

constexpr DWORD kNameBuffer = 16;

} // namespace

// Sizes count wchar_t units. A null or short buffer yields the needed count through size, so a
// caller can ask once, allocate and call again.
DWORD GetProductUILanguages(wchar_t* buffer, DWORD* size)
{
    if (size == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::wstring list;
    wchar_t name[kNameBuffer] = {};
    DWORD length = kNameBuffer;
    DWORD status = ReadProductLocale(HKEY_CURRENT_USER, name, &length);
    // A missing user setting is skipped, whereas a missing machine setting ends the call below.
    if (status == ERROR_SUCCESS)
        list.append(name, length);
    else if (status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND)
        return status;
    length = kNameBuffer;
    status = ReadProductLocale(HKEY_LOCAL_MACHINE, name, &length);
    if (status != ERROR_SUCCESS)
        return status;
    list.append(name, length);
    // The 6 takes in the terminator, which parts this name from the next.
    list.append(L"en-US", 6);
    wchar_t system[LOCALE_NAME_MAX_LENGTH] = {};
    int const systemLength = GetSystemDefaultLocaleName(system, LOCALE_NAME_MAX_LENGTH);
    if (systemLength == 0)
        return GetLastError();
    list.append(system, static_cast<std::size_t>(systemLength));
    list.push_back(L'\0');
    DWORD const needed = static_cast<DWORD>(list.size());
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    list.copy(buffer, list.size());
    *size = needed;
    return ERROR_SUCCESS;
}

} // namespace VtBase
