#include "ko/strings.h"
#include "ldaphelper/win32_error_text.h"
#include "platform/error_text.h"

namespace LdapHelper {

std::string win32_error_text(DWORD code, char const* prefix)
{
    std::string text = prefix ? prefix : "";
    text += ": ";
    try {
        std::optional<std::wstring> const message =
            platform::SystemMessageText(static_cast<DWORD>(HRESULT_FROM_WIN32(code)));
        if (!message)
            return text;
        std::string narrow = as_string(*message);
        while (!narrow.empty() && (narrow.back() == '\r' || narrow.back() == '\n'))
            narrow.pop_back();
        text += narrow;
    } catch (std::exception const&) {
        // The prefix alone says enough when the message cannot be had.
    }
    return text;
}

} // namespace LdapHelper
