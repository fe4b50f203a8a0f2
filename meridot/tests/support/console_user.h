#pragma once
// The calling thread acts for a console user for the life of the scope, as a
// console's change does under its token: the directory store takes writes
// only under an identity. TokenOf makes the token a caller arrives with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/handles.h"

namespace meridot_test {

class CConsoleUser {
public:
    explicit CConsoleUser(std::wstring const& sid = L"S-1-5-21-1-22-33-2001")
    {
        std::vector<BYTE> user = platform::SidFromString(sid);
        m_token = platform::CreateAccountToken(user.data());
        m_active = m_token != nullptr && ImpersonateLoggedOnUser(m_token);
    }
    ~CConsoleUser()
    {
        if (m_active)
            RevertToSelf();
        if (m_token != nullptr)
            CloseHandle(m_token);
    }
    CConsoleUser(CConsoleUser const&) = delete;
    CConsoleUser& operator=(CConsoleUser const&) = delete;

    bool Active() const { return m_active; }

private:
    HANDLE m_token = nullptr;
    bool m_active = false;
};

// The caller's token as the front end makes it: an impersonation token of the
// user with the groups.
inline HANDLE TokenOf(std::wstring const& user, std::vector<std::wstring> const& groups)
{
    std::vector<BYTE> userSid = platform::SidFromString(user);
    std::vector<std::vector<BYTE>> groupSids;
    std::vector<PSID> pointers;
    for (auto const& group : groups)
        groupSids.push_back(platform::SidFromString(group));
    for (auto& sid : groupSids)
        pointers.push_back(sid.data());
    HANDLE const primary =
        platform::CreateAccountToken(userSid.data(), pointers.data(), static_cast<DWORD>(pointers.size()));
    HANDLE duplicate = nullptr;
    EXPECT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                 &duplicate));
    CloseHandle(primary);
    return duplicate;
}

} // namespace meridot_test
