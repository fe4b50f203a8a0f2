#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cwctype>
#include <string>
#include <vector>

#include "lookup_support.h"
#include "platform/account_store.h"
#include "platform/computer_name.h"
#include "platform/domain_controller.h"
#include "platform/errors.h"
#include "platform/global_memory.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"

using namespace security_test;

namespace {

std::wstring HostName()
{
    char buffer[HOST_NAME_MAX + 1] = {};
    ::gethostname(buffer, sizeof buffer - 1);
    return std::wstring(buffer, buffer + std::char_traits<char>::length(buffer));
}

std::wstring ExName(COMPUTER_NAME_FORMAT format)
{
    wchar_t buffer[256];
    DWORD size = 256;
    if (!GetComputerNameExW(format, buffer, &size))
        return L"<fail>";
    return std::wstring(buffer, size);
}

void SetText(wchar_t const* name, std::wstring const& value)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(value);
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain", name, REG_SZ, bytes.data(),
                              static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

class Domain : public ::testing::Test {
protected:
    platform::ScopedMachineRoot root;
};

TEST_F(Domain, ComputerNamesComeFromTheHostName)
{
    std::wstring const host = HostName();
    std::wstring const label = host.substr(0, host.find(L'.'));
    std::wstring netbios = label.substr(0, 15);
    for (wchar_t& c : netbios)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));

    wchar_t buffer[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameW(buffer, &size));
    EXPECT_EQ(std::wstring(buffer, size), netbios);
    EXPECT_EQ(ExName(ComputerNameNetBIOS), netbios);
    EXPECT_EQ(ExName(ComputerNamePhysicalNetBIOS), netbios);
    EXPECT_EQ(ExName(ComputerNameDnsHostname), label);

    size = static_cast<DWORD>(netbios.size());
    EXPECT_FALSE(GetComputerNameW(buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, netbios.size() + 1);
    size = 0;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, label.size() + 1);
    size = 64;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    size = 64;
    ASSERT_TRUE(DnsHostnameToComputerNameW(L"build-agent-number-seven.corp.example", buffer, &size));
    EXPECT_EQ(std::wstring(buffer, size), L"BUILD-AGENT-NUM");
}

TEST_F(Domain, WithoutADomainThereIsNoController)
{
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_DIRECTORY_SERVICE_REQUIRED, &info),
              ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(DsGetDcNameW(nullptr, L"CONTOSO", nullptr, nullptr, DS_IS_FLAT_NAME | DS_RETURN_DNS_NAME, &info),
              ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(info, nullptr);
    EXPECT_FALSE(platform::CurrentDomain());
    EXPECT_EQ(platform::LeaveDomain(), ERROR_SUCCESS);
}

TEST_F(Domain, AConfiguredDomainAnswersWithItsController)
{
    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    ASSERT_EQ(DsGetDcNameW(nullptr, L"contoso", nullptr, nullptr, DS_IS_FLAT_NAME | DS_RETURN_DNS_NAME, &info),
              ERROR_SUCCESS);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->DomainName, L"contoso.example");
    EXPECT_STREQ(info->DomainControllerName, L"\\\\dc.contoso.example");
    EXPECT_STREQ(info->DomainControllerAddress, L"\\\\127.0.0.1");
    EXPECT_EQ(info->DomainControllerAddressType, DS_INET_ADDRESS);
    EXPECT_STREQ(info->DnsForestName, L"contoso.example");
    EXPECT_TRUE(info->Flags & DS_DS_FLAG);
    EXPECT_TRUE(info->Flags & DS_DNS_DOMAIN_FLAG);
    GUID const guid = info->DomainGuid;
    EXPECT_EQ(NetApiBufferFree(info), NERR_Success);

    ASSERT_EQ(DsGetDcNameW(L"", nullptr, nullptr, nullptr, DS_DIRECTORY_SERVICE_REQUIRED | DS_RETURN_FLAT_NAME,
                           &info),
              ERROR_SUCCESS);
    EXPECT_STREQ(info->DomainName, L"CONTOSO");
    EXPECT_STREQ(info->DomainControllerName, L"\\\\DC");
    EXPECT_EQ(info->DomainGuid, guid);
    EXPECT_EQ(NetApiBufferFree(info), NERR_Success);

    ASSERT_EQ(DsGetDcNameW(nullptr, L"CONTOSO.example", nullptr, nullptr, 0, &info), ERROR_SUCCESS);
    EXPECT_EQ(NetApiBufferFree(info), NERR_Success);

    info = nullptr;
    EXPECT_EQ(DsGetDcNameW(nullptr, L"FABRIKAM", nullptr, nullptr, 0, &info), ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(DsGetDcNameW(nullptr, L"CONTOSO", nullptr, nullptr, DS_IS_DNS_NAME, &info), ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(DsGetDcNameW(nullptr, L"contoso.example", nullptr, nullptr, DS_IS_FLAT_NAME, &info),
              ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_RETURN_DNS_NAME | DS_RETURN_FLAT_NAME, &info),
              ERROR_INVALID_FLAGS);
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_IS_DNS_NAME | DS_IS_FLAT_NAME, &info),
              ERROR_INVALID_FLAGS);
    EXPECT_EQ(DsGetDcNameW(L"\\\\ELSEWHERE-9", nullptr, nullptr, nullptr, 0, &info), ERROR_BAD_NETPATH);
    EXPECT_EQ(info, nullptr);

    int local = 0;
    EXPECT_EQ(NetApiBufferFree(&local), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NetApiBufferFree(nullptr), NERR_Success);

    EXPECT_EQ(ExName(ComputerNameDnsDomain), L"contoso.example");
    EXPECT_EQ(ExName(ComputerNameDnsFullyQualified), ExName(ComputerNameDnsHostname) + L".contoso.example");

    ASSERT_EQ(platform::LeaveDomain(), ERROR_SUCCESS);
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &info), ERROR_NO_SUCH_DOMAIN);
}

