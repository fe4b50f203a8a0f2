// The pure parts: escaping, SID and DN parsing, the property codec, the
// store's bookkeeping values and the mapping of LDAP results to exceptions.

#include <ldap.h>

#include <gtest/gtest.h>

#include "ldap_client.h"
#include "names.h"
#include "platform/scoped_machine_root.h"
#include "property_codec.h"
#include "qe/guard.h"
#include "stored_values.h"
#include "text.h"
#include "yarrick/yarrick.h"

using namespace Yarrick2;
using namespace Yarrick2::detail;

// Each escape is the byte in lower-case hex behind a backslash, so a value can neither close the
// filter around it nor add a wildcard or a second condition.
TEST(Escaping, FilterValuesCannotEndOrExtendAFilter)
{
    EXPECT_EQ(FilterValue("abc123"), "abc123");
    // The equals sign is escaped along with the asterisk and the parentheses; letters and digits
    // stay as they are.
    EXPECT_EQ(FilterValue("*)(cn=*"), "\\2a\\29\\28cn\\3d\\2a");
    // The explicit length 2 keeps the NUL in the string, which would otherwise end at it and be
    // empty.
    EXPECT_EQ(FilterValue(std::string("\0\\", 2)), "\\00\\5c");
    // Escaping works on bytes, not characters: this single letter takes two bytes in UTF-8 and
    // yields two escapes.
    EXPECT_EQ(FilterValue("\xc3\xa9"), "\\c3\\a9");
}

