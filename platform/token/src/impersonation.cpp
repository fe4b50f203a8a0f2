#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/well_known_sid.h"
#include "token_object.h"

using platform::token::Token;

namespace {

using platform::FailWith;

bool IsCurrentProcess(HANDLE process)
{
    std::shared_ptr<platform::kernel::Object> object =
        platform::kernel::ReferenceHandle(process, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!object && GetLastError() == ERROR_ACCESS_DENIED) {
        object = platform::kernel::ReferenceHandle(process, PROCESS_QUERY_INFORMATION);
    }
    if (!object) {
        return false;
    }
    if (object != platform::kernel::ReferenceHandle(GetCurrentProcess())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// The thread a handle names; 0 with the last error set.
DWORD ThreadIdOf(HANDLE thread)
{
    if (!platform::kernel::ReferenceHandle(thread, 0)) {
        return 0;
    }
    return GetThreadId(thread);
}

BOOL Publish(std::shared_ptr<Token> token, DWORD access, bool inherit, HANDLE* out)
{
    HANDLE const handle = platform::token::NewHandle(std::move(token), access, inherit);
    if (handle == nullptr) {
        return FALSE;
    }
    *out = handle;
    return TRUE;
}

} // namespace

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token)
{
    if (token == nullptr) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    if (!IsCurrentProcess(process)) {
        return FALSE;
    }
    return Publish(platform::token::ProcessToken(), desiredAccess, false, token);
}

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL /*openAsSelf*/, HANDLE* token)
{
    if (token == nullptr) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    if (!platform::kernel::ReferenceHandle(thread, THREAD_QUERY_INFORMATION)) {
        return FALSE;
    }
    std::shared_ptr<Token> found = platform::token::ThreadToken(GetThreadId(thread));
    if (!found) {
        return FailWith(ERROR_NO_TOKEN);
    }
    if (found->level == SecurityAnonymous) {
        return FailWith(ERROR_CANT_OPEN_ANONYMOUS);
    }
    return Publish(std::move(found), desiredAccess, false, token);
}

BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* newToken)
{
    std::shared_ptr<Token> const existing = platform::token::FromHandle(existingToken, TOKEN_DUPLICATE);
    if (!existing) {
        return FALSE;
    }
    if (newToken == nullptr || (type != TokenPrimary && type != TokenImpersonation) || level < SecurityAnonymous ||
        level > SecurityDelegation) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    if (existing->type == TokenImpersonation && level > existing->level) {
        return FailWith(ERROR_BAD_IMPERSONATION_LEVEL);
    }
    DWORD const access = desiredAccess == 0 ? TOKEN_ALL_ACCESS : desiredAccess;
    return Publish(existing->Copy(type, level), access, attributes != nullptr && attributes->bInheritHandle, newToken);
}

BOOL DuplicateToken(HANDLE existingToken, SECURITY_IMPERSONATION_LEVEL level, HANDLE* newToken)
{
    return DuplicateTokenEx(existingToken, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, level, TokenImpersonation,
                            newToken);
}

BOOL ImpersonateLoggedOnUser(HANDLE tokenHandle)
{
    std::shared_ptr<Token> token = platform::token::FromHandle(tokenHandle, TOKEN_QUERY);
    if (!token) {
        return FALSE;
    }
    if (token->type == TokenPrimary) {
        if (!platform::token::FromHandle(tokenHandle, TOKEN_DUPLICATE)) {
            return FALSE;
        }
        token = token->Copy(TokenImpersonation, SecurityImpersonation);
    } else if (!platform::token::FromHandle(tokenHandle, TOKEN_IMPERSONATE)) {
        return FALSE;
    }
    platform::token::SetThreadToken(GetCurrentThreadId(), std::move(token));
    return TRUE;
}

BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level)
{
    if (level < SecurityAnonymous || level > SecurityDelegation) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    platform::token::SetThreadToken(GetCurrentThreadId(),
                                    platform::token::ProcessToken()->Copy(TokenImpersonation, level));
    return TRUE;
}

BOOL SetThreadToken(HANDLE* thread, HANDLE tokenHandle)
{
    DWORD const threadId = thread == nullptr ? GetCurrentThreadId() : ThreadIdOf(*thread);
    if (threadId == 0) {
        return FALSE;
    }
    if (tokenHandle == nullptr) {
        platform::token::SetThreadToken(threadId, nullptr);
        return TRUE;
    }
    std::shared_ptr<Token> token = platform::token::FromHandle(tokenHandle, TOKEN_IMPERSONATE);
    if (!token) {
        return FALSE;
    }
    if (token->type != TokenImpersonation) {
        return FailWith(ERROR_BAD_TOKEN_TYPE);
    }
    platform::token::SetThreadToken(threadId, std::move(token));
    return TRUE;
}

BOOL RevertToSelf()
{
    platform::token::SetThreadToken(GetCurrentThreadId(), nullptr);
    return TRUE;
}

BOOL AllocateLocallyUniqueId(LUID* luid)
{
    if (luid == nullptr) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    *luid = platform::token::NewLuid();
    return TRUE;
}

namespace platform {

HANDLE CreateAccountToken(PSID user, PSID const* groups, DWORD groupCount)
{
    if (user == nullptr || !IsValidSid(user)) {
        SetLastError(ERROR_INVALID_SID);
        return nullptr;
    }
    auto token = std::make_shared<Token>();
    auto const bytes = [](PSID sid) {
        auto const* p = static_cast<BYTE const*>(sid);
        return std::vector<BYTE>(p, p + GetLengthSid(sid));
    };
    token->user = bytes(user);
    constexpr DWORD kOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    for (DWORD k = 0; k < groupCount; ++k) {
        if (groups[k] == nullptr || !IsValidSid(groups[k])) {
            SetLastError(ERROR_INVALID_SID);
            return nullptr;
        }
        token->groups.push_back({bytes(groups[k]), kOn});
    }
    for (WELL_KNOWN_SID_TYPE kind : {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid}) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        if (CreateWellKnownSid(kind, nullptr, sid, &size)) {
            token->groups.push_back({std::vector<BYTE>(sid, sid + size), kOn});
        }
    }
    token->owner = token->groups.size();
    token->type = TokenPrimary;
    token->id = token::NewLuid();
    token->SetPrivileges(token::UserPrivileges());
    return token::NewHandle(std::move(token), TOKEN_ALL_ACCESS, false);
}

HANDLE CreatePrincipalToken(std::string const& principal)
{
    std::optional<PrincipalAccount> account = AccountOfPrincipal(principal);
    if (!account) {
        SetLastError(ERROR_NONE_MAPPED);
        return nullptr;
    }
    std::vector<PSID> groups;
    for (std::vector<BYTE>& group : account->groups) {
        groups.push_back(group.data());
    }
    return CreateAccountToken(account->user.data(), groups.data(), static_cast<DWORD>(groups.size()));
}

} // namespace platform
