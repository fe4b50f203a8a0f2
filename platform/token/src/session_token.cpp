#include "platform/session_token.h"

#include <memory>
#include <optional>
#include <string>

#include "platform/account_lookup.h"
#include "platform/builtin_module.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/sid.h"
#include "platform/wts_session.h"
#include "token_object.h"

namespace {

[[maybe_unused]] bool const g_exportRegistered = platform::RegisterBuiltinModule(
    L"Wtsapi32.dll", {{"WTSQueryUserToken", platform::ExportAddress(&WTSQueryUserToken)}});

} // namespace

BOOL WTSQueryUserToken(ULONG sessionId, HANDLE* token)
{
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    std::optional<std::wstring> const user = sessionId == 0 ? std::nullopt : platform::SessionUser(sessionId);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!user || !LookupAccountNameW(nullptr, user->c_str(), sid, &sidSize, domain, &domainSize, &use) ||
        use != SidTypeUser) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    HANDLE const made = platform::CreateAccountToken(sid);
    if (!made)
        return FALSE;
    // Nobody else holds the handle yet, so the token is still being made.
    std::shared_ptr<platform::token::Token> const object = platform::token::FromHandle(made, 0);
    if (object)
        object->session = sessionId;
    *token = made;
    return TRUE;
}