// Checks the exact escaped text first, then that ParseDn gets the original value back from it, so
// DnValue and ParseDn must change together.
TEST(Escaping, DnValuesAndParsingRoundTrip)
{
    // The number sign is tried at the front and spaces at both ends, where they need an escape in
    // a DN. The NUL comes out as a hex pair, the other special characters as a backslash and the
    // character itself.
    struct Case {
        std::string value;
        std::string escaped;
    } const cases[] = {
        {"plain", "plain"},
        {"a,b+c", "a\\,b\\+c"},
        {"#lead", "\\#lead"},
        {" both ", "\\ both\\ "},
        {"q\"<>;=\\", "q\\\"\\<\\>\\;\\=\\\\"},
        {std::string("n\0l", 3), "n\\00l"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(DnValue(c.value), c.escaped) << c.value;
        std::vector<Rdn> rdns;
        // The value stands in the middle of a DN on purpose: an unescaped comma would give more
        // than two RDNs, and an unescaped space at its end would be dropped as padding.
        ASSERT_TRUE(ParseDn("cn=" + DnValue(c.value) + ",dc=x", rdns)) << c.escaped;
        ASSERT_EQ(rdns.size(), 2u);
        EXPECT_EQ(rdns[0].value, c.value);
    }
}

TEST(Dn, ParsesCanonicalisesAndCompares)
{
    std::vector<Rdn> rdns;
    ASSERT_TRUE(ParseDn("CN = PC1 , OU=Sales,DC=alpha,dc=beta", rdns));
    ASSERT_EQ(rdns.size(), 4u);
    EXPECT_EQ(rdns[0].type, "CN");
    EXPECT_EQ(rdns[0].value, "PC1");
    // Normalising drops the spaces around separators and lowers the case of types and values, so
    // two spellings of one DN become equal texts.
    EXPECT_EQ(NormalDn("CN = PC1 , OU=Sales,DC=alpha"), "cn=pc1,ou=sales,dc=alpha");
    // The hex pair is decoded before the case is lowered: \50 is the letter P, so \50C1 becomes
    // PC1 and then pc1.
    EXPECT_EQ(NormalDn("cn=\\50C1,dc=x"), "cn=pc1,dc=x");
    EXPECT_TRUE(DnWithin("cn=PC1,dc=Alpha,dc=test", "DC=alpha,DC=test"));
    // RDNs are compared whole: alphabet begins with alpha but is another component. The next check
    // shows that a parent does not lie within its child.
    EXPECT_FALSE(DnWithin("cn=PC1,dc=alphabet,dc=test", "dc=alpha,dc=test"));
    EXPECT_FALSE(DnWithin("dc=test", "dc=alpha,dc=test"));
    // In turn: no equals sign, an empty type, a trailing comma, a lone backslash at the end, half
    // a hex pair, a bare quote and an empty RDN in the middle.
    for (char const* bad : {"cn", "=x", "cn=a,", "cn=a\\", "cn=a\\4", "cn=a\"b", "cn=a,,dc=b"})
        EXPECT_FALSE(ParseDn(bad, rdns)) << bad;
    // The empty DN is valid and has no RDNs. The vector has been used by the calls above, so
    // ParseDn must also leave nothing of theirs in it.
    EXPECT_TRUE(ParseDn("", rdns));
    EXPECT_TRUE(rdns.empty());
}

TEST(Sid, TextAndBytesRoundTripAndBadTextsAreRefused)
{
    std::vector<std::uint8_t> const bytes = SidFromText(L"S-1-5-21-1-22-33-1000");
    // A binary SID has 8 bytes of header and 4 for each subauthority. Here 21, 1, 22, 33 and 1000
    // make five, so 28 bytes; byte 0 holds the revision and byte 1 that count.
    ASSERT_EQ(bytes.size(), 8u + 4 * 5);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 5);
    EXPECT_EQ(SidToText(std::string(bytes.begin(), bytes.end())), L"S-1-5-21-1-22-33-1000");
    // One byte short, the length no longer fits the count in the header, and the result is an
    // empty text rather than a partial SID.
    EXPECT_EQ(SidToText(std::string(bytes.begin(), bytes.end() - 1)), L"");
    EXPECT_EQ(SidToText(std::string("\x01\x00\x00\x2c\x05\x15\x00\x00", 8)), L""); // no subauthority
    // The length is right for one subauthority, 8 + 4 = 12, so only the revision 2 can be the
    // reason for the refusal.
    EXPECT_EQ(SidToText(std::string("\x02\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00", 12)), L"");
    // Among these, 4294967296 is one more than 32 bits hold, and the long text has 16
    // subauthorities where a SID may have 15. Refusal is an empty vector, not an exception.
    for (wchar_t const* bad : {L"", L"S-1", L"S-1-5", L"S-2-5-21", L"S-1-5-x", L"S-1-5-21-*", L"S-1-5--1",
                               L"S-1-5-21-4294967296", L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", L"S-1-5-21-1)"})
        EXPECT_TRUE(SidFromText(bad).empty()) << bad;
}

TEST(Text, Utf8AndGuids)
{
    // The four characters take one, two, three and four bytes in UTF-8, so every sequence length
    // is covered.
    EXPECT_EQ(FromUtf8(ToUtf8(L"a\u00e9\u20ac\U0001F600")), L"a\u00e9\u20ac\U0001F600");
    // The literal is split because a hex escape takes every hex digit that follows, and the letter
    // a is one. The last byte opens a sequence that never ends and is replaced too.
    EXPECT_EQ(FromUtf8("\xff" "a\xc3"), L"\uFFFD" L"a\uFFFD");
    // These three bytes would encode the surrogate U+D800, which UTF-8 forbids, so none of them
    // starts a valid sequence and each gives its own replacement.
    EXPECT_EQ(FromUtf8("\xed\xa0\x80"), L"\uFFFD\uFFFD\uFFFD");
    // What goes to the directory is strict UTF-8: a lone surrogate is U+FFFD.
    EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)) + L"a"), "\xef\xbf\xbd" "a");
    std::string g;
    for (int k = 0; k < 16; ++k)
        g.push_back(static_cast<char>(k));
    // The first three groups are little-endian, the rest in byte order: bytes 00 01 02 03 print as
    // 03020100 and 04 05 as 0504, while 08 09 stay 0809.
    EXPECT_EQ(GuidText(g), L"{03020100-0504-0706-0809-0a0b0c0d0e0f}");
    EXPECT_EQ(GuidText("short"), L"");
}

