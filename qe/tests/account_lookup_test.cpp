#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/account_store.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid.h"
#include "platform/sid_string.h"
#include "qe/account_lookup.h"

namespace {

std::wstring SidText(void* sid)
{
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return L"";
    std::wstring result(text);
    LocalFree(text);
    return result;
}

std::vector<BYTE> Sid(wchar_t const* text)
{
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidW(text, &sid));
    std::vector<BYTE> bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    LocalFree(sid);
    return bytes;
}

class AccountLookup : public ::testing::Test {
protected:
    platform::ScopedMachineRoot root;
};

TEST_F(AccountLookup, SidToNamesTrimsTheBuffers)
{
    std::vector<BYTE> system = Sid(L"S-1-5-18");
    std::wstring account;
    std::wstring domain;
    EXPECT_EQ(qe::LookupAccountSidNames(system.data(), account, domain), 0u);
    EXPECT_EQ(account, L"SYSTEM");
    EXPECT_EQ(domain, L"NT AUTHORITY");

    std::string narrowAccount;
    std::string narrowDomain;
    EXPECT_EQ(qe::LookupAccountSidNames(system.data(), narrowAccount, narrowDomain), 0u);
    EXPECT_EQ(narrowAccount, "SYSTEM");
    EXPECT_EQ(narrowDomain, "NT AUTHORITY");
}

TEST_F(AccountLookup, AnUnmappedSidLeavesTheBlankBuffers)
{
    std::vector<BYTE> unknown = Sid(L"S-1-5-21-9-9-9-1000");
    std::wstring account = L"x";
    std::wstring domain = L"y";
    EXPECT_EQ(qe::LookupAccountSidNames(unknown.data(), account, domain), ERROR_NONE_MAPPED);
    EXPECT_EQ(account, std::wstring(260, L' '));
    EXPECT_EQ(domain, std::wstring(260, L' '));
    EXPECT_EQ(qe::LookupAccountSidNames(nullptr, account, domain), ERROR_INVALID_PARAMETER);
}

TEST_F(AccountLookup, ALongDomainNameTakesTheOneRetry)
{
    std::wstring const longName(300, L'L');
    ASSERT_EQ(platform::JoinDomain(longName, L"long.example"), ERROR_SUCCESS);
    std::vector<BYTE> admins = Sid((SidText(platform::CurrentDomain()->sid.data()) + L"-512").c_str());
    std::wstring account;
    std::wstring domain;
    EXPECT_EQ(qe::LookupAccountSidNames(admins.data(), account, domain), 0u);
    EXPECT_EQ(account, L"Domain Admins");
    EXPECT_EQ(domain, longName);

    qe::SidHolder sid;
    std::wstring found;
    EXPECT_EQ(qe::LookupAccountNameInfo(L"Domain Admins", sid, found), 0u);
    EXPECT_EQ(found, longName);
    EXPECT_EQ(SidText(sid.get()), SidText(admins.data()));
}

TEST_F(AccountLookup, NameToSidAndDomain)
{
    std::wstring const computer = [] {
        wchar_t name[64];
        DWORD size = 64;
        GetComputerNameW(name, &size);
        return std::wstring(name, size);
    }();
    qe::SidHolder sid;
    std::wstring domain;
    EXPECT_EQ(qe::LookupAccountNameInfo(L"root", sid, domain), 0u);
    EXPECT_EQ(SidText(sid.get()), SidText(platform::UserSid(0).data()));
    EXPECT_EQ(domain, computer);

    qe::SidHolder only;
    EXPECT_EQ(qe::LookupAccountNameSid(L"SYSTEM", only), 0u);
    EXPECT_EQ(SidText(only.get()), L"S-1-5-18");
    std::wstring domainOnly;
    EXPECT_EQ(qe::LookupAccountNameDomain(L"Administrators", domainOnly), 0u);
    EXPECT_EQ(domainOnly, L"BUILTIN");

    qe::SidHolder narrow;
    std::string narrowDomain;
    EXPECT_EQ(qe::LookupAccountNameInfo("nobody", narrow, narrowDomain), 0u);
    EXPECT_EQ(narrowDomain, std::string(computer.begin(), computer.end()));
}

TEST_F(AccountLookup, AnUnmappedNameKeepsAZeroedBuffer)
{
    qe::SidHolder sid;
    EXPECT_EQ(qe::LookupAccountNameSid(L"no-such-account", sid), ERROR_NONE_MAPPED);
    ASSERT_NE(sid.get(), nullptr);
    auto const* bytes = static_cast<BYTE const*>(sid.get());
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 68), std::vector<BYTE>(68, 0));
}

TEST_F(AccountLookup, OnlyAResolvedNameExists)
{
    EXPECT_TRUE(qe::IsAccountExists(std::wstring(L"root")));
    EXPECT_TRUE(qe::IsAccountExists(std::string("NT AUTHORITY\\SYSTEM")));
    EXPECT_TRUE(qe::IsAccountExists(std::wstring(L"nobody")));

    SetLastError(0);
    EXPECT_FALSE(qe::IsAccountExists(std::wstring(L"no-such-account")));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    EXPECT_FALSE(qe::IsAccountExists(std::wstring()));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

TEST(AccountNames, FullNames)
{
    EXPECT_EQ(qe::MakeFullAccountName(std::wstring(L"N"), std::wstring()), L"N");
    EXPECT_EQ(qe::MakeFullAccountName(std::wstring(L"N"), std::wstring(L"D")), L"D\\N");
    EXPECT_EQ(qe::MakeFullAccountName(std::string("N"), std::string("D")), "D\\N");
    EXPECT_EQ(qe::MakeFullAccountName(std::string("N"), std::string()), "N");
}

} // namespace
