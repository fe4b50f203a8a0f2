/*
 * Tests the computer's names, membership of a domain, the domain's accounts and the mapping of
 * Kerberos principals to them. A test starts in its own machine root with no domain; JoinDomain or
 * direct registry writes then set one up, and the lookups are expected to follow the settings as
 * they stand at the time of the call. Domain SIDs are read back from CurrentDomain and extended
 * with relative ids. Several tests change a setting halfway and check the effect, so the order of
 * their steps matters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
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

// The size passed is one less than the buffer, which is zeroed first, so the name stays terminated
// even if gethostname cuts it.
std::wstring HostName()
{
    char buffer[HOST_NAME_MAX + 1] = {};
    ::gethostname(buffer, sizeof buffer - 1);
    return std::wstring(buffer, buffer + std::char_traits<char>::length(buffer));
}

// Failure gives a text that is no host name, so a comparison in the caller fails with a readable
// message. On success size holds the length without the terminator.
std::wstring ExName(COMPUTER_NAME_FORMAT format)
{
    wchar_t buffer[256];
    DWORD size = 256;
    if (!GetComputerNameExW(format, buffer, &size))
        return L"<fail>";
    return std::wstring(buffer, size);
}

// Registry strings are stored as UTF-16LE with a two-byte terminator, while wchar_t may be wider
// on this host; hence the conversion and the size in bytes. A failed ASSERT here ends this helper
// but not the test that called it.
void SetText(wchar_t const* name, std::wstring const& value)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(value);
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain", name, REG_SZ, bytes.data(),
                              static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

// A fresh root also means fresh registry settings, so a domain joined in one test is not there in
// the next.
class Domain : public ::testing::Test {
protected:
    platform::ScopedMachineRoot root;
};

// Works out the expected names by hand: the DNS host name is the first label as it stands, the
// NetBIOS name is that label cut to 15 characters and put in upper case.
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

    // The size equals the length, which leaves no room for the terminator. The call must fail and
    // report one more.
    size = static_cast<DWORD>(netbios.size());
    EXPECT_FALSE(GetComputerNameW(buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, netbios.size() + 1);
    size = 0;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size));
    // The two functions report a short buffer with different codes, ERROR_BUFFER_OVERFLOW above
    // and ERROR_MORE_DATA here.
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, label.size() + 1);
    size = 64;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    size = 64;
    ASSERT_TRUE(DnsHostnameToComputerNameW(L"build-agent-number-seven.corp.example", buffer, &size));
    // The label is "build-agent-number-seven"; its first 15 characters are "build-agent-num", and
    // the rest of the host name plays no part.
    EXPECT_EQ(std::wstring(buffer, size), L"BUILD-AGENT-NUM");
}

TEST_F(Domain, AGivenComputerNameIsTheNetBiosNameAndNamesTheMachineAccount)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(L"pc01");
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                              L"ComputerName", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    wchar_t buffer[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameW(buffer, &size));
    // The value was written in lower case and comes back in upper case.
    EXPECT_EQ(std::wstring(buffer, size), L"PC01");
    EXPECT_EQ(ExName(ComputerNameNetBIOS), L"PC01");

    // The flat name alone is enough for a domain to exist, and the computer's account in it
    // follows the name configured above.
    SetText(L"Name", L"CONTOSO");
    // Room for the largest SID, 8 + 4 * 15 = 68 bytes.
    BYTE sid[68];
    DWORD sidSize = sizeof sid;
    wchar_t domain[64];
    DWORD domainSize = 64;
    SID_NAME_USE use{};
    ASSERT_TRUE(LookupAccountNameW(nullptr, L"PC01$", sid, &sidSize, domain, &domainSize, &use)) << GetLastError();
    EXPECT_EQ(std::wstring(domain), L"CONTOSO");
}

TEST_F(Domain, WithoutADomainThereIsNoController)
{
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_DIRECTORY_SERVICE_REQUIRED, &info),
              ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(DsGetDcNameW(nullptr, L"CONTOSO", nullptr, nullptr, DS_IS_FLAT_NAME | DS_RETURN_DNS_NAME, &info),
              ERROR_NO_SUCH_DOMAIN);
    // A failed call leaves the pointer as the caller set it, so there is nothing to free.
    EXPECT_EQ(info, nullptr);
    EXPECT_FALSE(platform::CurrentDomain());
    // Leaving without being a member counts as success.
    EXPECT_EQ(platform::LeaveDomain(), ERROR_SUCCESS);
}

TEST_F(Domain, AConfiguredDomainAnswersWithItsController)
{
    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    // The flat name is matched without regard to case, and the flags choose the form of the answer
    // separately from the form of the question.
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
    // Copied out before the buffer that holds it is freed, to compare with the next answer.
    GUID const guid = info->DomainGuid;
    EXPECT_EQ(NetApiBufferFree(info), NERR_Success);

    ASSERT_EQ(DsGetDcNameW(L"", nullptr, nullptr, nullptr, DS_DIRECTORY_SERVICE_REQUIRED | DS_RETURN_FLAT_NAME,
                           &info),
              ERROR_SUCCESS);
    // The flat form changes the controller's name too, from the full DNS name to its first label
    // in upper case.
    EXPECT_STREQ(info->DomainName, L"CONTOSO");
    EXPECT_STREQ(info->DomainControllerName, L"\\\\DC");
    EXPECT_EQ(info->DomainGuid, guid);
    EXPECT_EQ(NetApiBufferFree(info), NERR_Success);

    // Without a flag for the name's form, either the flat or the DNS name is accepted.
    ASSERT_EQ(DsGetDcNameW(nullptr, L"CONTOSO.example", nullptr, nullptr, 0, &info), ERROR_SUCCESS);
    EXPECT_EQ(NetApiBufferFree(info), NERR_Success);

    info = nullptr;
    // From here on the calls must fail, and info, set back to null after the last free, shows at
    // the end that none of them stored a result.
    EXPECT_EQ(DsGetDcNameW(nullptr, L"FABRIKAM", nullptr, nullptr, 0, &info), ERROR_NO_SUCH_DOMAIN);
    // The name is right but its form contradicts the flag: a flat name asked for as DNS, then the
    // reverse.
    EXPECT_EQ(DsGetDcNameW(nullptr, L"CONTOSO", nullptr, nullptr, DS_IS_DNS_NAME, &info), ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(DsGetDcNameW(nullptr, L"contoso.example", nullptr, nullptr, DS_IS_FLAT_NAME, &info),
              ERROR_NO_SUCH_DOMAIN);
    // Pairs of flags that exclude each other are refused, whether they concern the answer or the
    // question.
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_RETURN_DNS_NAME | DS_RETURN_FLAT_NAME, &info),
              ERROR_INVALID_FLAGS);
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_IS_DNS_NAME | DS_IS_FLAT_NAME, &info),
              ERROR_INVALID_FLAGS);
    EXPECT_EQ(DsGetDcNameW(L"\\\\ELSEWHERE-9", nullptr, nullptr, nullptr, 0, &info), ERROR_BAD_NETPATH);
    EXPECT_EQ(info, nullptr);

    int local = 0;
    // A pointer that did not come from the API's own allocation is refused, while null is accepted
    // as nothing to do.
    EXPECT_EQ(NetApiBufferFree(&local), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NetApiBufferFree(nullptr), NERR_Success);

    EXPECT_EQ(ExName(ComputerNameDnsDomain), L"contoso.example");
    // The full name is the host label joined to the domain's DNS name, not whatever suffix the
    // host itself may have.
    EXPECT_EQ(ExName(ComputerNameDnsFullyQualified), ExName(ComputerNameDnsHostname) + L".contoso.example");

    ASSERT_EQ(platform::LeaveDomain(), ERROR_SUCCESS);
    EXPECT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &info), ERROR_NO_SUCH_DOMAIN);
}

TEST_F(Domain, TheDomainNamesItsAccountsAndThisComputersAccount)
{
    std::wstring const computer = ExName(ComputerNameNetBIOS);
    // The computer account belongs to the domain, so it does not exist before the join.
    EXPECT_EQ(Resolve(computer + L"$").code, ERROR_NONE_MAPPED);

    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    std::optional<platform::DomainMembership> const domain = platform::CurrentDomain();
    ASSERT_TRUE(domain);
    // The cast is there because Text takes a pointer to non-const bytes and the membership is
    // const.
    std::wstring const domainSid = Text(const_cast<BYTE*>(domain->sid.data()));
    ASSERT_EQ(domainSid.rfind(L"S-1-5-21-", 0), 0u);

    struct Case {
        std::wstring name;
        std::wstring sid;
        SID_NAME_USE use;
    };
    // The names are spelt as the lookup returns them, since the loop checks the way back from the
    // SID with an exact comparison. The computer gets relative id 1000 when nothing else is set.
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
    // The DNS name of the domain qualifies an account as well as the flat name does.
    EXPECT_EQ(Resolve(L"contoso.example\\Domain Admins").sid, domainSid + L"-512");
    // root exists as a local account, but a domain qualifier restricts the search to that domain.
    EXPECT_EQ(Resolve(L"CONTOSO\\root").code, ERROR_NONE_MAPPED);
    // The SID lies in the domain, yet no account holds that id.
    std::vector<BYTE> unknownRid = Sid((domainSid + L"-4242").c_str());
    EXPECT_EQ(NamesOf(unknownRid).code, ERROR_NONE_MAPPED);
}

TEST_F(Domain, SettingsOverrideTheDefaults)
{
    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    // Kept for comparison: first with other machines' membership, then with the state after a
    // setting has been rejected.
    std::vector<BYTE> const derived = platform::CurrentDomain()->sid;
    {
        // Another member of the same domain derives the same SID.
        platform::ScopedMachineRoot other;
        // The DNS name differs in case alone, and the SID must still come out the same, or members
        // of one domain would disagree about its accounts.
        ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"Contoso.Example"), ERROR_SUCCESS);
        EXPECT_EQ(platform::CurrentDomain()->sid, derived);
        // Joining while already a member replaces the domain, and another domain gets another SID.
        ASSERT_EQ(platform::JoinDomain(L"FABRIKAM", L"fabrikam.example"), ERROR_SUCCESS);
        EXPECT_NE(platform::CurrentDomain()->sid, derived);
    }

    SetText(L"Sid", L"S-1-5-21-11-22-33");
    SetText(L"DomainController", L"ldap1.contoso.example");
    SetText(L"DomainControllerAddress", L"10.1.2.3");
    // Takes the place of the default 1000, so the computer account becomes the configured domain
    // SID followed by 4321.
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
    // S-1-5-32-544 parses as a SID but does not have the form S-1-5-21-x-y-z, so it is ignored and
    // not reported as an error.
    EXPECT_EQ(platform::CurrentDomain()->sid, derived);
}

TEST_F(Domain, LongDomainNamesNeedTheReportedSizes)
{
    // 300 characters do not fit the 260 of the fixed buffers below, so a caller that relies on
    // such a size has to handle the failure.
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
    // "Domain Admins" has 13 characters and the domain 300; the reported sizes add one terminator
    // each.
    EXPECT_EQ(nameSize, 14u);
    EXPECT_EQ(domainSize, 301u);
    EXPECT_EQ(NamesOf(admins).domain, longName);
}

// Users and other computers of the domain: added, found by name and by SID,
// and refused where they would clash with an account the domain has.
TEST_F(Domain, FurtherAccountsAreFoundByNameAndSidUntilRemoved)
{
    // There is no domain yet to hold the account.
    EXPECT_EQ(platform::AddDomainAccount({L"alice", 1105, {}}), ERROR_NO_SUCH_DOMAIN);
    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    std::wstring const domainSid = Text(platform::CurrentDomain()->sid.data());
    std::wstring const computer = ExName(ComputerNameNetBIOS);
    // The fields are name, relative id and groups; a group may be given as a SID or by name.
    ASSERT_EQ(platform::AddDomainAccount({L"alice", 1105, {L"S-1-5-32-544"}}), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddDomainAccount({L"WKS7$", 1106, {}}), ERROR_SUCCESS);

    // A computer account is an account whose name ends in "$"; both sorts are looked up alike and
    // have the use SidTypeUser.
    for (auto const& [name, rid] : {std::pair{L"alice", 1105}, std::pair{L"WKS7$", 1106}}) {
        std::wstring const sid = domainSid + L"-" + std::to_wstring(rid);
        for (std::wstring const& spelling : {std::wstring(name), L"contoso\\" + std::wstring(name)}) {
            Resolved const found = Resolve(spelling);
            EXPECT_EQ(found.code, 0u) << spelling;
            EXPECT_EQ(found.sid, sid) << spelling;
            EXPECT_EQ(found.domain, L"CONTOSO");
            EXPECT_EQ(found.use, SidTypeUser);
        }
        std::vector<BYTE> binary = Sid(sid.c_str());
        Names const names = NamesOf(binary);
        EXPECT_EQ(names.code, 0u) << name;
        EXPECT_EQ(names.name, name);
        EXPECT_EQ(names.domain, L"CONTOSO");
        EXPECT_EQ(names.use, SidTypeUser);
    }
    EXPECT_EQ(Resolve(L"ALICE").sid, domainSid + L"-1105");

    struct Refused {
        platform::DomainUserAccount account;
        LONG code;
    };
    // The code separates a clash with an account that is present, which gives
    // ERROR_ALREADY_EXISTS, from an entry that could not be valid in this domain. Names clash
    // without regard to case, as "domain users" shows. Ids below 1000 are refused outright, so 512
    // and 999 fail in the same way. A computer name may have 15 characters before its "$", and
    // "SIXTEEN-LETTERS6" has 16.
    Refused const refused[] = {
        {{L"Administrator", 1200, {}}, ERROR_ALREADY_EXISTS},
        {{L"domain users", 1201, {}}, ERROR_ALREADY_EXISTS},
        {{computer + L"$", 1202, {}}, ERROR_ALREADY_EXISTS},
        {{L"bob", 1000, {}}, ERROR_ALREADY_EXISTS},        // this computer's rid
        {{L"bob", 1106, {}}, ERROR_ALREADY_EXISTS},        // WKS7$'s
        {{L"bob", 512, {}}, ERROR_INVALID_PARAMETER},      // a standard group's
        {{L"bob", 999, {}}, ERROR_INVALID_PARAMETER},
        {{L"", 1203, {}}, ERROR_INVALID_PARAMETER},
        {{L"a\\b", 1203, {}}, ERROR_INVALID_PARAMETER},
        {{L"a@b", 1203, {}}, ERROR_INVALID_PARAMETER},
        {{L"a$b", 1203, {}}, ERROR_INVALID_PARAMETER},
        {{L"...", 1203, {}}, ERROR_INVALID_PARAMETER},
        {{L"SIXTEEN-LETTERS6$", 1203, {}}, ERROR_INVALID_PARAMETER},
        {{L"bob", 1203, {L"no such group"}}, ERROR_INVALID_PARAMETER},
        {{L"bob", 1203, {L"alice"}}, ERROR_INVALID_PARAMETER},   // a user, no group
        {{L"bob", 1203, {L"S-1-5-x"}}, ERROR_INVALID_PARAMETER},
    };
    for (Refused const& r : refused)
        EXPECT_EQ(platform::AddDomainAccount(r.account), r.code) << r.account.name << " " << r.account.rid;
    // None of the refused calls may leave a partial entry behind.
    EXPECT_EQ(Resolve(L"bob").code, ERROR_NONE_MAPPED);
    EXPECT_EQ(Resolve(L"Administrator").sid, domainSid + L"-500");

    // Added again under another rid, the account moves; removed, it is gone.
    ASSERT_EQ(platform::AddDomainAccount({L"Alice", 1107, {L"Domain Admins", L"Administrators"}}), ERROR_SUCCESS);
    // The name matches the existing entry without regard to case, so the entry is replaced and its
    // old SID no longer resolves.
    EXPECT_EQ(Resolve(L"alice").sid, domainSid + L"-1107");
    std::vector<BYTE> old = Sid((domainSid + L"-1105").c_str());
    EXPECT_EQ(NamesOf(old).code, ERROR_NONE_MAPPED);
    std::vector<platform::DomainUserAccount> const listed = platform::DomainAccounts();
    // alice under her new id and WKS7$; the move did not add a third entry.
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(platform::RemoveDomainAccount(L"ALICE"), ERROR_SUCCESS);
    // Removing an account that is already gone succeeds, so a caller may repeat it.
    EXPECT_EQ(platform::RemoveDomainAccount(L"alice"), ERROR_SUCCESS);
    EXPECT_EQ(Resolve(L"alice").code, ERROR_NONE_MAPPED);
    EXPECT_EQ(Resolve(L"WKS7$").sid, domainSid + L"-1106");
}

// Writes a bare entry with an id and no groups straight to the registry, where the checks of
// AddDomainAccount do not apply. The value goes under a subkey named after the account.
void SetAccountRid(std::wstring const& name, DWORD rid)
{
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Velix\\Platform\\Domain\\Accounts\\" + name).c_str(),
                              L"Rid", REG_DWORD, &rid, sizeof rid),
              ERROR_SUCCESS);
}

// Entries written past AddDomainAccount: whatever would give one SID two
// names, or a standard account's SID to another, counts for nothing.
TEST_F(Domain, AccountEntriesThatClashAreNotServed)
{
    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    std::wstring const domainSid = Text(platform::CurrentDomain()->sid.data());
    // Two entries with one id cancel each other out; neither is preferred, so the answer does not
    // depend on the order in which they are read.
    SetAccountRid(L"carol", 1300);
    SetAccountRid(L"dave", 1300);
    // 500 belongs to Administrator and 1000 to this computer, so both of these entries lose to
    // accounts the domain already has.
    SetAccountRid(L"erin", 500);
    SetAccountRid(L"frank", 1000);
    // Here the name clashes and not the id: Guest keeps its standard id 501 and 1301 goes unused.
    SetAccountRid(L"Guest", 1301);
    SetAccountRid(L"grace", 1302);
    for (wchar_t const* name : {L"carol", L"dave", L"erin", L"frank"})
        EXPECT_EQ(Resolve(name).code, ERROR_NONE_MAPPED) << name;
    EXPECT_EQ(Resolve(L"Guest").sid, domainSid + L"-501");
    EXPECT_EQ(Resolve(L"grace").sid, domainSid + L"-1302");
    std::vector<BYTE> shared = Sid((domainSid + L"-1300").c_str());
    EXPECT_EQ(NamesOf(shared).code, ERROR_NONE_MAPPED);
    std::vector<BYTE> admin = Sid((domainSid + L"-500").c_str());
    EXPECT_EQ(NamesOf(admin).name, L"Administrator");
    // Of the six entries written, grace alone remains.
    EXPECT_EQ(platform::DomainAccounts().size(), 1u);
    // Moving this computer's account onto an entry's rid takes the entry out.
    DWORD const rid = 1302;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain", L"ComputerRid", REG_DWORD,
                              &rid, sizeof rid),
              ERROR_SUCCESS);
    // The entry itself is unchanged; the clash is judged against the computer's id at the time of
    // the lookup.
    EXPECT_EQ(Resolve(L"grace").code, ERROR_NONE_MAPPED);
    EXPECT_EQ(Resolve(ExName(ComputerNameNetBIOS) + L"$").sid, domainSid + L"-1302");
}

// Puts the user's SID first and the groups after it in the order returned, so one string
// comparison checks membership, order and duplicates together. "none" stands for a principal
// without an account.
std::wstring PrincipalSummary(std::string const& principal)
{
    std::optional<platform::PrincipalAccount> const account = platform::AccountOfPrincipal(principal);
    if (!account)
        return L"none";
    std::wstring text = Text(const_cast<BYTE*>(account->user.data()));
    for (std::vector<BYTE> const& group : account->groups)
        text += L" " + Text(const_cast<BYTE*>(group.data()));
    return text;
}

// The accounts of authenticated principals of the domain's realm: users
// with Domain Users, computers with Domain Computers, each with its groups;
// nothing for anything else, however it is spelt.
TEST_F(Domain, PrincipalsOfTheRealmMapToTheirAccounts)
{
    // The same principal maps to alice further down; without a domain there is no realm to accept
    // it.
    EXPECT_EQ(PrincipalSummary("alice@CONTOSO.EXAMPLE"), L"none");
    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    // Unless set separately, the realm is the domain's DNS name in upper case.
    EXPECT_EQ(platform::CurrentDomain()->realm, L"CONTOSO.EXAMPLE");
    std::wstring const d = Text(platform::CurrentDomain()->sid.data());
    std::wstring const computer = ExName(ComputerNameNetBIOS);
    // Copies wide characters one by one into chars, which holds for an ASCII computer name.
    std::string const host(computer.begin(), computer.end());
    std::string lowerHost = host;
    for (char& c : lowerHost)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(platform::AddDomainAccount({L"alice", 1105, {L"S-1-5-32-544", L"Domain Admins"}}), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddDomainAccount({L"bob", 1106, {}}), ERROR_SUCCESS);
    // The same group is listed twice, and the expected results below contain it once.
    ASSERT_EQ(platform::AddDomainAccount({L"WKS7$", 1107, {L"S-1-5-32-544", L"S-1-5-32-544"}}), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddDomainAccount({L"gone", 1108, {L"Domain Admins"}}), ERROR_SUCCESS);
    // A name outside ASCII; the principal below spells it as UTF-8 bytes.
    ASSERT_EQ(platform::AddDomainAccount({L"élève", 1109, {}}), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddDomainAccount({L"BUILD-AGENT-NUM$", 1110, {}}), ERROR_SUCCESS);
    std::wstring const users = d + L"-513";
    std::wstring const computers = d + L"-515";

    struct Case {
        std::string principal;
        std::wstring expected;
    };
    // Realm and account names ignore case, but the service part must be exactly "host". For
    // "host/WKS7.contoso.example" the domain's DNS suffix is removed, "$" is added and the account
    // is WKS7$; a different suffix gives nothing. Standard accounts such as Administrator resolve
    // by name elsewhere but are no principals here. The two strings with a zero byte are given
    // their length, 22, because a plain literal would end at that byte.
    Case const cases[] = {
        {"alice@CONTOSO.EXAMPLE", d + L"-1105 " + users + L" S-1-5-32-544 " + d + L"-512"},
        {"Alice@contoso.example", d + L"-1105 " + users + L" S-1-5-32-544 " + d + L"-512"},
        {"bob@CONTOSO.EXAMPLE", d + L"-1106 " + users},
        {"\xc3\xa9l\xc3\xa8ve@CONTOSO.EXAMPLE", d + L"-1109 " + users},
        {"WKS7$@CONTOSO.EXAMPLE", d + L"-1107 " + computers + L" S-1-5-32-544"},
        {"host/wks7@CONTOSO.EXAMPLE", d + L"-1107 " + computers + L" S-1-5-32-544"},
        {"host/WKS7.contoso.example@CONTOSO.EXAMPLE", d + L"-1107 " + computers + L" S-1-5-32-544"},
        {host + "$@CONTOSO.EXAMPLE", d + L"-1000 " + computers},
        {"host/" + lowerHost + "@CONTOSO.EXAMPLE", d + L"-1000 " + computers},
        {"host/" + lowerHost + ".contoso.example@CONTOSO.EXAMPLE", d + L"-1000 " + computers},
        // A long host name is its computer's NetBIOS name, cut to 15 characters.
        {"host/build-agent-number-seven.contoso.example@CONTOSO.EXAMPLE", d + L"-1110 " + computers},
        // Another realm, another instance, accounts the domain does not hold.
        {"alice@FABRIKAM.EXAMPLE", L"none"},
        {"alice@CONTOSO", L"none"},
        {"HTTP/wks7@CONTOSO.EXAMPLE", L"none"},
        {"HOST/wks7@CONTOSO.EXAMPLE", L"none"},
        {"alice/admin@CONTOSO.EXAMPLE", L"none"},
        {"host/wks7.fabrikam.example@CONTOSO.EXAMPLE", L"none"},
        {"host/wks7.contoso.example.evil@CONTOSO.EXAMPLE", L"none"},
        {"host/wks8@CONTOSO.EXAMPLE", L"none"},
        {"alice$@CONTOSO.EXAMPLE", L"none"},
        {"WKS7@CONTOSO.EXAMPLE", L"none"},
        {"carol@CONTOSO.EXAMPLE", L"none"},
        {"Administrator@CONTOSO.EXAMPLE", L"none"},
        {"krbtgt@CONTOSO.EXAMPLE", L"none"},
        {"root@CONTOSO.EXAMPLE", L"none"},
        // Forms that are no plain principal.
        {"alice", L"none"},
        {"alice@", L"none"},
        {"@CONTOSO.EXAMPLE", L"none"},
        {"alice@CONTOSO.EXAMPLE@CONTOSO.EXAMPLE", L"none"},
        {"ali\\@ce@CONTOSO.EXAMPLE", L"none"},
        {"host\\/wks7@CONTOSO.EXAMPLE", L"none"},
        {"alice\\@CONTOSO.EXAMPLE", L"none"},
        {"host/@CONTOSO.EXAMPLE", L"none"},
        {"/wks7@CONTOSO.EXAMPLE", L"none"},
        {"host//wks7@CONTOSO.EXAMPLE", L"none"},
        {"host/wks7/x@CONTOSO.EXAMPLE", L"none"},
        {"alice@CONTOSO.EXAMPLE/x", L"none"},
        {std::string("alice\0@CONTOSO.EXAMPLE", 22), L"none"},
        {std::string("alice@CONTOSO.EXAMPLE\0", 22), L"none"},
        {"alice\n@CONTOSO.EXAMPLE", L"none"},
        {"\xc3@CONTOSO.EXAMPLE", L"none"},
        {"a,b@CONTOSO.EXAMPLE", L"none"},
        {"host/wks7.@CONTOSO.EXAMPLE", L"none"},
        {"host/.contoso.example@CONTOSO.EXAMPLE", L"none"},
        {std::string(1100, 'a') + "@CONTOSO.EXAMPLE", L"none"},
        {"", L"none"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(PrincipalSummary(c.principal), c.expected) << c.principal;

    // A group that no longer names anything is left out; the realm is a
    // setting of its own, and the domain's names and SID stay as they were.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain\\Accounts\\gone", L"Groups",
                              REG_MULTI_SZ, u"No Such Group\0Domain Admins\0", 58),
              ERROR_SUCCESS);
    // The 58 bytes written above are 29 UTF-16 units: 14 for each name with its terminator and one
    // that closes the list. The unknown group comes first, so the result also shows that reading
    // goes on after it.
    EXPECT_EQ(PrincipalSummary("gone@CONTOSO.EXAMPLE"), d + L"-1108 " + users + L" " + d + L"-512");
    SetText(L"Realm", L"CORP.TEST");
    // The new realm replaces the one derived from the DNS name, so the former spelling stops
    // working.
    EXPECT_EQ(PrincipalSummary("bob@CONTOSO.EXAMPLE"), L"none");
    EXPECT_EQ(PrincipalSummary("bob@CORP.TEST"), d + L"-1106 " + users);
    EXPECT_EQ(platform::CurrentDomain()->dnsName, L"contoso.example");
    EXPECT_EQ(Text(platform::CurrentDomain()->sid.data()), d);
}

// Needs no machine root, so it uses no fixture. GPTR asks for a fixed, zeroed block, and the loop
// checks the zeroing byte by byte.
TEST(GlobalHeap, FixedBlocksOnly)
{
    void* block = GlobalAlloc(GPTR, 68);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 68; ++i)
        EXPECT_EQ(static_cast<BYTE*>(block)[i], 0);
    // GlobalFree reports success with null and failure by giving the handle back, as the last case
    // does with the address of a local variable.
    EXPECT_EQ(GlobalFree(block), nullptr);
    // Movable memory is refused instead of being served as a fixed block.
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    int local = 0;
    EXPECT_EQ(GlobalFree(&local), &local);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