TEST_F(Domain, TheDomainNamesItsAccountsAndThisComputersAccount)
{
    std::wstring const computer = ExName(ComputerNameNetBIOS);
    EXPECT_EQ(Resolve(computer + L"$").code, ERROR_NONE_MAPPED);

    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    std::optional<platform::DomainMembership> const domain = platform::CurrentDomain();
    ASSERT_TRUE(domain);
    std::wstring const domainSid = Text(const_cast<BYTE*>(domain->sid.data()));
    ASSERT_EQ(domainSid.rfind(L"S-1-5-21-", 0), 0u);

    struct Case {
        std::wstring name;
        std::wstring sid;
        SID_NAME_USE use;
    };
    Case const cases[] = {
        {computer + L"$", domainSid + L"-1000", SidTypeUser},
        {L"Domain Admins", domainSid + L"-512", SidTypeGroup},
        {L"Enterprise Admins", domainSid + L"-519", SidTypeGroup},
        {L"Administrator", domainSid + L"-500", SidTypeUser},
        {L"CONTOSO", domainSid, SidTypeDomain},
    };
    for (Case const& c : cases) {
        Resolved const found = Resolve(c.name);
        EXPECT_EQ(found.code, 0u) << c.name;
        EXPECT_EQ(found.sid, c.sid) << c.name;
        EXPECT_EQ(found.domain, L"CONTOSO") << c.name;
        EXPECT_EQ(found.use, c.use) << c.name;
        std::vector<BYTE> sid = Sid(c.sid.c_str());
        Names const names = NamesOf(sid);
        EXPECT_EQ(names.code, 0u) << c.name;
        EXPECT_EQ(names.name, c.name);
        EXPECT_EQ(names.domain, L"CONTOSO");
    }
    EXPECT_EQ(Resolve(L"contoso\\domain admins").sid, domainSid + L"-512");
    EXPECT_EQ(Resolve(L"contoso.example\\Domain Admins").sid, domainSid + L"-512");
    EXPECT_EQ(Resolve(L"CONTOSO\\root").code, ERROR_NONE_MAPPED);
    std::vector<BYTE> unknownRid = Sid((domainSid + L"-4242").c_str());
    EXPECT_EQ(NamesOf(unknownRid).code, ERROR_NONE_MAPPED);
}

TEST_F(Domain, SettingsOverrideTheDefaults)
{
    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    std::vector<BYTE> const derived = platform::CurrentDomain()->sid;
    {
        // Another member of the same domain derives the same SID.
        platform::ScopedMachineRoot other;
        ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"Contoso.Example"), ERROR_SUCCESS);
        EXPECT_EQ(platform::CurrentDomain()->sid, derived);
        ASSERT_EQ(platform::JoinDomain(L"FABRIKAM", L"fabrikam.example"), ERROR_SUCCESS);
        EXPECT_NE(platform::CurrentDomain()->sid, derived);
    }

    SetText(L"Sid", L"S-1-5-21-11-22-33");
    SetText(L"DomainController", L"ldap1.contoso.example");
    SetText(L"DomainControllerAddress", L"10.1.2.3");
    DWORD const rid = 4321;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain", L"ComputerRid", REG_DWORD,
                              &rid, sizeof rid),
              ERROR_SUCCESS);
    std::wstring const computer = ExName(ComputerNameNetBIOS);
    EXPECT_EQ(Resolve(computer + L"$").sid, L"S-1-5-21-11-22-33-4321");
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    ASSERT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &info), ERROR_SUCCESS);
    EXPECT_STREQ(info->DomainControllerName, L"\\\\ldap1.contoso.example");
    EXPECT_STREQ(info->DomainControllerAddress, L"\\\\10.1.2.3");
    NetApiBufferFree(info);

    // A value that is no account domain SID leaves the derived one.
    SetText(L"Sid", L"S-1-5-32-544");
    EXPECT_EQ(platform::CurrentDomain()->sid, derived);
}

TEST_F(Domain, LongDomainNamesNeedTheReportedSizes)
{
    std::wstring const longName(300, L'D');
    ASSERT_EQ(platform::JoinDomain(longName, L"long.example"), ERROR_SUCCESS);
    std::vector<BYTE> admins = Sid((Text(platform::CurrentDomain()->sid.data()) + L"-512").c_str());
    wchar_t name[260];
    wchar_t domain[260];
    DWORD nameSize = 260;
    DWORD domainSize = 260;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountSidW(nullptr, admins.data(), name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameSize, 14u);
    EXPECT_EQ(domainSize, 301u);
    EXPECT_EQ(NamesOf(admins).domain, longName);
}

TEST(GlobalHeap, FixedBlocksOnly)
{
    void* block = GlobalAlloc(GPTR, 68);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 68; ++i)
        EXPECT_EQ(static_cast<BYTE*>(block)[i], 0);
    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    int local = 0;
    EXPECT_EQ(GlobalFree(&local), &local);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
