// The access check over descriptors written in SDDL, with tokens of the
// account store; the descriptor bytes compared with Samba's SDDL parser.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_rights.h"
#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/scoped_machine_root.h"
#include "platform/security_descriptor.h"
#include "platform/sid.h"
#include "platform/sid_string.h"

namespace {

constexpr wchar_t kUser[] = L"S-1-5-21-1-2-3-1107";
constexpr wchar_t kGroup[] = L"S-1-5-21-1-2-3-513";
constexpr wchar_t kDenyOnly[] = L"S-1-5-32-544";

std::vector<BYTE> Sid(std::wstring const& text) { return platform::SidFromString(text); }

// An impersonation token of kUser with kGroup enabled and the administrators
// for deny only (besides Everyone, Authenticated Users and Users).
HANDLE ClientToken()
{
    std::vector<BYTE> user = Sid(kUser);
    std::vector<BYTE> group = Sid(kGroup);
    PSID groups[] = {group.data()};
    HANDLE const primary = platform::CreateAccountToken(user.data(), groups, 1);
    HANDLE impersonation = nullptr;
    EXPECT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                 &impersonation));
    CloseHandle(primary);
    return impersonation;
}

struct Outcome {
    BOOL ran;
    DWORD error; // when it did not run, or ERROR_ACCESS_DENIED when refused
    DWORD granted;
};

Outcome Evaluate(std::vector<BYTE> descriptor, HANDLE token, DWORD desired, GENERIC_MAPPING mapping = {},
            DWORD privilegeLength = sizeof(PRIVILEGE_SET))
{
    std::vector<BYTE> privileges(privilegeLength + 1);
    DWORD length = privilegeLength;
    DWORD granted = 0xDEAD;
    BOOL status = FALSE;
    BOOL const ran = AccessCheck(descriptor.data(), token, desired, &mapping,
                                 reinterpret_cast<PRIVILEGE_SET*>(privileges.data()), &length, &granted, &status);
    DWORD const error = GetLastError();
    if (!ran)
        return {FALSE, error, 0};
    return {TRUE, status ? ERROR_SUCCESS : error, status ? granted : 0};
}

