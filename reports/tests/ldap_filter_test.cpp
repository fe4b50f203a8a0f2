// The filter builder's texts. How slapd reads them is checked with the
// directory tests.

#include <gtest/gtest.h>

#include <string>

#include "ldaphelper/exceptions.h"
#include "ldaphelper/filter.h"

namespace {

TEST(LdapFilter, ItemsJoinedByOperator)
{
    using LdapHelper::filter;
    // A single item under the and operator gets no wrapper, while not keeps its own even around
    // one item.
    EXPECT_EQ(filter(LdapHelper::and_op).add(L"a", L"b").text(), L"(a=b)");
    EXPECT_EQ(filter(LdapHelper::and_op).add(L"a", L"b").add(L"c", L"d").text(), L"(&(a=b)(c=d))");
    EXPECT_EQ(filter(LdapHelper::not_op).add(L"a", L"b").text(), L"(!(a=b))");
    EXPECT_EQ(filter(LdapHelper::or_op).add(L"a", L"1").add(L"b", L"2").add(L"c", L"3").text(),
              L"(|(a=1)(b=2)(c=3))");
    // Without items the text is empty rather than "(&)", and a null attribute name adds no item.
    EXPECT_EQ(filter(LdapHelper::and_op).text(), L"");
    EXPECT_EQ(filter(LdapHelper::and_op).add(nullptr, L"b").text(), L"");
    // A plain string is taken literally, so its asterisk becomes \2A. Passing false to
    // filter_value leaves the asterisk as a wildcard.
    EXPECT_EQ(filter(LdapHelper::and_op).add(L"cn", L"a*b").text(), L"(cn=a\\2Ab)");
    EXPECT_EQ(filter(LdapHelper::and_op).add(L"cn", LdapHelper::filter_value(L"a*b", false)).text(), L"(cn=a*b)");
}

TEST(LdapFilter, ItemsWithRulesAndOperators)
{
    EXPECT_EQ(LdapHelper::filter_item(L"flags", L"2", LdapHelper::equal, L"1.2.840.113556.1.4.803"),
              L"(flags:1.2.840.113556.1.4.803:=2)");
    EXPECT_EQ(LdapHelper::filter_item(L"n", L"2", LdapHelper::less_or_equal), L"(n<=2)");
    EXPECT_EQ(LdapHelper::filter_item(L"n", L"2", LdapHelper::greater_or_equal), L"(n>=2)");
    EXPECT_EQ(LdapHelper::filter_item(L"n", L"2", LdapHelper::approx), L"(n~=2)");
    // 0 and 5 are refused, unlike the four operators used above.
    for (std::uint32_t op : {0u, 5u}) {
        try {
            LdapHelper::filter_item(L"n", L"2", op);
            ADD_FAILURE() << "operator " << op << " was accepted";
        } catch (LdapHelper::CExceptionHandler const& e) {
            // Only the beginning is compared, since the file and line that follow depend on the
            // library's source. 2147500037 is 0x80004005 in decimal.
            EXPECT_EQ(std::string(e.what()).rfind("UNSUPPORTED LDAP FILTER OPERATOR, Code: 2147500037, File: ", 0), 0u);
        }
    }
    EXPECT_THROW(LdapHelper::filter(7).add(L"a", L"b").text(), LdapHelper::CExceptionHandler);
}

TEST(LdapFilter, EscapedTexts)
{
    // Letters outside ASCII, spaces, digits, hyphens and underscores pass through unchanged.
    struct {
        wchar_t const* text;
        wchar_t const* expected;
    } const cases[] = {
        {L"(*)", L"\\28\\2A\\29"},
        {L"\\", L"\\5C"},
        {L"!&/<=>|~", L"\\21\\26\\2F\\3C\\3D\\3E\\7C\\7E"},
        {L"Ab 09-_ Ёж", L"Ab 09-_ Ёж"},
        {L"", L""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(LdapHelper::escape_filter_text(c.text), c.expected);
    EXPECT_EQ(LdapHelper::escape_filter_text(nullptr), L"");
    EXPECT_EQ(LdapHelper::filter_value(nullptr).text(), L"");
}

TEST(LdapFilter, BinaryAndSidValues)
{
    // Every byte is escaped here, printable or not: 'a' becomes \61, where the text escaper would
    // leave it alone.
    unsigned char const bytes[] = {0x00, 0x2A, 0xFF, 'a'};
    EXPECT_EQ(LdapHelper::binary_filter_text(sizeof bytes, bytes), L"\\00\\2A\\FF\\61");
    EXPECT_EQ(LdapHelper::binary_filter_text(0, bytes), L"");
    EXPECT_EQ(LdapHelper::binary_filter_text(4, nullptr), L"");
    // S-1-5-32-544
    unsigned char const sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
    // No length is passed, so it has to come from the SID itself: the second byte counts two
    // sub-authorities, giving 8 + 2 * 4 = 16 bytes.
    EXPECT_EQ(LdapHelper::sid_filter_text(sid), L"\\01\\02\\00\\00\\00\\00\\00\\05\\20\\00\\00\\00\\20\\02\\00\\00");
    EXPECT_EQ(LdapHelper::sid_filter_text(nullptr), L"");
}

} // namespace
