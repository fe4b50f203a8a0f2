// Handles, options and the two ways to bind, against the fixture's slapd.
#include <gtest/gtest.h>

#include "platform/winldap.h"
#include "wldap_env.h"

namespace {

using wldap_test::Handle;
using wldap_test::kHost;
using wldap_test::WldapEnv;

// Whether the handle may read an entry only bound users may read (cn).
bool SessionReadsAsUser(LDAP* ld)
{
    // The attribute list ends with a null pointer, as the LDAP API takes no count.
    wchar_t const* attrs[] = {L"cn", nullptr};
    LDAPMessage* res = nullptr;
    std::wstring const base = std::wstring(L"CN=Alice,") + wldap_test::kDomainW;
    ULONG const rc = ldap_search_ext_sW(ld, base.c_str(), LDAP_SCOPE_BASE, L"(objectClass=*)", attrs, 0, nullptr,
                                        nullptr, nullptr, 0, &res);
    // Stays false on each way the read can fall short: the search fails, it finds no entry, the
    // entry comes without cn, or cn is not the single value "Alice". A caller therefore can't tell
    // a hidden attribute from a failed search.
    bool read = false;
    if (rc == LDAP_SUCCESS) {
        LDAPMessage* e = ldap_first_entry(ld, res);
        berval** values = e ? ldap_get_values_lenW(ld, e, L"cn") : nullptr;
        // A berval carries its own length, so the text is built from bv_val and bv_len and does
        // not rely on a terminating zero.
        read = values && ldap_count_values_len(values) == 1 && std::string(values[0]->bv_val, values[0]->bv_len) == "Alice";
        ldap_value_free_len(values);
    }
    // Freed outside the success branch, because a search that returns an error code can still hand
    // back a message.
    ldap_msgfree(res);
    return read;
}

// Reads Alice's entry before and after the bind on one handle, so the change from refused to
// allowed can only come from the bind.
TEST(WldapSession, CallersOwnLogonIsTheLocalSocketsIdentity)
{
    WldapEnv::Get();
    Handle h(ldap_initW(kHost, LDAP_PORT));
    ASSERT_NE(h.ld, nullptr);
    EXPECT_STREQ(h.ld->ld_host, "dc1.wldap.test");
    EXPECT_FALSE(SessionReadsAsUser(h.ld)) << "anonymous clients read only account names";
    ULONG version = LDAP_VERSION3;
    EXPECT_EQ(ldap_set_optionW(h.ld, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_SUCCESS);
    // Encryption is accepted on this route because the endpoint map sends port 389 to the local
    // socket. The same option over the plain TCP port makes the connect fail, as
    // EncryptionNeedsTlsOrTheLocalSocket shows.
    EXPECT_EQ(ldap_set_optionW(h.ld, LDAP_OPT_ENCRYPT, LDAP_OPT_ON), LDAP_SUCCESS);
    EXPECT_EQ(ldap_connect(h.ld, nullptr), LDAP_SUCCESS);
    // With neither a name nor credentials, a negotiate bind stands for the caller's own logon.
    // LocalHandle() binds the same way.
    EXPECT_EQ(ldap_bind_sW(h.ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE), LDAP_SUCCESS);
    EXPECT_TRUE(SessionReadsAsUser(h.ld));
}

// One account to try. An empty domain means that none is given, and expected is the result wanted
// from the negotiate bind and from both simple binds alike.
struct AccountCase {
    wchar_t const* user;
    wchar_t const* domain;
    wchar_t const* password;
    ULONG expected;
};

// Runs each case through three binds: negotiate with an identity structure, then a simple bind
// with each written form of the name. All three must agree, so a rule about names that holds for
// one way of binding can't drift from the others.
TEST(WldapSession, ExplicitCredentialsBindToTheAccountOfThatName)
{
    WldapEnv::Get();
    AccountCase const cases[] = {
        {L"alice", L"WLDAP", L"alice-secret", LDAP_SUCCESS},
        {L"alice", L"wldap.test", L"alice-secret", LDAP_SUCCESS},
        {L"ALICE", L"", L"alice-secret", LDAP_SUCCESS},
        {L"alice", L"WLDAP", L"wrong", LDAP_INVALID_CREDENTIALS},
        {L"alice", L"OTHER", L"alice-secret", LDAP_INVALID_CREDENTIALS},
        {L"nobody", L"WLDAP", L"alice-secret", LDAP_INVALID_CREDENTIALS},
        // Two accounts of the name: neither is chosen.
        {L"twin", L"WLDAP", L"twin", LDAP_INVALID_CREDENTIALS},
        // A filter's specials in the name find nothing, not everything.
        {L"*", L"WLDAP", L"alice-secret", LDAP_INVALID_CREDENTIALS},
    };
    for (AccountCase const& c : cases) {
        // Copied into writable strings because the identity structure takes non-const pointers.
        // They must live until the bind returns, since the structure points into them.
        std::wstring user(c.user);
        std::wstring domain(c.domain);
        std::wstring password(c.password);
        // The lengths count characters without the terminator, so "alice" gives 5 and an empty
        // domain gives 0.
        SEC_WINNT_AUTH_IDENTITY_W id{user.data(),     static_cast<ULONG>(user.size()),
                                     domain.data(),   static_cast<ULONG>(domain.size()),
                                     password.data(), static_cast<ULONG>(password.size()),
                                     SEC_WINNT_AUTH_IDENTITY_UNICODE};
        Handle negotiate(ldap_initW(kHost, LDAP_PORT));
        // For a negotiate bind the credentials parameter carries the address of the identity
        // structure, hence the cast to a string pointer. The name argument stays null, as the name
        // is inside the structure.
        EXPECT_EQ(ldap_bind_sW(negotiate.ld, nullptr, reinterpret_cast<wchar_t const*>(&id), LDAP_AUTH_NEGOTIATE),
                  c.expected)
            << wldap_test::Narrow(domain + L"\\" + user);
        // A refused bind must also leave the session without a user's rights, not just return an
        // error.
        EXPECT_EQ(SessionReadsAsUser(negotiate.ld), c.expected == LDAP_SUCCESS);

        // The same as a simple bind with the name in both of its forms.
        for (std::wstring const& name : {domain + L"\\" + user, domain.empty() ? user : user + L"@" + domain}) {
            // Each form gets a new handle, so rights from an earlier bind can't carry over. The
            // case alice in WLDAP is tried as "WLDAP\alice" and "alice@WLDAP"; ALICE with the
            // empty domain is tried as "\ALICE" and plain "ALICE".
            Handle simple(ldap_initW(kHost, LDAP_PORT));
            EXPECT_EQ(ldap_simple_bind_sW(simple.ld, name.c_str(), password.c_str()), c.expected)
                << wldap_test::Narrow(name);
            if (c.expected != LDAP_SUCCESS) {
                // The last error is compared after failures only; the test fixes nothing about its
                // value after a successful bind.
                EXPECT_EQ(LdapGetLastError(), c.expected);
            }
        }
    }
}

// Shows the two sides of one port: with encryption asked for, the connect is refused, and without
// it the connect works.
TEST(WldapSession, EncryptionNeedsTlsOrTheLocalSocket)
{
    WldapEnv::Get();
    // The loopback port is plain TCP: no sign and seal is reproduced there.
    Handle tcp(ldap_initW(kHost, wldap_test::kTcpPort));
    // Setting the option succeeds on any route, because the handle has not connected yet. The
    // refusal comes at ldap_connect.
    EXPECT_EQ(ldap_set_optionW(tcp.ld, LDAP_OPT_ENCRYPT, LDAP_OPT_ON), LDAP_SUCCESS);
    EXPECT_EQ(ldap_connect(tcp.ld, nullptr), LDAP_CONFIDENTIALITY_REQUIRED);
    // The code must be found in three places: the return value, the last error and the handle's
    // own ld_errno, as callers may look at any of them.
    EXPECT_EQ(LdapGetLastError(), LDAP_CONFIDENTIALITY_REQUIRED);
    EXPECT_EQ(tcp.ld->ld_errno, LDAP_CONFIDENTIALITY_REQUIRED);

    // Without the option the same port answers.
    Handle plain(ldap_initW(kHost, wldap_test::kTcpPort));
    // Options can be switched through a pointer to a number, as here, or by passing the
    // LDAP_OPT_ON constant itself, as above. Both forms must be understood.
    ULONG off = 0;
    EXPECT_EQ(ldap_set_optionW(plain.ld, LDAP_OPT_ENCRYPT, &off), LDAP_SUCCESS);
    l_timeval timeout{60, 0}; // only a bound on a hang
    EXPECT_EQ(ldap_connect(plain.ld, &timeout), LDAP_SUCCESS);
    // Only failure is required, not a particular code.
    EXPECT_EQ(ldap_bind_sW(plain.ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE) != LDAP_SUCCESS, true)
        << "the caller's own logon exists only on the local socket";
}

// Covers SSL asked for at creation and by option afterwards, each against an endpoint that can't
// provide it, and next to them one that can.
TEST(WldapSession, SslGoesOverTlsAndIsNeverQuietlyPlain)
{
    WldapEnv::Get();
    Handle ssl(ldap_sslinitW(kHost, LDAP_SSL_PORT, 1));
    ASSERT_NE(ssl.ld, nullptr);
    EXPECT_EQ(ldap_set_optionW(ssl.ld, LDAP_OPT_ENCRYPT, LDAP_OPT_ON), LDAP_SUCCESS);
    EXPECT_EQ(ldap_connect(ssl.ld, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_simple_bind_sW(ssl.ld, L"WLDAP\\alice", L"alice-secret"), LDAP_SUCCESS);
    EXPECT_TRUE(SessionReadsAsUser(ssl.ld));
    // Starts at 0 so that a call which reports success without writing the value would fail the
    // next check.
    ULONG on = 0;
    EXPECT_EQ(ldap_get_optionW(ssl.ld, LDAP_OPT_SSL, &on), LDAP_SUCCESS);
    EXPECT_EQ(on, 1u);

    // SSL asked of an endpoint that is plain TCP is refused, not downgraded.
    Handle plain(ldap_sslinitW(kHost, wldap_test::kTcpPort, 1));
    EXPECT_EQ(ldap_connect(plain.ld, nullptr), LDAP_CONFIDENTIALITY_REQUIRED);
    // Here SSL is switched on after creation and no explicit connect follows, so the bind opens
    // the connection itself. It must be refused there, before the password goes out over plain
    // TCP.
    Handle later(ldap_initW(kHost, wldap_test::kTcpPort));
    EXPECT_EQ(ldap_set_optionW(later.ld, LDAP_OPT_SSL, LDAP_OPT_ON), LDAP_SUCCESS);
    EXPECT_EQ(ldap_simple_bind_sW(later.ld, L"WLDAP\\alice", L"alice-secret"), LDAP_CONFIDENTIALITY_REQUIRED);

    // A server nobody answers for.
    Handle nowhere(ldap_initW(L"127.0.0.1", 1));
    EXPECT_EQ(ldap_connect(nowhere.ld, nullptr), LDAP_SERVER_DOWN);
}

TEST(WldapSession, ReferralsAreReturnedNeverChased)
{
    // A referral to a port nobody answers on: chased, the search would fail
    // to connect there (and a bind would have sent its credentials along).
    WldapEnv::Get().Modify("dn: CN=Elsewhere,DC=wldap,DC=test\nchangetype: add\nobjectClass: referral\n"
                           "objectClass: extensibleObject\ncn: Elsewhere\nref: ldap://127.0.0.1:1/DC=other\n");
    auto h = wldap_test::AdminHandle();
    // The handle is told to follow external referrals on purpose: the search must still hand the
    // referral back.
    ULONG const chase = LDAP_CHASE_EXTERNAL_REFERRALS;
    ASSERT_EQ(ldap_set_optionW(h->ld, LDAP_OPT_REFERRALS, &chase), LDAP_SUCCESS);
    LDAPMessage* res = nullptr;
    EXPECT_EQ(ldap_search_ext_sW(h->ld, L"CN=Elsewhere,DC=wldap,DC=test", LDAP_SCOPE_BASE, nullptr, nullptr, 0,
                                 nullptr, nullptr, nullptr, 0, &res),
              LDAP_REFERRAL);
    // The message has to be there although the search returned an error code, because the
    // referral's address is inside it.
    ASSERT_NE(res, nullptr);
    wchar_t** referrals = nullptr;
    ULONG code = 0;
    // The final 1 frees the message once it is parsed, so res must not be used or freed after
    // this. The referral list is separate and is freed on its own below.
    EXPECT_EQ(ldap_parse_resultW(h->ld, res, &code, nullptr, nullptr, &referrals, nullptr, 1), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_REFERRAL);
    ASSERT_NE(referrals, nullptr);
    // Searching backwards from position 0 can match at the start only, so this is a "starts with"
    // test.
    EXPECT_EQ(std::wstring(referrals[0]).rfind(L"ldap://127.0.0.1:1/", 0), 0u);
    ldap_value_freeW(referrals);
}

// Works on handles that are not connected, which is why the test directory is not asked for here.
TEST(WldapSession, OptionsReadBackAsSet)
{
    Handle h(ldap_initW(kHost, 0));
    ULONG value = 0;
    ULONG const external = LDAP_CHASE_EXTERNAL_REFERRALS;
    EXPECT_EQ(ldap_set_optionW(h.ld, LDAP_OPT_REFERRALS, &external), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_optionW(h.ld, LDAP_OPT_REFERRALS, &value), LDAP_SUCCESS);
    EXPECT_EQ(value, LDAP_CHASE_EXTERNAL_REFERRALS);
    // value still holds the non-zero referral flag from the read above, so finding 0 afterwards
    // proves that the call wrote it.
    EXPECT_EQ(ldap_get_optionW(h.ld, LDAP_OPT_SSL, &value), LDAP_SUCCESS);
    EXPECT_EQ(value, 0u);
    wchar_t const* host = nullptr;
    EXPECT_EQ(ldap_get_optionW(h.ld, LDAP_OPT_HOST_NAME, &host), LDAP_SUCCESS);
    // The name comes back as the caller gave it, not as the address the endpoint map leads to.
    EXPECT_STREQ(host, kHost);
    // An option number the library doesn't know is refused, and so is a known option with a value
    // out of range, like version 7 below.
    EXPECT_EQ(ldap_set_optionW(h.ld, 0x7777, &value), LDAP_PARAM_ERROR);
    ULONG bad = 7;
    EXPECT_EQ(ldap_set_optionW(h.ld, LDAP_OPT_VERSION, &bad), LDAP_PARAM_ERROR);

    Handle ssl(ldap_sslinitW(kHost, 0, 1));
    EXPECT_EQ(ldap_get_optionW(ssl.ld, LDAP_OPT_SSL, &value), LDAP_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(ldap_initW(nullptr, 389), nullptr);
    // No handle exists to hold the error when creation fails, so the last error is the one place
    // to learn the reason.
    EXPECT_EQ(LdapGetLastError(), LDAP_PARAM_ERROR);
}

TEST(WldapSession, ErrorTextsAreTheLibrarysForWindowsCodes)
{
    EXPECT_STREQ(ldap_err2stringW(LDAP_SUCCESS), L"Success");
    EXPECT_STREQ(ldap_err2stringW(LDAP_NO_SUCH_OBJECT), L"No such object");
    EXPECT_STREQ(ldap_err2stringA(LDAP_SERVER_DOWN), "Can't contact LDAP server");
    EXPECT_STREQ(ldap_err2stringW(LDAP_NO_RESULTS_RETURNED), L"No results returned");
    // Compares the two pointers, not the texts: asking twice for one code must give the same
    // storage, so a caller has nothing to free.
    EXPECT_EQ(ldap_err2stringW(LDAP_INVALID_CREDENTIALS), ldap_err2stringW(LDAP_INVALID_CREDENTIALS));
}

} // namespace
