// Attribute values: their two byte layouts and the conversions the reports read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldaphelper/attr_value.h"

namespace {

struct LdapTestBerval {
    unsigned long bv_len;
    char* bv_val;
};

std::string ldap_value_bytes(LdapHelper::attr_value const& value)
{
    return std::string(reinterpret_cast<char const*>(value.data()), value.size());
}

TEST(LdapAttrValue, LayoutsFromTextsBytesAndClientValues)
{
    LdapHelper::attr_value const none(static_cast<wchar_t const*>(nullptr));
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(none.size(), 0u);

    LdapHelper::attr_value const empty_text(L"");
    EXPECT_EQ(empty_text.count(), 1u);
    EXPECT_EQ(ldap_value_bytes(empty_text), std::string(1, '\0'));
    EXPECT_EQ(empty_text.as_text(), L"");

    LdapHelper::attr_value const cyrillic(L"Иванов");
    EXPECT_EQ(ldap_value_bytes(cyrillic), "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2");
    EXPECT_EQ(cyrillic.as_text(), L"Иванов");

    EXPECT_EQ(LdapHelper::attr_value(0, "x").count(), 0u);
    EXPECT_EQ(LdapHelper::attr_value(3, nullptr).count(), 0u);

    char abc[] = "abc";
    char a[] = "a";
    char bc[] = "bc";
    LdapTestBerval v_abc{3, abc}, v_a{1, a}, v_bc{2, bc};
    LdapTestBerval* one[] = {&v_abc, nullptr};
    LdapTestBerval* two[] = {&v_a, &v_bc, nullptr};
    LdapTestBerval* zero[] = {nullptr};

    LdapHelper::attr_value const single(one);
    EXPECT_EQ(single.count(), 1u);
    EXPECT_FALSE(single.multi_valued());
    EXPECT_EQ(ldap_value_bytes(single), "abc");
    EXPECT_EQ(single.as_text(), L"abc");
    EXPECT_EQ(single.as_text_list(), LdapHelper::attr_list{L"abc"});

    LdapHelper::attr_value const blocks(two);
    EXPECT_EQ(blocks.count(), 2u);
    EXPECT_TRUE(blocks.multi_valued());
    EXPECT_EQ(ldap_value_bytes(blocks), std::string("\x01\0\0\0a\x02\0\0\0bc", 11));
    EXPECT_EQ(blocks.as_text(), L"");
    EXPECT_EQ(blocks.as_text_list(), (LdapHelper::attr_list{L"a", L"bc"}));
    EXPECT_EQ(blocks.values().size(), 2u);

    EXPECT_EQ(LdapHelper::attr_value(zero).count(), 0u);
    EXPECT_EQ(LdapHelper::attr_value(static_cast<LdapTestBerval**>(nullptr)).count(), 0u);

    // A value that ends with a terminator reads without it.
    EXPECT_EQ(LdapHelper::attr_value(3, "ab\0").as_text(), L"ab");
}

TEST(LdapAttrValue, NumbersAsWcstoulReadsThem)
{
    struct {
        wchar_t const* text;
        std::uint32_t expected;
    } const cases[] = {
        {L"42abc", 42},
        {L"  7", 7},
        {L"+9", 9},
        {L"-5", 4294967291u}, // unsigned negation, as the Windows runtime gives it
        {L"4294967295", 4294967295u},
        {L"4294967296", 4294967295u},
        {L"99999999999999999999999", 4294967295u},
        {L"-99999999999", 4294967295u},
        {L"abc", 0},
        {L"", 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(LdapHelper::attr_value(c.text).as_number(), c.expected) << static_cast<int>(c.text[0]);
    EXPECT_EQ(LdapHelper::attr_value().as_number(), 0u);
}

TEST(LdapAttrValue, GuidOnlyFromSixteenBytes)
{
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(i + 1);
    GUID const guid = LdapHelper::attr_value(16, bytes).as_guid();
    EXPECT_EQ(guid.Data1, 0x04030201u);
    EXPECT_EQ(guid.Data4[7], 16);
    EXPECT_EQ(LdapHelper::attr_value(15, bytes).as_guid(), GUID_NULL);
    EXPECT_EQ(LdapHelper::attr_value(std::vector<std::string_view>{"0123456789abcdef", "x"}).as_guid(), GUID_NULL);
}

} // namespace

#include "ldaphelper/value_dump.h"

namespace {

TEST(LdapValueDump, SixteenBytesALine)
{
    std::string const bytes = "ABCDEFGHIJKLMNOP\x01\x7F q";
    std::wstring const dump =
        LdapHelper::hex_dump(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    std::wstring const first = L"  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50 | ABCDEFGHIJKLMNOP\r\n";
    std::wstring const second = L"  01 7F 20 71                                      | .. q\r\n";
    ASSERT_EQ(first.size(), 71u);
    EXPECT_EQ(dump, first + second);
    EXPECT_EQ(LdapHelper::hex_dump(nullptr, 0), L"");
}

TEST(LdapValueDump, SecretsAreNeverDumped)
{
    for (wchar_t const* name : {L"userpassWord", L"USERPASSWORD", L"DunmarrowVTPrivateKey",
                                L"dunmarrowvtsignprivatekey", L"unicodePwd", L"ntPwdHistory",
                                L"dunmarrowVTRecoveryPassword", L"msDS-ManagedPasswordId", L"keyPrivateKey"})
        EXPECT_TRUE(LdapHelper::is_never_dumped(name)) << name;
    for (wchar_t const* name : {L"cn", L"dunmarrowVTUEIId", L"objectSid", L"description"})
        EXPECT_FALSE(LdapHelper::is_never_dumped(name)) << name;
    EXPECT_FALSE(LdapHelper::is_never_dumped(nullptr));
}

} // namespace