TEST(PropertyCodec, EveryKindRoundTripsIncludingEmptyValues)
{
    HttpTransportSettings transport;
    // The largest 32-bit value, which a signed reading would not bring back.
    transport.ClientResponseTimeout = 4294967295u;
    // Empty texts, an empty byte vector, an empty item between two others and a policy left at its
    // defaults are here because a codec that joins fields with separators loses such values most
    // easily.
    std::vector<std::pair<std::wstring, _value_t>> const cases = {
        {L"ZemObjectCollectSchedule", _value_t(std::wstring())},
        {L"MailSettings", _value_t(std::wstring(L"\u00e9"))},
        {L"ZemObjectHttpTransportSetting", Box(transport)},
        {L"ServiceVtComputerInfo", Box(VtComputerInfo{L"", L"", L"", L"", L"", L"", L"", L"", L"z"})},
        {L"SecurityDescriptor", Box(ByteVector{})},
        {L"ServerCertificate", Box(ByteVector{0, 1, 0xff})},
        {L"PolicyLink", Box(TextList{L"x", L"", L"y"})},
        {L"ZemPolicyList", Box(PolicyTemplateList{{L"g", L"", 1, 2, L"t", L"", L"e"}, {}})},
    };
    for (auto const& [name, value] : cases) {
        PropertyDef const& def = FindProperty(name);
        _value_t const back = DecodeProperty(def, EncodeProperty(def, value));
        // The kind comes from the property's definition and decides how both values are unboxed,
        // so they are compared by content and not as variants.
        switch (def.kind) {
        case PropertyKind::Text:
            EXPECT_EQ(static_cast<std::wstring>(back), static_cast<std::wstring>(value));
            break;
        case PropertyKind::Transport:
            EXPECT_EQ(Unbox<HttpTransportSettings>(back)->Get(), transport);
            break;
        case PropertyKind::ComputerInfo:
            EXPECT_EQ(Unbox<VtComputerInfo>(back)->Get(), Unbox<VtComputerInfo>(value)->Get());
            break;
        case PropertyKind::Bytes:
            EXPECT_EQ(Unbox<ByteVector>(back)->Get(), Unbox<ByteVector>(value)->Get());
            break;
        case PropertyKind::TextList:
            EXPECT_EQ(Unbox<TextList>(back)->Get(), Unbox<TextList>(value)->Get());
            break;
        case PropertyKind::PolicyList:
            EXPECT_EQ(Unbox<PolicyTemplateList>(back)->Get(), Unbox<PolicyTemplateList>(value)->Get());
            break;
        default:
            break;
        }
    }
}

TEST(PropertyCodec, NumbersFollowWindowsDwordRules)
{
    PropertyDef const& os = FindProperty(L"ServiceVtComputerOsType");
    // Numbers are stored in signed form, so 0xFFFFFFFF is written as -1. Reading gives the
    // unsigned variant type back, which the type check below holds fast.
    EXPECT_EQ(EncodeProperty(os, _value_t(ULONG(0xFFFFFFFFu))), "-1");
    _value_t const v = DecodeProperty(os, "-1");
    EXPECT_EQ(v.vartype(), _value_t(ULONG(0)).vartype());
    EXPECT_EQ(static_cast<ULONG>(v), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<ULONG>(DecodeProperty(os, "10")), 10u);
    // A signed property also takes the unsigned spelling: 4294967295 has the same 32 bits as -1.
    EXPECT_EQ(static_cast<int>(DecodeProperty(FindProperty(L"ServerFlags"), "4294967295")), -1);
    // 4294967296 is one above the unsigned range and -2147483649 one below the signed range. A
    // leading space or trailing letter refuses the whole text.
    for (char const* bad : {"", "x", "1x", "4294967296", "-2147483649", " 1"})
        EXPECT_THROW(DecodeProperty(os, bad), qe::Guard::CArgumentException) << bad;
}

