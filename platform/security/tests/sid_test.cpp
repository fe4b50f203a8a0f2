/*
 * Checks SIDs in their three forms: binary layout, text, and the predefined kinds. The local
 * helpers move between text and byte vectors, so most cases convert a literal, compare exact bytes
 * or convert back. Refusals are checked along with the last error they set, which is read right
 * after the failing call, before another call can replace it. Limits are probed from both sides
 * where they matter: fifteen sub-authorities pass and sixteen fail, and a copy needs every byte of
 * the SID.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/sid.h"
#include "platform/sid_string.h"
#include "platform/well_known_sid.h"

namespace {

// The length is computed from the SID's own sub-authority count, so the pointer must refer to a
// valid SID.
std::vector<BYTE> Bytes(PSID sid) { return {static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid)}; }

std::vector<BYTE> FromText(wchar_t const* text)
{
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid))
        return {};
    std::vector<BYTE> bytes = Bytes(sid);
    EXPECT_EQ(LocalFree(sid), nullptr);
    return bytes;
}

std::wstring ToText(std::vector<BYTE>& sid)
{
    wchar_t* text = nullptr;
    // The error code becomes part of the text, so a failed comparison prints why the conversion
    // failed.
    if (!ConvertSidToStringSidW(sid.data(), &text))
        return L"<fail " + std::to_wstring(GetLastError()) + L">";
    std::wstring result(text);
    EXPECT_EQ(LocalFree(text), nullptr);
    return result;
}

TEST(SidLayout, BinaryFormMatchesWindowsBytes)
{
    struct Case {
        wchar_t const* text;
        std::vector<BYTE> bytes;
    };
    // In S-1-5-32-544 the bytes are revision 1, count 2, six authority bytes ending in 5, then 32
    // and 544 as little-endian 32-bit numbers. 544 is 0x220, hence 0x20, 0x02, 0, 0, and the whole
    // takes 8 + 2 * 4 = 16 bytes.
    Case const cases[] = {
        {L"S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
        {L"S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}},
        {L"S-1-1-0", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {L"S-1-5", {1, 0, 0, 0, 0, 0, 0, 5}},
        {L"S-1-5-21-4294967295-16909060-1-1000",
         {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 1, 0, 0, 0, 0xE8, 3, 0, 0}},
        // Authorities of 2^32 and more are written in hexadecimal, big-endian in the bytes.
        {L"S-1-0x010203040506-7", {1, 1, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0}},
        {L"S-1-4294967295", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (Case const& c : cases) {
        std::vector<BYTE> bytes = FromText(c.text);
        EXPECT_EQ(bytes, c.bytes) << c.text;
        EXPECT_EQ(ToText(bytes), c.text);
    }
}

TEST(SidLayout, AllocateInitializeAndTheAccessors)
{
    PSID sid = nullptr;
    // With a count of 2 only the first two values belong to the SID; a 9 leaking in would break
    // the byte comparison below.
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 9, 9, 9, 9, 9, 9, &sid));
    EXPECT_EQ(Bytes(sid), FromText(L"S-1-5-32-544"));
    EXPECT_EQ(GetLengthSid(sid), 16u);
    EXPECT_EQ(*GetSidSubAuthorityCount(sid), 2);
    EXPECT_EQ(*GetSidSubAuthority(sid, 1), 544u);
    EXPECT_EQ(GetSidIdentifierAuthority(sid)->Value[5], 5);
    // Index 2 is one past the last of two sub-authorities.
    EXPECT_EQ(GetSidSubAuthority(sid, 2), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(FreeSid(sid), nullptr);

    // The call has room for eight sub-authorities, so a count of nine is refused.
    EXPECT_FALSE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // InitializeSid leaves the sub-authorities to the caller.
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    // The fill pattern makes bytes that InitializeSid did not write recognisable afterwards.
    std::memset(buffer, 0xAB, sizeof buffer);
    ASSERT_TRUE(InitializeSid(buffer, &SECURITY_NT_AUTHORITY, 15));
    EXPECT_EQ(GetLengthSid(buffer), SECURITY_MAX_SID_SIZE);
    EXPECT_EQ(GetSidLengthRequired(15), SECURITY_MAX_SID_SIZE);
    *GetSidSubAuthority(buffer, 14) = 7;
    // Sub-authority 14 starts at 8 + 14 * 4 = 64, and its low byte comes first.
    EXPECT_EQ(buffer[64], 7);
    EXPECT_EQ(buffer[8], 0xAB);
    EXPECT_FALSE(InitializeSid(buffer, &SECURITY_NT_AUTHORITY, 16));
}

TEST(SidLayout, ValidityEqualityAndCopy)
{
    std::vector<BYTE> system = FromText(L"S-1-5-18");
    std::vector<BYTE> other = FromText(L"S-1-5-19");
    std::vector<BYTE> longer = FromText(L"S-1-5-18-0");
    EXPECT_TRUE(IsValidSid(system.data()));
    EXPECT_TRUE(EqualSid(system.data(), system.data()));
    EXPECT_FALSE(EqualSid(system.data(), other.data()));
    // Two valid but different SIDs are an answer, not a failure, so the last error reads success;
    // an invalid SID below gives ERROR_INVALID_SID instead.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The longer SID begins with the same authority and 18, so only the count and the extra zero
    // tell them apart.
    EXPECT_FALSE(EqualSid(system.data(), longer.data()));

    std::vector<BYTE> bad = system;
    bad[0] = 2; // revision
    EXPECT_FALSE(IsValidSid(bad.data()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    EXPECT_FALSE(EqualSid(bad.data(), system.data()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    // The revision is restored first, so that the count of 16 alone causes the next refusal.
    bad[0] = 1;
    bad[1] = 16; // count
    EXPECT_FALSE(IsValidSid(bad.data()));
    EXPECT_FALSE(IsValidSid(nullptr));
    EXPECT_EQ(GetLengthSid(nullptr), 0u);

    BYTE copy[12] = {};
    // S-1-5-18 takes 8 + 4 = 12 bytes, so 11 is one short.
    EXPECT_FALSE(CopySid(11, copy, system.data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(CopySid(12, copy, system.data()));
    EXPECT_TRUE(EqualSid(copy, system.data()));
}

TEST(SidText, ReadingRefusesMalformedText)
{
    // The numeric cases sit just past their limits: 4294967296 is 2^32, too large for a
    // sub-authority, and 281474976710656 is 2^48, too large for the six-byte authority. The
    // two-letter aliases are case-sensitive, so "sy" fails although SY is accepted.
    wchar_t const* const refused[] = {
        L"",
        L"S",
        L"S-",
        L"S-1",
        L"S-1-",
        L"S-2-5-18",
        L"S-1-5-",
        L"S-1-5--18",
        L"S-1-5-18-",
        L"S-1-5- 18",
        L" S-1-5-18",
        L"S-1-5-18 ",
        L"S-1-5-+18",
        L"S-1-5-4294967296",
        L"S-1-281474976710656",
        L"S-1-0x1000000000000",
        L"S-1-0x",
        L"X-1-5-18",
        L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
        L"sy",
        L"XX",
        L"BAX",
    };
    for (wchar_t const* text : refused) {
        // A marker value rather than null shows that a refused conversion leaves the output
        // pointer untouched.
        PSID sid = reinterpret_cast<PSID>(1);
        // Clearing the last error keeps the code from the previous round from satisfying the
        // check.
        SetLastError(0);
        EXPECT_FALSE(ConvertStringSidToSidW(text, &sid)) << text;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << text;
        EXPECT_EQ(sid, reinterpret_cast<PSID>(1)) << text;
    }
    PSID sid = nullptr;
    // Missing pointers are reported as a bad parameter, distinct from malformed text.
    EXPECT_FALSE(ConvertStringSidToSidW(nullptr, &sid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ConvertStringSidToSidW(L"S-1-5-18", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    std::vector<BYTE> bad = FromText(L"S-1-5-18");
    bad[0] = 3;
    wchar_t* text = nullptr;
    EXPECT_FALSE(ConvertSidToStringSidW(bad.data(), &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
}

TEST(SidText, AcceptedSpellingsComeBackInTheirStandardForm)
{
    struct Case {
        wchar_t const* text;
        wchar_t const* standard;
    };
    // Leading zeros do not mean octal: 018 reads as 18. An authority below 2^32 is written in
    // decimal even when given in hexadecimal, so 0x5 becomes 5, while 281474976710655 (2^48 - 1)
    // comes back as 0xFFFFFFFFFFFF.
    Case const cases[] = {
        {L"s-1-5-18", L"S-1-5-18"},
        {L"S-1-5-018", L"S-1-5-18"},
        {L"S-1-0x5-18", L"S-1-5-18"},
        {L"S-1-0XFFFFFFFFFFFF", L"S-1-0xFFFFFFFFFFFF"},
        {L"S-1-281474976710655", L"S-1-0xFFFFFFFFFFFF"},
        {L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
        {L"SY", L"S-1-5-18"},
        {L"BA", L"S-1-5-32-544"},
        {L"WD", L"S-1-1-0"},
        {L"AU", L"S-1-5-11"},
        {L"BU", L"S-1-5-32-545"},
        {L"LS", L"S-1-5-19"},
        {L"NS", L"S-1-5-20"},
        {L"CO", L"S-1-3-0"},
        {L"HI", L"S-1-16-12288"},
    };
    for (Case const& c : cases) {
        std::vector<BYTE> bytes = FromText(c.text);
        // Stops before ToText would be given the data pointer of an empty vector.
        ASSERT_FALSE(bytes.empty()) << c.text;
        EXPECT_EQ(ToText(bytes), c.standard) << c.text;
    }
}

TEST(WellKnownSids, KindsMakeTheirSids)
{
    struct Case {
        WELL_KNOWN_SID_TYPE kind;
        wchar_t const* text;
    };
    Case const cases[] = {
        {WinNullSid, L"S-1-0-0"},
        {WinWorldSid, L"S-1-1-0"},
        {WinCreatorOwnerSid, L"S-1-3-0"},
        {WinNtAuthoritySid, L"S-1-5"},
        {WinNetworkSid, L"S-1-5-2"},
        {WinInteractiveSid, L"S-1-5-4"},
        {WinAnonymousSid, L"S-1-5-7"},
        {WinAuthenticatedUserSid, L"S-1-5-11"},
        {WinLocalSystemSid, L"S-1-5-18"},
        {WinLocalServiceSid, L"S-1-5-19"},
        {WinNetworkServiceSid, L"S-1-5-20"},
        {WinBuiltinDomainSid, L"S-1-5-32"},
        {WinBuiltinAdministratorsSid, L"S-1-5-32-544"},
        {WinBuiltinUsersSid, L"S-1-5-32-545"},
        {WinBuiltinRemoteDesktopUsersSid, L"S-1-5-32-555"},
        {WinNTLMAuthenticationSid, L"S-1-5-64-10"},
        {WinMediumLabelSid, L"S-1-16-8192"},
    };
    for (Case const& c : cases) {
        DWORD size = 0;
        // With no buffer and size 0 the call fails but stores the size needed, which then sizes
        // the vector exactly.
        EXPECT_FALSE(CreateWellKnownSid(c.kind, nullptr, nullptr, &size));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> sid(size);
        ASSERT_TRUE(CreateWellKnownSid(c.kind, nullptr, sid.data(), &size)) << c.text;
        EXPECT_EQ(size, sid.size());
        EXPECT_EQ(ToText(sid), c.text);
        EXPECT_TRUE(IsWellKnownSid(sid.data(), c.kind)) << c.text;
        // World serves as the wrong kind for each case except World itself, which is tested
        // against Null.
        EXPECT_FALSE(IsWellKnownSid(sid.data(), c.kind == WinWorldSid ? WinNullSid : WinWorldSid)) << c.text;
    }
}

TEST(WellKnownSids, DomainKindsNeedTheDomain)
{
    std::vector<BYTE> account = FromText(L"S-1-5-21-1-2-3-1104");
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    EXPECT_FALSE(CreateWellKnownSid(WinAccountDomainAdminsSid, nullptr, sid, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    std::vector<BYTE> builtin = FromText(L"S-1-5-32-544");
    // A builtin alias is not an account in a domain, so it cannot supply one.
    EXPECT_FALSE(CreateWellKnownSid(WinAccountDomainAdminsSid, builtin.data(), sid, &size));
    // The last sub-authority gives way to the group's number: 1104 becomes 512 behind the same
    // 21-1-2-3. Size is not reset after the two refusals, so this also relies on them leaving it
    // large enough.
    ASSERT_TRUE(CreateWellKnownSid(WinAccountDomainAdminsSid, account.data(), sid, &size));
    std::vector<BYTE> made(sid, sid + size);
    EXPECT_EQ(ToText(made), L"S-1-5-21-1-2-3-512");
    EXPECT_TRUE(IsWellKnownSid(made.data(), WinAccountDomainAdminsSid));
    // Sharing the domain is not enough; the final number, 1104 here, must match the kind too.
    EXPECT_FALSE(IsWellKnownSid(account.data(), WinAccountDomainAdminsSid));
    EXPECT_FALSE(IsWellKnownSid(made.data(), WinAccountDomainUsersSid));

    // The successful call reduced size to the 28 bytes it wrote, so the full capacity is restored;
    // a refusal below then cannot come from a short buffer.
    size = sizeof sid;
    EXPECT_FALSE(CreateWellKnownSid(WinLogonIdsSid, nullptr, sid, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(999), nullptr, sid, &size));
}

} // namespace