TEST(AccessCheck, DescriptorTable)
{
    platform::ScopedMachineRoot const root;
    HANDLE const token = ClientToken();
    GENERIC_MAPPING const files{0x120089, 0x120116, 0x1200A0, 0x1F01FF};
    struct Case {
        std::wstring sddl;
        DWORD desired;
        bool useFileMapping;
        DWORD error, granted;
    } const cases[] = {
        // Allow ACEs add up; MAXIMUM_ALLOWED gives their union.
        {L"D:(A;;0x1;;;WD)(A;;0x4;;;S-1-5-21-1-2-3-513)", MAXIMUM_ALLOWED, false, ERROR_SUCCESS, 0x5},
        {L"D:(A;;0x1;;;WD)(A;;RC;;;AU)", MAXIMUM_ALLOWED, false, ERROR_SUCCESS, 0x20001},
        {L"D:(A;;0x1;;;WD)(A;;0x4;;;WD)", 0x4, false, ERROR_SUCCESS, 0x4},
        {L"D:(A;;0x1;;;WD)", 0x5, false, ERROR_ACCESS_DENIED, 0},
        // A deny counts only before the allow it meets.
        {L"D:(D;;0x4;;;S-1-5-21-1-2-3-1107)(A;;0x7;;;WD)", MAXIMUM_ALLOWED, false, ERROR_SUCCESS, 0x3},
        {L"D:(D;;0x4;;;S-1-5-21-1-2-3-1107)(A;;0x7;;;WD)", 0x4, false, ERROR_ACCESS_DENIED, 0},
        {L"D:(A;;0x7;;;WD)(D;;0x4;;;S-1-5-21-1-2-3-1107)", MAXIMUM_ALLOWED, false, ERROR_SUCCESS, 0x7},
        // Inherit-only ACEs take no part; a deny-only group meets denies alone.
        {L"D:(A;IO;0x7;;;WD)(A;;0x1;;;WD)", MAXIMUM_ALLOWED, false, ERROR_SUCCESS, 0x1},
        {L"D:(A;OICI;0x7;;;WD)", MAXIMUM_ALLOWED, false, ERROR_SUCCESS, 0x7},
        {L"D:(A;;0x7;;;S-1-5-21-1-2-3-9999)", MAXIMUM_ALLOWED, false, ERROR_ACCESS_DENIED, 0},
        // The owner's implicit rights, also alone.
        {L"O:S-1-5-21-1-2-3-1107D:(A;;0x1;;;WD)", MAXIMUM_ALLOWED, false, ERROR_SUCCESS, 0x1 | READ_CONTROL | WRITE_DAC},
        {L"O:S-1-5-21-1-2-3-1107D:", MAXIMUM_ALLOWED, false, ERROR_SUCCESS, READ_CONTROL | WRITE_DAC},
        {L"O:SYD:(A;;0x1;;;WD)", MAXIMUM_ALLOWED, false, ERROR_SUCCESS, 0x1},
        // An empty DACL grants nothing, a NULL DACL everything asked.
        {L"D:", MAXIMUM_ALLOWED, false, ERROR_ACCESS_DENIED, 0},
        {L"D:", 0x1, false, ERROR_ACCESS_DENIED, 0},
        {L"D:NO_ACCESS_CONTROL", 0x1F, false, ERROR_SUCCESS, 0x1F},
        {L"D:NO_ACCESS_CONTROL", MAXIMUM_ALLOWED, true, ERROR_SUCCESS, 0x1F01FF},
        {L"O:BA", MAXIMUM_ALLOWED | 0x2, true, ERROR_SUCCESS, 0x1F01FF},
        // Generic rights in ACEs are mapped; in the request they must be mapped already.
        {L"D:(A;;GR;;;WD)", MAXIMUM_ALLOWED, true, ERROR_SUCCESS, 0x120089},
        {L"D:(A;;GA;;;WD)", MAXIMUM_ALLOWED, false, ERROR_ACCESS_DENIED, 0},
        {L"D:(A;;GA;;;WD)", GENERIC_READ, true, ERROR_GENERIC_NOT_MAPPED, 0},
        {L"D:(A;;FA;;;WD)", ACCESS_SYSTEM_SECURITY, false, ERROR_ACCESS_DENIED, 0},
    };
    for (Case const& c : cases) {
        std::vector<BYTE> const descriptor = platform::SecurityDescriptorFromSddl(c.sddl);
        ASSERT_FALSE(descriptor.empty()) << c.sddl;
        Outcome const got = Evaluate(descriptor, token, c.desired, c.useFileMapping ? files : GENERIC_MAPPING{});
        EXPECT_EQ(c.error, got.error) << c.sddl;
        EXPECT_EQ(c.granted, got.granted) << c.sddl;
        EXPECT_EQ(c.error != ERROR_GENERIC_NOT_MAPPED, static_cast<bool>(got.ran)) << c.sddl;
    }
    CloseHandle(token);
}