TEST(PropertyCodec, MalformedStoredValuesAndUnknownNamesAreRefused)
{
    EXPECT_THROW(FindProperty(L"NoSuchProperty"), qe::Guard::CArgumentException);
    // Property names are matched with their case: MailSettings exists, this spelling does not.
    EXPECT_THROW(FindProperty(L"mailsettings"), qe::Guard::CArgumentException);
    // The literal is split so that the digit is not read as part of the octal escape; the length
    // counts the NUL between the two fields.
    EXPECT_THROW(DecodeTransport(std::string("1\0" "2", 3)), qe::Guard::CArgumentException);
    EXPECT_THROW(DecodeComputerInfo("only one"), qe::Guard::CArgumentException);
    // Seven fields, as a policy has, but the third should be a number and is x.
    EXPECT_THROW(DecodePolicies(std::string("g\0n\0x\0" "1\0t\0c\0e", 13)), qe::Guard::CArgumentException);
    EXPECT_TRUE(DecodePolicies("").empty());
}

TEST(Boxes, MissingDataOrAnotherTypeIsABadCast)
{
    EXPECT_THROW(Unbox<ByteVector>(_value_t()), EBadCastException);
    EXPECT_THROW(Unbox<ByteVector>(_value_t(std::wstring(L"text"))), EBadCastException);
    // Both are boxed objects, so the variant type alone cannot tell them apart; Unbox has to check
    // what the box holds.
    EXPECT_THROW(Unbox<ByteVector>(Box(TextList{})), EBadCastException);
    EXPECT_EQ(Unbox<TextList>(Box(TextList{L"a"}))->Get().size(), 1u);
}

TEST(Ids, CompareAsTheirTexts)
{
    EXPECT_TRUE(CObjectId().IsEmpty());
    EXPECT_EQ(CServerId(L"S-1-5-1"), CServerId(L"S-1-5-1"));
    // The order is that of text, not of numbers: 100 sorts before 21 because 1 comes before 2.
    EXPECT_LT(CObjectId(L"S-1-5-100"), CObjectId(L"S-1-5-21"));
    // The number beside a container's id takes no part in comparing: it differs here, and in the
    // next line it would give the opposite order.
    EXPECT_EQ((CContainerId{L"{a}", 1}), (CContainerId{L"{a}", 2}));
    EXPECT_LT((CContainerId{L"{a}", 2}), (CContainerId{L"{b}", 1}));
}

TEST(LdapErrors, MapToTheFrameworksExceptions)
{
    // Turns the exception into a word the table can name. Handlers are tried from the top, so
    // EGeneric receives only what no earlier one matched, and only there are the code, message and
    // DN checked.
    auto kind = [](int code) -> std::string {
        try {
            MapLdapError({code, "message", "cn=x"});
        } catch (CAdConnectionLostException const&) {
            return "lost";
        } catch (qe::Guard::CInvalidOperationException const&) {
            return "invalid";
        } catch (qe::Guard::CUnauthorizedAccessException const&) {
            return "unauthorized";
        } catch (qe::Guard::CArgumentException const&) {
            return "argument";
        } catch (EGeneric const& e) {
            EXPECT_EQ(static_cast<int>(e.get_value("LdapError")), code);
            EXPECT_EQ(static_cast<std::wstring>(e.get_value("LdapMessage")), L"message");
            EXPECT_EQ(static_cast<std::wstring>(e.get_value("DN")), L"cn=x");
            return "generic";
        }
        return "none";
    };
    // Negative codes come from the client library, positive ones from the server. Both sorts can
    // mean a lost connection.
    struct Case {
        int code;
        char const* kind;
    } const cases[] = {{-1, "lost"},         {-11, "lost"},        {51, "lost"},    {52, "lost"},
                       {-5, "lost"},         {3, "lost"},          {32, "invalid"}, {68, "invalid"},
                       {50, "unauthorized"}, {19, "argument"},     {21, "argument"}, {65, "argument"},
                       {49, "generic"},      {80, "generic"}};
    for (Case const& c : cases)
        EXPECT_EQ(kind(c.code), c.kind) << c.code;
}

