// The controls of a domain controller through the stand-in, answered by the
// fixture's slapd with the SLAPI plug-in.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winldap.h"
#include "wldap_env.h"

namespace {

using wldap_test::kDomainW;
using wldap_test::WldapEnv;

// What one DirSync call hands back: the names of the entries found and the cookie to pass to the
// next call. The cookie is raw bytes with a length, so it may hold zeros. It stays empty when no
// response control with the requested OID came back or when its value did not decode.
struct DirSyncPass {
    std::vector<std::wstring> dns;
    std::string cookie;
};

// Encodes the request value, searches the Item entries under OU=Many and takes the new cookie out
// of the matching response control. An empty cookie asks for a full pass. Checks here are EXPECT
// and not ASSERT, because gtest's ASSERT macros return without a value and so fit only void
// functions; after a failure the function therefore runs on and returns what it has.
DirSyncPass DirSync(LDAP* ld, std::string const& cookie)
{
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    // The cookie goes in as pointer and length, so zeros inside it survive. The call is variadic
    // and converts nothing by itself, hence the cast of the size to the width that the format
    // reads.
    EXPECT_EQ(ber_printf(ber, "{iio}", 0, 1048576, cookie.data(), static_cast<ULONG>(cookie.size())), 0);
    berval* value = nullptr;
    // Flattening allocates a berval of its own, so the element can be freed right after, while the
    // berval has to last until the search has been sent.
    EXPECT_EQ(ber_flatten(ber, &value), 0);
    ber_free(ber, 1);
    wchar_t oid[] = L"1.2.840.113556.1.4.841";
    // Copying *value copies its length and pointer, not the bytes. The control therefore borrows
    // them, and ber_bvfree(value) must come after the search.
    LDAPControlW control{oid, *value, 1};
    LDAPControlW* controls[] = {&control, nullptr};
    LDAPMessage* res = nullptr;
    std::wstring const base = std::wstring(L"OU=Many,") + kDomainW;
    ULONG const rc = ldap_search_ext_sW(ld, base.c_str(), LDAP_SCOPE_SUBTREE, L"(cn=Item*)", nullptr, 0, controls,
                                        nullptr, nullptr, 0, &res);
    ber_bvfree(value);
    DirSyncPass pass;
    EXPECT_EQ(rc, LDAP_SUCCESS);
    // The names are read before the parse below, whose last argument of 1 frees res. Swapping the
    // two would read freed memory, and an added ldap_msgfree would free it twice.
    pass.dns = wldap_test::DnsOf(ld, res);
    PLDAPControlW* returned = nullptr;
    ULONG code = 0;
    EXPECT_EQ(ldap_parse_resultW(ld, res, &code, nullptr, nullptr, nullptr, &returned, 1), LDAP_SUCCESS);
    // The list ends with a null pointer, and a null list, meaning that no controls came back,
    // simply gives no rounds.
    for (PLDAPControlW* c = returned; c && *c; ++c) {
        if (std::wstring((*c)->ldctl_oid) != oid)
            continue;
        BerElement* in = ber_init(&(*c)->ldctl_value);
        INT more = -1;
        INT unused = -1;
        berval* next = nullptr;
        // The capital O allocates a berval, which is why next is freed below. It stays null if
        // decoding stops earlier. Starting more at -1 means the check for 0 cannot pass on a value
        // that was never decoded.
        EXPECT_NE(ber_scanf(in, "{iiO}", &more, &unused, &next), LBER_ERROR);
        EXPECT_EQ(more, 0);
        if (next)
            pass.cookie.assign(next->bv_val, next->bv_len);
        ber_bvfree(next);
        ber_free(in, 1);
    }
    ldap_controls_freeW(returned);
    return pass;
}

// Three passes chained by their cookies: the empty one yields all kMany entries, the first cookie
// yields just the entry modified in between, and the second cookie yields none.
TEST(WldapDomainController, DirSyncCookieRoundTripReturnsOnlyTheChange)
{
    WldapEnv& env = WldapEnv::Get();
    auto admin = wldap_test::AdminHandle();
    DirSyncPass const full = DirSync(admin->ld, "");
    EXPECT_EQ(full.dns.size(), static_cast<std::size_t>(wldap_test::kMany));
    // This stops the test because an empty cookie would turn the next pass into another full one,
    // and its count would say nothing about cookies.
    ASSERT_FALSE(full.cookie.empty()) << "the response carries the contextCSN";

    // The change has to fall between the two passes: made before the first, it would already be
    // covered by that pass's cookie and the second would find nothing.
    env.Modify("dn: CN=Item7,OU=Many,DC=wldap,DC=test\nchangetype: modify\nreplace: description\n"
               "description: changed\n");
    DirSyncPass const second = DirSync(admin->ld, full.cookie);
    // Stops on any other count, since the next line reads element 0.
    ASSERT_EQ(second.dns.size(), 1u);
    EXPECT_STRCASEEQ(wldap_test::Narrow(second.dns[0]).c_str(), "CN=Item7,OU=Many,DC=wldap,DC=test");
    EXPECT_GT(second.cookie, full.cookie) << "a later CSN";
    EXPECT_TRUE(DirSync(admin->ld, second.cookie).dns.empty());
}

// Shows twice that controls arrive: through slapd's log, which lists what it parsed, and through
// results that differ only by the control sent.
TEST(WldapDomainController, ControlsReachTheServer)
{
    WldapEnv::Get();
    auto local = wldap_test::LocalHandle();
    LDAP* ld = local->ld;
    // The root DSE names the naming contexts, read with the domain scope and
    // security-descriptor flags controls as the directory layer sends them.
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    ASSERT_EQ(ber_printf(ber, "{i}", 7), 0);
    berval* flags = nullptr;
    ASSERT_EQ(ber_flatten(ber, &flags), 0);
    ber_free(ber, 1);
    wchar_t scopeOid[] = L"1.2.840.113556.1.4.1339";
    wchar_t sdOid[] = L"1.2.840.113556.1.4.801";
    wchar_t deletedOid[] = L"1.2.840.113556.1.4.417";
    wchar_t unknownOid[] = L"1.3.6.1.4.1.32473.99";
    // A control of this kind has no value, so its berval is empty. The last field is the
    // criticality: 0 here is what the log shows as noncritical, the 1 of the next control as
    // critical.
    LDAPControlW scope{scopeOid, {0, nullptr}, 0};
    // Borrows the bytes of flags, which is why flags is freed only after the search.
    LDAPControlW sd{sdOid, *flags, 1};
    LDAPControlW deleted{deletedOid, {0, nullptr}, 1};
    LDAPControlW unknown{unknownOid, {0, nullptr}, 1};
    wchar_t const* attrs[] = {L"defaultNamingContext", L"schemaNamingContext", nullptr};
    LDAPControlW* rootControls[] = {&scope, &sd, nullptr};
    LDAPMessage* res = nullptr;
    // Taken right before the search, so that the text read back does not include requests logged
    // earlier.
    std::size_t const before = WldapEnv::Get().LogSize();
    // A null base with base scope addresses the root DSE.
    ASSERT_EQ(ldap_search_ext_sW(ld, nullptr, LDAP_SCOPE_BASE, L"(objectClass=*)", attrs, 0, rootControls, nullptr,
                                 nullptr, 0, &res),
              LDAP_SUCCESS);
    // slapd read both, in the order sent, with their criticality.
    std::string const log = WldapEnv::Get().LogSince(before);
    std::size_t const first = log.find("get_ctrls: oid=\"1.2.840.113556.1.4.1339\" (noncritical)");
    std::size_t const second = log.find("get_ctrls: oid=\"1.2.840.113556.1.4.801\" (critical)");
    EXPECT_NE(first, std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(second, std::string::npos);
    // Both offsets are checked against npos first because this comparison alone would pass with
    // the second line absent: npos is the largest value.
    EXPECT_LT(first, second);
    // A count of 2 also shows that the client added no control of its own to the request.
    EXPECT_NE(log.find("<= get_ctrls: n=2 rc=0"), std::string::npos);
    LDAPMessage* root = ldap_first_entry(ld, res);
    ASSERT_NE(root, nullptr);
    berval** nc = ldap_get_values_lenW(ld, root, L"defaultNamingContext");
    ASSERT_EQ(ldap_count_values_len(nc), 1u);
    // A berval carries a length and need not end in a zero, so the string is built from both
    // fields.
    EXPECT_EQ(std::string(nc[0]->bv_val, nc[0]->bv_len), wldap_test::kDomain);
    ldap_value_free_len(nc);
    ldap_msgfree(res);
    ber_bvfree(flags);

    // Tombstones only with the show-deleted control; an unknown critical
    // control is refused.
    WldapEnv::Get().Modify("dn: CN=Tomb,DC=wldap,DC=test\nchangetype: add\nobjectClass: container\n"
                           "objectClass: dunmarrowDirectoryObject\ncn: Tomb\nisDeleted: TRUE\n");
    // One search for the Tomb entry: the extra control, the code it must give and the number of
    // entries it must return.
    struct ShowCase {
        LDAPControlW* control;
        ULONG expected;
        std::size_t entries;
    };
    for (ShowCase const c : {ShowCase{nullptr, LDAP_SUCCESS, 0}, ShowCase{&deleted, LDAP_SUCCESS, 1},
                             ShowCase{&unknown, LDAP_UNAVAILABLE_CRIT_EXTENSION, 0}}) {
        // A null control ends the list early: the first case sends {&scope, nullptr, nullptr},
        // that is the scope control alone, and must succeed with 0 entries. With &deleted in that
        // slot the same search finds 1.
        LDAPControlW* controls[] = {&scope, c.control, nullptr};
        LDAPMessage* found = nullptr;
        EXPECT_EQ(ldap_search_ext_sW(ld, kDomainW, LDAP_SCOPE_ONELEVEL, L"(cn=Tomb)", nullptr, 0, controls, nullptr,
                                     nullptr, 0, &found),
                  c.expected);
        // A refused search may leave found null, which counts as no entries.
        EXPECT_EQ(found ? ldap_count_entries(ld, found) : 0u, c.entries);
        ldap_msgfree(found);
    }
}

} // namespace

namespace {

// Sends good and bad values of one critical control, first on a search and then on a modify, and
// expects the same code from both.
TEST(WldapDomainController, DescriptorFlagsValueIsCheckedByTheServer)
{
    WldapEnv::Get();
    auto admin = wldap_test::AdminHandle();
    LDAP* ld = admin->ld;
    struct FlagsCase {
        std::vector<unsigned char> value;
        ULONG expected;
    };
    // The values are spelled out as bytes, not built with ber_printf, so that badly formed ones
    // and an empty one can be sent too.
    FlagsCase const cases[] = {
        {{0x30, 0x03, 0x02, 0x01, 0x07}, LDAP_SUCCESS},
        {{0x30, 0x03, 0x02, 0x01, 0x04}, LDAP_SUCCESS},
        {{0x30, 0x03, 0x02, 0x01, 0x10}, LDAP_PROTOCOL_ERROR},
        {{0x02, 0x01, 0x07}, LDAP_PROTOCOL_ERROR},
        {{}, LDAP_PROTOCOL_ERROR},
    };
    wchar_t sdOid[] = L"1.2.840.113556.1.4.801";
    std::wstring const dn = std::wstring(L"CN=Item3,OU=Many,") + kDomainW;
    for (FlagsCase const& c : cases) {
        // A writable copy, as bv_val is a plain char pointer and the case is const. It must
        // outlive both the search and the modify, since sd only points into it.
        std::string bytes(c.value.begin(), c.value.end());
        LDAPControlW sd{sdOid, {static_cast<ULONG>(bytes.size()), bytes.data()}, 1};
        LDAPControlW* controls[] = {&sd, nullptr};
        LDAPMessage* res = nullptr;
        EXPECT_EQ(ldap_search_ext_sW(ld, dn.c_str(), LDAP_SCOPE_BASE, nullptr, nullptr, 0, controls, nullptr, nullptr,
                                     0, &res),
                  c.expected);
        // The server's text belongs to the latest operation on the handle, so it has to be read
        // before the modify below replaces it. The option returns an allocated string, freed with
        // ldap_memfreeW.
        if (c.expected != LDAP_SUCCESS) {
            wchar_t* text = nullptr;
            ASSERT_EQ(ldap_get_optionW(ld, LDAP_OPT_SERVER_ERROR, &text), LDAP_SUCCESS);
            ASSERT_NE(text, nullptr);
            // rfind with position 0 can match only at the start, so a result of 0 means the text
            // begins with this prefix.
            EXPECT_EQ(std::wstring(text).rfind(L"SD flags", 0), 0u) << wldap_test::Narrow(text);
            ldap_memfreeW(text);
        }
        ldap_msgfree(res);
        // A write carries the control the same way.
        wchar_t value[] = L"flags";
        wchar_t* values[] = {value, nullptr};
        // Without LDAP_MOD_BVALUES in the first field the values are taken as wide strings, so
        // modv_strvals is the member to fill.
        LDAPModW mod{LDAP_MOD_REPLACE, const_cast<wchar_t*>(L"description"), {}};
        mod.mod_vals.modv_strvals = values;
        LDAPModW* mods[] = {&mod, nullptr};
        EXPECT_EQ(ldap_modify_ext_sW(ld, dn.c_str(), mods, controls, nullptr), c.expected);
    }
}

// Finds the schema's base through the root DSE, then looks attributes up below it by display name
// and compares each GUID with a digest computed outside the test.
TEST(WldapDomainController, SchemaEntriesGiveEachAttributesGuid)
{
    WldapEnv::Get();
    auto local = wldap_test::LocalHandle();
    LDAP* ld = local->ld;
    wchar_t const* rootAttrs[] = {L"schemaNamingContext", nullptr};
    LDAPMessage* res = nullptr;
    ASSERT_EQ(ldap_search_ext_sW(ld, nullptr, LDAP_SCOPE_BASE, nullptr, rootAttrs, 0, nullptr, nullptr, nullptr, 0,
                                 &res),
              LDAP_SUCCESS);
    berval** nc = ldap_get_values_lenW(ld, ldap_first_entry(ld, res), L"schemaNamingContext");
    ASSERT_EQ(ldap_count_values_len(nc), 1u);
    std::string const schema(nc[0]->bv_val, nc[0]->bv_len);
    EXPECT_EQ(schema, std::string("CN=Schema,CN=Configuration,") + wldap_test::kDomain);
    ldap_value_free_len(nc);
    ldap_msgfree(res);

    // Widens byte by byte, which is right only for ASCII text such as the name expected above.
    std::wstring const base(schema.begin(), schema.end());
    wchar_t const* attrs[] = {L"schemaIDGUID", nullptr};
    struct GuidCase {
        wchar_t const* name;
        bool known;
    };
    for (GuidCase const c : {GuidCase{L"dunmarrowVTUEIId", true}, GuidCase{L"nTSecurityDescriptor", true},
                             GuidCase{L"noSuchAttribute", false}}) {
        std::wstring const filter = L"(&(lDAPDisplayName=" + std::wstring(c.name) + L"))";
        ASSERT_EQ(ldap_search_ext_sW(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr, nullptr,
                                     nullptr, 0, &res),
                  LDAP_SUCCESS);
        LDAPMessage* e = ldap_first_entry(ld, res);
        // A name the schema does not have is a successful search with no entry, not an error code.
        EXPECT_EQ(e != nullptr, c.known) << wldap_test::Narrow(c.name);
        if (e) {
            berval** guid = ldap_get_values_lenW(ld, e, L"schemaIDGUID");
            ASSERT_EQ(ldap_count_values_len(guid), 1u);
            EXPECT_EQ(guid[0]->bv_len, 16u);
            // The stand-in GUID is the MD5 of the name; md5sum says which.
            int status = 0;
            // printf '%s' adds no newline, so the digest covers the name alone. cut keeps the 32
            // hex digits and drops md5sum's file name column, but ends its line with a newline,
            // which is why one is appended to mine below.
            std::string const md5 = wldap_test::RunCommand(
                "printf '%s' " + wldap_test::Quote(wldap_test::Narrow(c.name)) + " | md5sum | cut -c1-32", status);
            static char const hex[] = "0123456789abcdef";
            std::string mine;
            for (ULONG i = 0; i < guid[0]->bv_len; ++i) {
                // Unsigned, because a byte such as 0x9a could be negative as a char and index
                // before the table. As it is, 0x9a >> 4 is 9 and 0x9a & 15 is 10, which gives
                // "9a".
                auto const b = static_cast<unsigned char>(guid[0]->bv_val[i]);
                mine.push_back(hex[b >> 4]);
                mine.push_back(hex[b & 15]);
            }
            EXPECT_EQ(mine + "\n", md5);
            ldap_value_free_len(guid);
        }
        ldap_msgfree(res);
    }
}

} // namespace

namespace {

// Adds one entry of each kind and then counts what each filter finds over the whole domain.
TEST(WldapDomainController, ReportSchemaMatchesAsTheReportsFilterIt)
{
    WldapEnv& env = WldapEnv::Get();
    // The empty line between the two records is what separates them in LDIF. The double colon
    // marks a base64 value, holding the bytes that the filters below write as escapes.
    env.Modify("dn: CN=Key1,DC=wldap,DC=test\nchangetype: add\nobjectClass: dunmarrowVTUEI\ncn: Key1\n"
               "objectCategory: dunmarrowVTUEI\ndunmarrowVTUEIId:: AChc/w==\ndunmarrowVTUEIFlags: 5\n\n"
               "dn: CN=WS1,DC=wldap,DC=test\nchangetype: add\nobjectClass: computer\n"
               "objectClass: dunmarrowVTComputer\ncn: WS1\ndunmarrowVTComputerfAgent: TRUE\n"
               "dNSHostName: ws1.wldap.test\n");
    auto local = wldap_test::LocalHandle();
    struct MatchCase {
        wchar_t const* filter;
        ULONG entries;
    };
    // The doubled backslashes are C++ escapes, so the server reads \00\28\5c\ff. Zero, the
    // parenthesis 28 and the backslash 5c may not stand bare in a filter. The case without the
    // last byte must find nothing: equality covers the full length, not a prefix.
    MatchCase const cases[] = {
        // The short form of the category, in any case.
        {L"(objectCategory=dunmarrowVTUEI)", 1},
        {L"(objectCategory=DUNMARROWVTUEI)", 1},
        // Binary values byte for byte, escaped as "\XX" pairs.
        {L"(dunmarrowVTUEIId=\\00\\28\\5c\\ff)", 1},
        {L"(dunmarrowVTUEIId=\\00\\28\\5c)", 0},
        {L"(dunmarrowVTUEIFlags=5)", 1},
        {L"(&(objectClass=computer)(dunmarrowVTComputerfAgent=TRUE))", 1},
        {L"(&(objectClass=computer)(dunmarrowVTComputerfAgent=FALSE))", 0},
    };
    for (MatchCase const& c : cases) {
        LDAPMessage* res = nullptr;
        EXPECT_EQ(ldap_search_ext_sW(local->ld, kDomainW, LDAP_SCOPE_SUBTREE, c.filter, nullptr, 0, nullptr, nullptr,
                                     nullptr, 0, &res),
                  LDAP_SUCCESS)
            << wldap_test::Narrow(c.filter);
        EXPECT_EQ(ldap_count_entries(local->ld, res), c.entries) << wldap_test::Narrow(c.filter);
        ldap_msgfree(res);
    }
}

} // namespace