TEST(AccessCheck, RefusalsBeforeTheCheck)
{
    platform::ScopedMachineRoot const root;
    HANDLE const token = ClientToken();
    std::vector<BYTE> const good = platform::SecurityDescriptorFromSddl(L"D:(A;;0x1;;;WD)");

    // A primary token.
    std::vector<BYTE> user = Sid(kUser);
    HANDLE const primary = platform::CreateAccountToken(user.data());
    EXPECT_EQ(ERROR_NO_IMPERSONATION_TOKEN, Evaluate(good, primary, 0x1).error);
    CloseHandle(primary);

    // A short privilege set, with the length it needs.
    {
        std::vector<BYTE> privileges(8);
        DWORD length = 8, granted = 0;
        BOOL status = FALSE;
        GENERIC_MAPPING mapping{};
        EXPECT_FALSE(AccessCheck(const_cast<BYTE*>(good.data()), token, 0x1, &mapping,
                                 reinterpret_cast<PRIVILEGE_SET*>(privileges.data()), &length, &granted, &status));
        EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
        EXPECT_EQ(20u, length);
    }

    // Malformed descriptors.
    std::vector<std::vector<BYTE>> broken;
    std::vector<BYTE> revision = good;
    revision[0] = 2;
    broken.push_back(revision);
    std::vector<BYTE> absolute = good;
    absolute[3] &= 0x7F; // not self-relative
    broken.push_back(absolute);
    std::vector<BYTE> aceCount = good;
    aceCount[good[16] + 4] = 9; // more ACEs than the ACL holds
    broken.push_back(aceCount);
    std::vector<BYTE> sid = good;
    sid[good[16] + 8 + 8 + 1] = 40; // a SID with 40 sub-authorities
    broken.push_back(sid);
    for (auto const& descriptor : broken) {
        EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, Evaluate(descriptor, token, 0x1).error);
        EXPECT_FALSE(platform::IsValidSecurityDescriptorBytes(descriptor.data(), descriptor.size()));
    }
    EXPECT_TRUE(platform::IsValidSecurityDescriptorBytes(good.data(), good.size()));
    EXPECT_FALSE(platform::IsValidSecurityDescriptorBytes(good.data(), good.size() - 1)) << "cut short";

    // A deny-only group meets a deny and never an allow.
    EXPECT_EQ(ERROR_SUCCESS, Evaluate(platform::SecurityDescriptorFromSddl(L"D:(A;;0x3;;;S-1-5-21-1-2-3-513)"), token,
                                 MAXIMUM_ALLOWED)
                                 .error);
    CloseHandle(token);
}

