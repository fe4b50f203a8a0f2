#include "platform/session_token.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_token.h"
#include "platform/account_lookup.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid.h"
#include "platform/wts_session.h"

namespace {

std::wstring Me()
{
    passwd const* const entry = ::getpwuid(::geteuid());
    std::string const name = entry ? entry->pw_name : "root";
    return std::wstring(name.begin(), name.end());
}

TEST(SessionToken, TheTokenIsTheSessionUsersAndNamesTheSession)
{
    platform::ScopedMachineRoot const root;
    std::wstring const me = Me();
    ASSERT_EQ(platform::LogonSession(2, me), ERROR_SUCCESS);
    ASSERT_EQ(platform::DisconnectSession(2), ERROR_SUCCESS); // still logged on

    // Bound by name, as services that start programs in sessions do.
    HMODULE const module = LoadLibraryW(L"Wtsapi32.dll");
    ASSERT_NE(module, nullptr);
    auto const query = reinterpret_cast<BOOL (*)(ULONG, HANDLE*)>(GetProcAddress(module, "WTSQueryUserToken"));
    ASSERT_NE(query, nullptr);
    HANDLE token = nullptr;
    ASSERT_TRUE(query(2, &token));
    FreeLibrary(module);

    BYTE expected[SECURITY_MAX_SID_SIZE];
    DWORD expectedSize = sizeof expected;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    ASSERT_TRUE(LookupAccountNameW(nullptr, me.c_str(), expected, &expectedSize, domain, &domainSize, &use));
    std::vector<BYTE> user(256);
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &length));
    EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, expected));
    DWORD session = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &length));
    EXPECT_EQ(session, 2u);
    TOKEN_TYPE type{};
    ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof type, &length));
    EXPECT_EQ(type, TokenPrimary);
    CloseHandle(token);
}

TEST(SessionToken, SessionsWithoutAUserHaveNoToken)
{
    platform::ScopedMachineRoot const root;
    ASSERT_EQ(platform::LogonSession(1, L"nobody-such-account"), ERROR_SUCCESS);
    struct Case {
        ULONG session;
        bool output;
        DWORD error;
    };
    Case const cases[] = {{0, true, ERROR_NO_TOKEN},   // the services' session
                          {3, true, ERROR_NO_TOKEN},   // not there
                          {1, true, ERROR_NO_TOKEN},   // a user the accounts do not know
                          {1, false, ERROR_INVALID_PARAMETER}};
    for (Case const& c : cases) {
        HANDLE token = reinterpret_cast<HANDLE>(1);
        SetLastError(0);
        EXPECT_FALSE(WTSQueryUserToken(c.session, c.output ? &token : nullptr)) << c.session;
        EXPECT_EQ(GetLastError(), c.error) << c.session;
        if (c.output)
            EXPECT_EQ(token, nullptr);
    }
}

} // namespace
