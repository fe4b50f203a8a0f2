/*
 * Copies a module's string into the caller's buffer, cut to fit and terminated, and returns its
 * length without the terminator. Both widths look it up through FindString; LoadStringA converts
 * the whole text to CP_ACP before cutting it.
 */
#include "platform/string_resource.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "module_texts_internal.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

// The text, or nothing (0) with the last error set for a missing one and left
// alone for an empty one.
bool FindString(HINSTANCE instance, UINT id, std::wstring_view& text)
{
    DWORD const error = platform::texts::Find(instance, platform::TextTable::Strings, id, 0, text);
    if (error != 0) {
        SetLastError(error);
        return false;
    }
    return !text.empty();
}

} // namespace

int LoadStringW(HINSTANCE instance, UINT id, wchar_t* buffer, int bufferMax)
{
    if (!buffer || bufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring_view text;
    if (!FindString(instance, id, text)) {
        if (bufferMax > 0)
            buffer[0] = L'\0';
        return 0;
    }
    // A size of 0 asks for no copy: buffer is taken as the address of a pointer, which receives
    // the stored text itself. The returned length marks its end.
    if (bufferMax == 0) {
        *reinterpret_cast<wchar_t const**>(buffer) = text.data();
        return static_cast<int>(text.size());
    }
    // Leaves room for the terminator: "Hello" with bufferMax 4 gives "Hel" and returns 3.
    std::size_t const n = std::min(text.size(), static_cast<std::size_t>(bufferMax - 1));
    std::copy_n(text.data(), n, buffer);
    buffer[n] = L'\0';
    return static_cast<int>(n);
}

int LoadStringA(HINSTANCE instance, UINT id, char* buffer, int bufferMax)
{
    // Unlike LoadStringW, refuses a size of 0.
    if (!buffer || bufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Cleared first, so each later early return leaves an empty string.
    buffer[0] = '\0';
    std::wstring_view text;
    if (!FindString(instance, id, text))
        return 0;
    int const length = static_cast<int>(text.size());
    int const bytes = WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return 0;
    std::string narrow(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), length, narrow.data(), bytes, nullptr, nullptr);
    std::size_t const n = std::min(narrow.size(), static_cast<std::size_t>(bufferMax - 1));
    std::copy_n(narrow.data(), n, buffer);
    buffer[n] = '\0';
    return static_cast<int>(n);
}
