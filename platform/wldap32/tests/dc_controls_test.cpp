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

struct DirSyncPass {
    std::vector<std::wstring> dns;
    std::string cookie;
};

DirSyncPass DirSync(LDAP* ld, std::string const& cookie)
{
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    EXPECT_EQ(ber_printf(ber, "{iio}", 0, 1048576, cookie.data(), static_cast<ULONG>(cookie.size())), 0);
    berval* value = nullptr;
    EXPECT_EQ(ber_flatten(ber, &value), 0);
    ber_free(ber, 1);
    wchar_t oid[] = L"1.2.840.113556.1.4.841";
    LDAPControlW control{oid, *value, 1};
    LDAPControlW* controls[] = {&control, nullptr};
    LDAPMessage* res = nullptr;
    std::wstring const base = std::wstring(L"OU=Many,") + kDomainW;
    ULONG const rc = ldap_search_ext_sW(ld, base.c_str(), LDAP_SCOPE_SUBTREE, L"(cn=Item*)", nullptr, 0, controls,
                                        nullptr, nullptr, 0, &res);
    ber_bvfree(value);
    DirSyncPass pass;
    EXPECT_EQ(rc, LDAP_SUCCESS);
    pass.dns = wldap_test::DnsOf(ld, res);
    PLDAPControlW* returned = nullptr;
    ULONG code = 0;
    EXPECT_EQ(ldap_parse_resultW(ld, res, &code, nullptr, nullptr, nullptr, &returned, 1), LDAP_SUCCESS);
    for (PLDAPControlW* c = returned; c && *c; ++c) {
        if (std::wstring((*c)->ldctl_oid) != oid)
            continue;
        BerElement* in = ber_init(&(*c)->ldctl_value);
        INT more = -1;
        INT unused = -1;
        berval* next = nullptr;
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

TEST(WldapDomainController, DirSyncCookieRoundTripReturnsOnlyTheChange)
{
    WldapEnv& env = WldapEnv::Get();
    auto admin = wldap_test::AdminHandle();
    DirSyncPass const full = DirSync(admin->ld, "");
    EXPECT_EQ(full.dns.size(), static_cast<std::size_t>(wldap_test::kMany));
    ASSERT_FALSE(full.cookie.empty()) << "the response carries the contextCSN";

    env.Modify("dn: CN=Item7,OU=Many,DC=wldap,DC=test\nchangetype: modify\nreplace: description\n"
               "description: changed\n");
    DirSyncPass const second = DirSync(admin->ld, full.cookie);
    ASSERT_EQ(second.dns.size(), 1u);
    EXPECT_STRCASEEQ(wldap_test::Narrow(second.dns[0]).c_str(), "CN=Item7,OU=Many,DC=wldap,DC=test");
    EXPECT_GT(second.cookie, full.cookie) << "a later CSN";
    EXPECT_TRUE(DirSync(admin->ld, second.cookie).dns.empty());
}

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
    LDAPControlW scope{scopeOid, {0, nullptr}, 0};
    LDAPControlW sd{sdOid, *flags, 1};
    LDAPControlW deleted{deletedOid, {0, nullptr}, 1};
    LDAPControlW unknown{unknownOid, {0, nullptr}, 1};
    wchar_t const* attrs[] = {L"defaultNamingContext", L"schemaNamingContext", nullptr};
    LDAPControlW* rootControls[] = {&scope, &sd, nullptr};
    LDAPMessage* res = nullptr;
    ASSERT_EQ(ldap_search_ext_sW(ld, nullptr, LDAP_SCOPE_BASE, L"(objectClass=*)", attrs, 0, rootControls, nullptr,
                                 nullptr, 0, &res),
              LDAP_SUCCESS);
    LDAPMessage* root = ldap_first_entry(ld, res);
    ASSERT_NE(root, nullptr);
    berval** nc = ldap_get_values_lenW(ld, root, L"defaultNamingContext");
    ASSERT_EQ(ldap_count_values_len(nc), 1u);
    EXPECT_EQ(std::string(nc[0]->bv_val, nc[0]->bv_len), wldap_test::kDomain);
    ldap_value_free_len(nc);
    ldap_msgfree(res);
    ber_bvfree(flags);

    // Tombstones only with the show-deleted control; an unknown critical
    // control is refused.
    WldapEnv::Get().Modify("dn: CN=Tomb,DC=wldap,DC=test\nchangetype: add\nobjectClass: container\n"
                           "objectClass: dunmarrowDirectoryObject\ncn: Tomb\nisDeleted: TRUE\n");
    struct ShowCase {
        LDAPControlW* control;
        ULONG expected;
        std::size_t entries;
    };
    for (ShowCase const c : {ShowCase{nullptr, LDAP_SUCCESS, 0}, ShowCase{&deleted, LDAP_SUCCESS, 1},
                             ShowCase{&unknown, LDAP_UNAVAILABLE_CRIT_EXTENSION, 0}}) {
        LDAPControlW* controls[] = {&scope, c.control, nullptr};
        LDAPMessage* found = nullptr;
        EXPECT_EQ(ldap_search_ext_sW(ld, kDomainW, LDAP_SCOPE_ONELEVEL, L"(cn=Tomb)", nullptr, 0, controls, nullptr,
                                     nullptr, 0, &found),
                  c.expected);
        EXPECT_EQ(found ? ldap_count_entries(ld, found) : 0u, c.entries);
        ldap_msgfree(found);
    }
}

} // namespace
