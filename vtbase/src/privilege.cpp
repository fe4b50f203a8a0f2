#include "vtbase/privilege.h"

#include "platform/access_token.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/privilege.h"

namespace VtBase {

namespace {

// Closes the token on every way out; a close that fails makes the whole
// adjustment count as failed.
class Token {
public:
    Token() = default;
    ~Token()
    {
        if (m_handle)
            ::CloseHandle(m_handle);
    }
    Token(Token const&) = delete;
    Token& operator=(Token const&) = delete;

    HANDLE* Out() { return &m_handle; }
    HANDLE Get() const { return m_handle; }
    bool Close()
    {
        HANDLE const handle = m_handle;
        m_handle = nullptr;
        return ::CloseHandle(handle) != FALSE;
    }

private:
    HANDLE m_handle = nullptr;
};

} // namespace

bool EnablePrivilege(wchar_t const* privilegeName, bool enable)
{
    DWORD const access = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
    Token token;
    if (!OpenThreadToken(GetCurrentThread(), access, FALSE, token.Out())) {
        if (GetLastError() != ERROR_NO_TOKEN || !OpenProcessToken(GetCurrentProcess(), access, token.Out()))
            return false;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    if (!LookupPrivilegeValueW(nullptr, privilegeName, &privileges.Privileges[0].Luid))
        return false;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    if (!AdjustTokenPrivileges(token.Get(), FALSE, &privileges, sizeof privileges, nullptr, nullptr))
        return false;
    // ERROR_NOT_ALL_ASSIGNED (the account does not hold the privilege) is
    // still a success of the call; the last error keeps it for the caller.
    DWORD const adjusted = GetLastError();
    if (!token.Close())
        return false;
    SetLastError(adjusted);
    return true;
}

} // namespace VtBase
