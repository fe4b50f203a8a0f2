/*
 * Tests the account lookups in both directions, from SID to name and from name to SID, along with
 * the mapping of host users and groups to SIDs. The fixture gives a test its own machine root, so
 * the machine SID made in one test is not the one another sees. Expected SIDs are mostly built
 * from that machine SID plus a relative id, because its values are not known beforehand. User and
 * group names come from the host the test runs on, so entries that may be missing there are passed
 * over.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lookup_support.h"
#include "platform/account_store.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/scoped_machine_root.h"

using namespace security_test;

namespace {

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. On success size changes from the buffer's capacity to the length without the
// terminator, which is what the string is built from.
std::wstring ComputerName()
{
    wchar_t name[64];
    DWORD size = 64;
    EXPECT_TRUE(GetComputerNameW(name, &size));
    return std::wstring(name, size);
}

// Turns one char into one wchar_t, which is right for ASCII text such as "root" or a printed SID
// but does not decode UTF-8.
std::wstring Widen(char const* text) { return std::wstring(text, text + std::strlen(text)); }

// The root member is constructed before the test body and destroyed after it, so the body runs
// wholly within one machine root.
class Accounts : public ::testing::Test {
protected:
    platform::ScopedMachineRoot root;
};

TEST_F(Accounts, WellKnownSidsHaveTheirWindowsNames)
{
    struct Case {
        wchar_t const* sid;
        wchar_t const* name;
        wchar_t const* domain;
        SID_NAME_USE use;
    };
    Case const cases[] = {
        {L"S-1-5-18", L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"S-1-5-19", L"LOCAL SERVICE", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"S-1-5-11", L"Authenticated Users", L"NT AUTHORITY", SidTypeWellKnownGroup},
        {L"S-1-1-0", L"Everyone", L"", SidTypeWellKnownGroup},
        {L"S-1-3-0", L"CREATOR OWNER", L"", SidTypeWellKnownGroup},
        {L"S-1-5-32", L"BUILTIN", L"BUILTIN", SidTypeDomain},
        {L"S-1-5-32-544", L"Administrators", L"BUILTIN", SidTypeAlias},
        {L"S-1-5-32-545", L"Users", L"BUILTIN", SidTypeAlias},
        {L"S-1-16-12288", L"High Mandatory Level", L"Mandatory Label", SidTypeLabel},
    };
    for (Case const& c : cases) {
        std::vector<BYTE> sid = Sid(c.sid);
        Names const names = NamesOf(sid);
        EXPECT_EQ(names.code, 0u) << c.sid;
        EXPECT_EQ(names.name, c.name) << c.sid;
        EXPECT_EQ(names.domain, c.domain) << c.sid;
        EXPECT_EQ(names.use, c.use) << c.sid;

        // Back by the plain name, the qualified one, and in other case.
        for (std::wstring const& name : {std::wstring(c.name), std::wstring(c.domain) + L"\\" + c.name}) {
            Resolved const back = Resolve(name);
            EXPECT_EQ(back.code, 0u) << name;
            EXPECT_EQ(back.sid, c.sid) << name;
            EXPECT_EQ(back.domain, c.domain) << name;
            EXPECT_EQ(back.use, c.use) << name;
        }
    }
    // Case is ignored in the domain part as well as in the account part.
    EXPECT_EQ(Resolve(L"nt authority\\system").sid, L"S-1-5-18");
    EXPECT_EQ(Resolve(L"builtin\\ADMINISTRATORS").sid, L"S-1-5-32-544");
    // A name belongs to its own domain only.
    EXPECT_EQ(Resolve(L"BUILTIN\\SYSTEM").code, ERROR_NONE_MAPPED);
    EXPECT_EQ(Resolve(L"NT AUTHORITY\\Everyone").code, ERROR_NONE_MAPPED);
}

TEST_F(Accounts, MachineSidIsMadeOncePerMachineRoot)
{
    std::vector<BYTE> sid = platform::MachineDomainSid();
    std::wstring const text = Text(sid.data());
    ASSERT_EQ(text.rfind(L"S-1-5-21-", 0), 0u) << text;
    // Four values follow the 8-byte header: 21 and the three that identify the machine, so 8 + 4 *
    // 4 = 24.
    EXPECT_EQ(sid.size(), 24u);
    EXPECT_EQ(platform::MachineDomainSid(), sid);

    // The SID is kept as one line of text under the root, in the same form that Text prints.
    std::ifstream file(root.Path() + "/security/machine_sid");
    std::string line;
    ASSERT_TRUE(std::getline(file, line));
    EXPECT_EQ(Widen(line.c_str()), text);

    // A second root takes over while the first still exists, and the machine SID changes with it.
    platform::ScopedMachineRoot other;
    EXPECT_NE(platform::MachineDomainSid(), sid);
}

// A domain SID resolves to the computer's name in both the name and the domain field, and that
// name alone leads back to the SID.
TEST_F(Accounts, TheMachineDomainIsNamedAfterTheComputer)
{
    std::vector<BYTE> machine = platform::MachineDomainSid();
    Names const names = NamesOf(machine);
    EXPECT_EQ(names.code, 0u);
    EXPECT_EQ(names.name, ComputerName());
    EXPECT_EQ(names.domain, ComputerName());
    EXPECT_EQ(names.use, SidTypeDomain);

    Resolved const back = Resolve(ComputerName());
    EXPECT_EQ(back.code, 0u);
    EXPECT_EQ(back.sid, Text(machine.data()));
    EXPECT_EQ(back.use, SidTypeDomain);
}

// Users sit at uid + 1000 and groups at gid + 0x80000000, so the two never share a relative id and
// a SID tells which sort it is. For example, 65534 becomes 66534 as a user and 2147549182 as a
// group.
TEST_F(Accounts, HostUsersAndGroupsMapToRelativeIds)
{
    std::wstring const machine = Text(platform::MachineDomainSid().data());
    EXPECT_EQ(Text(platform::UserSid(0).data()), machine + L"-1000");
    EXPECT_EQ(Text(platform::UserSid(65534).data()), machine + L"-66534");
    EXPECT_EQ(Text(platform::GroupSid(0).data()), machine + L"-2147483648");
    EXPECT_EQ(Text(platform::GroupSid(65534).data()), machine + L"-2147549182");
    // This uid plus 1000 is 0x80000000, the id of group 0, so it gets no SID.
    EXPECT_TRUE(platform::UserSid(0x7FFFFFFFu - 999).empty());
    // Adding the group base to this gid would go past 32 bits and wrap to 0.
    EXPECT_TRUE(platform::GroupSid(0x80000000u).empty());

    for (uid_t uid : {0u, 1000u, 65534u}) {
        std::vector<BYTE> sid = platform::UserSid(uid);
        // The same number is tried as uid and as gid, and each SID must be refused by the other
        // reverse mapping.
        EXPECT_EQ(platform::UidFromSid(sid.data()), uid);
        EXPECT_FALSE(platform::GidFromSid(sid.data()));
        std::vector<BYTE> group = platform::GroupSid(uid);
        EXPECT_EQ(platform::GidFromSid(group.data()), uid);
        EXPECT_FALSE(platform::UidFromSid(group.data()));
    }
    // A SID outside the machine domain has no uid, even though its last value could be read as a
    // number.
    std::vector<BYTE> builtin = Sid(L"S-1-5-32-544");
    EXPECT_FALSE(platform::UidFromSid(builtin.data()));
    // One below the first user id; subtracting 1000 would wrap around instead of giving a uid.
    std::vector<BYTE> belowUsers = Sid((machine + L"-999").c_str());
    EXPECT_FALSE(platform::UidFromSid(belowUsers.data()));
}

TEST_F(Accounts, RootAndNobodyAreLocalUsers)
{
    std::wstring const computer = ComputerName();
    for (char const* user : {"root", "nobody"}) {
        passwd const* entry = getpwnam(user);
        if (!entry)
            continue;
        // Copied at once, because getpwnam returns shared storage that a later passwd lookup may
        // overwrite.
        uid_t const uid = entry->pw_uid;
        std::vector<BYTE> sid = platform::UserSid(uid);
        Names const names = NamesOf(sid);
        EXPECT_EQ(names.code, 0u) << user;
        EXPECT_EQ(names.name, Widen(user));
        EXPECT_EQ(names.domain, computer);
        EXPECT_EQ(names.use, SidTypeUser);

        for (std::wstring const& name : {Widen(user), computer + L"\\" + Widen(user)}) {
            Resolved const back = Resolve(name);
            EXPECT_EQ(back.code, 0u) << name;
            EXPECT_EQ(back.sid, Text(sid.data())) << name;
            EXPECT_EQ(back.domain, computer) << name;
            EXPECT_EQ(back.use, SidTypeUser) << name;
        }
    }
    // Names compare without regard to case; the store keeps the host's spelling.
    Resolved const upper = Resolve(L"ROOT");
    EXPECT_EQ(upper.code, 0u);
    EXPECT_EQ(upper.sid, Text(platform::UserSid(0).data()));
}

TEST_F(Accounts, HostGroupsAreLocalAliases)
{
    std::wstring const computer = ComputerName();
    // The root group shares its name with the root user: reached by SID.
    std::vector<BYTE> rootGroup = platform::GroupSid(0);
    Names const names = NamesOf(rootGroup);
    EXPECT_EQ(names.code, 0u);
    // The expected name is read from the host, since group 0 need not be called root.
    EXPECT_EQ(names.name, Widen(getgrgid(0)->gr_name));
    EXPECT_EQ(names.domain, computer);
    EXPECT_EQ(names.use, SidTypeAlias);

    group const* nogroup = getgrnam("nogroup");
    // Skipping leaves the test here; the checks on group 0 above have already run.
    if (!nogroup)
        GTEST_SKIP() << "no group nogroup on this host";
    // Taken out of the shared group entry before the lookups below can query the group database
    // again.
    gid_t const gid = nogroup->gr_gid;
    std::wstring const expected = Text(platform::GroupSid(gid).data());
    for (std::wstring const& name : {std::wstring(L"nogroup"), computer + L"\\NoGroup"}) {
        Resolved const back = Resolve(name);
        EXPECT_EQ(back.code, 0u) << name;
        EXPECT_EQ(back.sid, expected) << name;
        EXPECT_EQ(back.domain, computer);
        EXPECT_EQ(back.use, SidTypeAlias);
    }
    std::vector<BYTE> sid = platform::GroupSid(gid);
    EXPECT_EQ(NamesOf(sid).name, L"nogroup");
}

TEST_F(Accounts, UnknownSidsAndNamesMapToNothing)
{
    std::wstring const machine = Text(platform::MachineDomainSid().data());
    // Near misses: an id just under the user range, a SID with two values after the domain, a user
    // id in a foreign domain, and two SIDs without a row in the fixed table.
    for (std::wstring const& text : {machine + L"-999", machine + L"-1-2", std::wstring(L"S-1-5-21-9-9-9-1000"),
                                     std::wstring(L"S-1-5-99"), std::wstring(L"S-1-7-0")}) {
        std::vector<BYTE> sid = Sid(text.c_str());
        EXPECT_EQ(NamesOf(sid).code, ERROR_NONE_MAPPED) << text;
    }
    // A uid the host does not have.
    uid_t unused = 4000000;
    while (getpwuid(unused))
        ++unused;
    // The mapping is plain arithmetic and gives a SID for a uid without an account; it is the name
    // lookup that has to fail.
    std::vector<BYTE> missing = platform::UserSid(unused);
    EXPECT_EQ(NamesOf(missing).code, ERROR_NONE_MAPPED);

    // The last of these names an existing user under an unknown domain, so an unknown qualifier
    // must not be dropped and the rest looked up alone.
    for (wchar_t const* name : {L"no-such-account-anywhere", L"", L"\\", L"NT AUTHORITY\\", L"NOWHERE\\root"})
        EXPECT_EQ(Resolve(name).code, ERROR_NONE_MAPPED) << name;
}

TEST_F(Accounts, SmallBuffersReportTheNeededSizesAndStayUntouched)
{
    std::vector<BYTE> system = Sid(L"S-1-5-18");
    SID_NAME_USE use = SidTypeInvalid;
    DWORD nameSize = 0;
    DWORD domainSize = 0;
    // Null buffers with zero sizes ask for the sizes, and those include the terminators.
    EXPECT_FALSE(LookupAccountSidW(nullptr, system.data(), nullptr, &nameSize, nullptr, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameSize, 7u);   // "SYSTEM" and its terminator
    EXPECT_EQ(domainSize, 13u); // "NT AUTHORITY"

    // One character short of the domain: nothing is written.
    wchar_t name[16];
    wchar_t domain[16];
    std::wmemset(name, L'#', 16);
    std::wmemset(domain, L'#', 16);
    nameSize = 7;
    domainSize = 12;
    // The name would fit exactly in 7, so the domain alone is short here, and still the name
    // buffer must keep its fill character.
    EXPECT_FALSE(LookupAccountSidW(nullptr, system.data(), name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameSize, 7u);
    EXPECT_EQ(domainSize, 13u);
    EXPECT_EQ(name[0], L'#');
    EXPECT_EQ(domain[0], L'#');

    // Passes the sizes the failed call reported. On success they become lengths without the
    // terminator, so 7 and 13 turn into 6 and 12.
    ASSERT_TRUE(LookupAccountSidW(nullptr, system.data(), name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(nameSize, 6u);
    EXPECT_EQ(domainSize, 12u);
    EXPECT_STREQ(name, L"SYSTEM");
    EXPECT_STREQ(domain, L"NT AUTHORITY");

    // Name to SID: no SID buffer gives the SID's size.
    DWORD sidSize = 0;
    domainSize = 0;
    EXPECT_FALSE(LookupAccountNameW(nullptr, L"Administrators", nullptr, &sidSize, nullptr, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Two values give 8 + 4 * 2 = 16 bytes.
    EXPECT_EQ(sidSize, 16u);
    EXPECT_EQ(domainSize, 8u);
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    // One byte short for the SID, while domainSize still holds the 8 reported above and is enough
    // for "BUILTIN".
    sidSize = 15;
    EXPECT_FALSE(LookupAccountNameW(nullptr, L"Administrators", sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sid[0], 0);
    ASSERT_TRUE(LookupAccountNameW(nullptr, L"Administrators", sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(Text(sid), L"S-1-5-32-544");
    EXPECT_EQ(domainSize, 7u);
    EXPECT_EQ(use, SidTypeAlias);

    // Unmapped: buffers untouched as well.
    std::wmemset(domain, L'#', 16);
    std::memset(sid, 0, sizeof sid);
    sidSize = sizeof sid;
    domainSize = 16;
    EXPECT_FALSE(LookupAccountNameW(nullptr, L"no-such-account", sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    EXPECT_EQ(sid[0], 0);
    EXPECT_EQ(domain[0], L'#');
}

TEST_F(Accounts, BadArgumentsAndOtherSystems)
{
    std::vector<BYTE> system = Sid(L"S-1-5-18");
    wchar_t name[64];
    wchar_t domain[64];
    DWORD nameSize = 64;
    DWORD domainSize = 64;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountSidW(nullptr, nullptr, name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    std::vector<BYTE> bad = system;
    // The first byte of a SID is its revision, which must be 1; 9 makes it invalid while the
    // length stays right.
    bad[0] = 9;
    EXPECT_FALSE(LookupAccountSidW(nullptr, bad.data(), name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    EXPECT_FALSE(LookupAccountSidW(L"\\\\ELSEWHERE-9", system.data(), name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    std::wstring const self = ComputerName();
    // The computer's own name is accepted as the system to ask, the same as null.
    EXPECT_TRUE(LookupAccountSidW(self.c_str(), system.data(), name, &nameSize, domain, &domainSize, &use));

    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    EXPECT_FALSE(LookupAccountNameW(nullptr, nullptr, sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Accounts, AnsiFormsCountBytes)
{
    std::vector<BYTE> system = Sid(L"S-1-5-18");
    char name[32];
    char domain[32];
    DWORD nameSize = 0;
    DWORD domainSize = 0;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountSidA(nullptr, system.data(), nullptr, &nameSize, nullptr, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameSize, 7u);
    EXPECT_EQ(domainSize, 13u);
    ASSERT_TRUE(LookupAccountSidA(nullptr, system.data(), name, &nameSize, domain, &domainSize, &use));
    EXPECT_STREQ(name, "SYSTEM");
    EXPECT_STREQ(domain, "NT AUTHORITY");

    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    // Set back to the full capacity, because the call before left the length of "NT AUTHORITY" in
    // it.
    domainSize = sizeof domain;
    ASSERT_TRUE(LookupAccountNameA(nullptr, "root", sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(Text(sid), Text(platform::UserSid(0).data()));
    EXPECT_EQ(use, SidTypeUser);
}

} // namespace