TEST(CreateServerObjects, RefusesTrueFlagsAndAnEmptyServer)
{
    // The server is named, so the two refusals below can only come from the flags.
    CLdsServer const server{L"host", 389, 636, 0, 0, false};
    EXPECT_THROW(CreateServerObjects(server, L"", qe::SecureBuf<wchar_t>(), true, false),
                 qe::Guard::CArgumentException);
    EXPECT_THROW(CreateServerObjects(server, L"", qe::SecureBuf<wchar_t>(), false, true),
                 qe::Guard::CArgumentException);
    // No server named is the domain's own directory: on a computer of no
    // domain there is none to open.
    platform::ScopedMachineRoot const root;
    EXPECT_THROW(CreateServerObjects(CLdsServer{}, L"", qe::SecureBuf<wchar_t>(), false, false),
                 qe::Guard::CInvalidOperationException);
}

TEST(StoredValues, CountersLeasesAndLifetimesTakeOnlyWholeNumbers)
{
    struct Counter {
        std::string text;
        bool taken;
        long long value;
    };
    for (Counter const& c : std::vector<Counter>{{"0", true, 0},
                                                 {"900", true, 900},
                                                 {"9223372036854775806", true, 9223372036854775806LL},
                                                 // No successor: the next write could not be numbered.
                                                 {"9223372036854775807", false, 0},
                                                 {"9223372036854775808", false, 0},
                                                 {"-1", false, 0},
                                                 {"", false, 0},
                                                 {"12x", false, 0}}) {
        // A value no accepted case has, so the check below also proves that a refused text leaves
        // the output untouched.
        long long value = -7;
        EXPECT_EQ(ParseUsnCounter(c.text, value), c.taken) << c.text;
        EXPECT_EQ(value, c.taken ? c.value : -7) << c.text;
    }
    // The expiry is the number after the space. Without one, or with letters behind its digits,
    // the result is 0.
    EXPECT_EQ(LeaseExpiry("1a2b-42 1797523200"), 1797523200);
    EXPECT_EQ(LeaseExpiry("token"), 0);
    EXPECT_EQ(LeaseExpiry("token 12x"), 0);
    // The second argument is the fallback. A stored 30 is used, while zero, a negative, 100000 and
    // texts that are not whole numbers give 180.
    EXPECT_EQ(TombstoneLifetimeDays("30", 180), 30);
    for (char const* bad : {"0", "100000", "7d", "", "-5"})
        EXPECT_EQ(TombstoneLifetimeDays(bad, 180), 180) << bad;
}

TEST(StoredValues, AGateEntryReadsWithItsPasswordAsStored)
{
    Entry e;
    // Ten bytes with a NUL and an 0xff, which is not valid UTF-8: the password must be copied as
    // bytes and never pass through text conversion.
    std::string const password("\x01\x00\xff secret", 10);
    e.attrs = {{"cn", {"gate-3"}},
               {"yrkgatemode", {"3"}},
               {"yrkpartnerport", {"8080"}},
               {"yrkpartnersslport", {"4294967296"}},
               {"yrkpartnerssl", {"1"}},
               {"yrkgateuser", {"ALPHA\\sync"}},
               {"yrkgatepassword", {password}},
               {"yrkusncreated", {"12"}}};
    StoredGate gate = GateFromEntry(e);
    EXPECT_EQ(gate.mode, 3);
    EXPECT_EQ(gate.usn, 12); // never changed: its creation counts
    EXPECT_EQ(gate.info.id, L"gate-3");
    EXPECT_EQ(gate.info.partnerPort, 8080u);
    EXPECT_EQ(gate.info.partnerSslPort, 0u); // beyond 32 bits: not a port
    EXPECT_TRUE(gate.info.partnerSsl);
    EXPECT_EQ(gate.info.user, L"ALPHA\\sync");
    EXPECT_EQ(gate.info.password, ByteVector(password.begin(), password.end()));
    // Once the entry has a change number it wins over the creation number: 40, not 12.
    e.attrs["yrkusnchanged"] = {"40"};
    EXPECT_EQ(GateFromEntry(e).usn, 40);
}