std::string Hex(std::vector<BYTE> const& bytes)
{
    std::string text;
    char digits[3];
    for (BYTE b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

std::vector<std::wstring> PrincipalTokenSids(HANDLE token, TOKEN_INFORMATION_CLASS kind)
{
    DWORD length = 0;
    GetTokenInformation(token, kind, nullptr, 0, &length);
    std::vector<BYTE> buffer(length);
    if (!GetTokenInformation(token, kind, buffer.data(), length, &length))
        return {L"error"};
    if (kind == TokenUser)
        return {platform::SidToString(reinterpret_cast<TOKEN_USER const*>(buffer.data())->User.Sid)};
    auto const* groups = reinterpret_cast<TOKEN_GROUPS const*>(buffer.data());
    std::vector<std::wstring> texts;
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        texts.push_back(platform::SidToString(groups->Groups[i].Sid));
    return texts;
}

// The token of an authenticated principal holds its account and the groups
// the domain gives it, and a descriptor granting the administrators grants
// the principal made one of them, and nobody else.
TEST(AccessCheck, PrincipalTokensHoldTheirAccountsGroups)
{
    platform::ScopedMachineRoot const root;
    ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
    std::wstring const d = platform::SidToString(platform::CurrentDomain()->sid.data());
    ASSERT_EQ(ERROR_SUCCESS, platform::AddDomainAccount({L"alice", 1105, {L"S-1-5-32-544"}}));
    ASSERT_EQ(ERROR_SUCCESS, platform::AddDomainAccount({L"bob", 1106, {}}));
    ASSERT_EQ(ERROR_SUCCESS, platform::AddDomainAccount({L"WKS7$", 1107, {}}));
    std::vector<BYTE> const consoles = platform::SecurityDescriptorFromSddl(L"D:(A;;0x1F7F;;;S-1-5-32-544)");
    std::vector<std::wstring> const standard{L"S-1-1-0", L"S-1-5-11", L"S-1-5-32-545"};
    struct Case {
        char const* principal;
        std::wstring user;
        std::vector<std::wstring> groups;
        DWORD outcome;
    };
    Case const cases[] = {
        {"alice@ALPHA.TEST", d + L"-1105", {d + L"-513", L"S-1-5-32-544"}, ERROR_SUCCESS},
        {"bob@ALPHA.TEST", d + L"-1106", {d + L"-513"}, ERROR_ACCESS_DENIED},
        {"host/wks7@ALPHA.TEST", d + L"-1107", {d + L"-515"}, ERROR_ACCESS_DENIED},
    };
    for (Case const& c : cases) {
        HANDLE const primary = platform::CreatePrincipalToken(c.principal);
        ASSERT_NE(primary, nullptr) << c.principal;
        EXPECT_EQ(PrincipalTokenSids(primary, TokenUser), std::vector<std::wstring>{c.user}) << c.principal;
        std::vector<std::wstring> groups = c.groups;
        groups.insert(groups.end(), standard.begin(), standard.end());
        EXPECT_EQ(PrincipalTokenSids(primary, TokenGroups), groups) << c.principal;
        HANDLE impersonation = nullptr;
        ASSERT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                     &impersonation));
        Outcome const got = Evaluate(consoles, impersonation, 0x1);
        EXPECT_TRUE(got.ran) << c.principal;
        EXPECT_EQ(got.error, c.outcome) << c.principal;
        CloseHandle(impersonation);
        CloseHandle(primary);
    }
    SetLastError(0);
    EXPECT_EQ(platform::CreatePrincipalToken("carol@ALPHA.TEST"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    EXPECT_EQ(platform::CreatePrincipalToken("alice@OTHER.TEST"), nullptr);
}

TEST(Sddl, BytesAsSambaWritesThem)
{
    // "FA" is Windows' FILE_ALL_ACCESS, 0x1F01FF (Samba reads it as 0x1FF).
    EXPECT_EQ(platform::SecurityDescriptorFromSddl(L"D:(A;;FA;;;WD)"),
              platform::SecurityDescriptorFromSddl(L"D:(A;;0x1F01FF;;;WD)"));
    std::wstring const texts[] = {
        L"O:BAG:SYD:(A;;0x5;;;WD)(D;IO;GA;;;S-1-5-21-1-2-3-1000)",
        L"D:P(A;OICI;0x1f01ff;;;AU)(A;CIIO;GR;;;BU)",
        L"O:S-1-5-21-7-8-9-500D:(D;;0x10000;;;WD)(A;;RCWDWO;;;SY)",
        L"G:BUD:",
        L"D:(A;NP;0xffffffff;;;S-1-5-32-544)",
    };
    std::string script = "from samba.dcerpc import security\nfrom samba.ndr import ndr_pack\n"
                         "for s in [";
    for (auto const& text : texts)
        script += "'" + std::string(text.begin(), text.end()) + "',";
    // Samba writes the DACL's revision as 4, the directory's; Windows writes
    // 2 for ACLs without object ACEs. Everything else must be the same bytes.
    script += "]:\n    b = bytearray(ndr_pack(security.descriptor.from_sddl(s, security.dom_sid('S-1-5-21-9-9-9'))))\n"
              "    d = int.from_bytes(b[16:20], 'little')\n"
              "    if d: b[d] = 2\n"
              "    print(b.hex())\n";
    FILE* pipe = ::popen(("/usr/bin/python3 -c \"" + script + "\" 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ASSERT_EQ(0, ::pclose(pipe)) << output;
    std::string expected;
    for (auto const& text : texts) {
        std::vector<BYTE> const bytes = platform::SecurityDescriptorFromSddl(text);
        ASSERT_FALSE(bytes.empty()) << std::string(text.begin(), text.end());
        expected += Hex(bytes) + "\n";
    }
    EXPECT_EQ(expected, output);

    for (wchar_t const* bad : {L"D:(A;;0x1;;;XX)", L"D:(Q;;0x1;;;WD)", L"D:(A;;0x1;;WD)", L"X:BA", L"O:", L"D:(A;;ZZ;;;WD)"})
        EXPECT_TRUE(platform::SecurityDescriptorFromSddl(bad).empty()) << std::wstring(bad).size();
}

} // namespace
