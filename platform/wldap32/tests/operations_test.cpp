// Searches, paged searches, results and writes against the fixture's slapd,
// read back with ldapsearch.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winldap.h"
#include "wldap_env.h"

namespace {

using wldap_test::Handle;
using wldap_test::kDomainW;
using wldap_test::WldapEnv;

// Dn(L"CN=Leaf") gives CN=Leaf, a comma and the domain. Nothing is escaped, so an RDN with special
// characters must come escaped. The result is a temporary: calling c_str() on it directly is good
// only within the same statement.
std::wstring Dn(wchar_t const* rdn) { return std::wstring(rdn) + L"," + kDomainW; }

// Borrows the string's storage, so the string must outlive the berval and must not be a temporary.
// The explicit size keeps zeros inside the value. The const_cast only satisfies the field's type;
// these values are passed to be read.
berval Bytes(std::string const& s) { return berval{static_cast<ULONG>(s.size()), const_cast<char*>(s.data())}; }

// Writes through the admin handle and reads back with env.Search. The steps build on each other:
// the entry added first is modified, gets a child, refuses a plain delete and finally goes with
// its subtree.
TEST(WldapOperations, AddModifyRenameDeleteReadBackByAnotherClient)
{
    WldapEnv& env = WldapEnv::Get();
    auto admin = wldap_test::AdminHandle();
    LDAP* ld = admin->ld;

    // An entry with a UTF-8 name and a binary value written in one add.
    std::string const guid("\x00\x01\xfe\xff\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0", 16);
    // The length 16 given to the string above is needed because its first byte is zero; without it
    // the string would end there and be empty.
    berval guidValue = Bytes(guid);
    berval* guidValues[] = {&guidValue, nullptr};
    wchar_t objectClass[] = L"container";
    wchar_t* classValues[] = {objectClass, nullptr};
    wchar_t cn[] = L"J\u00fcrgen";
    wchar_t* cnValues[] = {cn, nullptr};
    // The flags in the first field decide which member of mod_vals is read: modv_strvals here,
    // modv_bvals where LDAP_MOD_BVALUES is set. Flag and member have to be changed together.
    LDAPModW modClass{LDAP_MOD_ADD, const_cast<wchar_t*>(L"objectClass"), {}};
    modClass.mod_vals.modv_strvals = classValues;
    LDAPModW modCn{LDAP_MOD_ADD, const_cast<wchar_t*>(L"cn"), {}};
    modCn.mod_vals.modv_strvals = cnValues;
    // A binary value needs the counted form, as a wide string would end at the first zero.
    LDAPModW modGuid{LDAP_MOD_ADD | LDAP_MOD_BVALUES, const_cast<wchar_t*>(L"objectGUID"), {}};
    modGuid.mod_vals.modv_bvals = guidValues;
    LDAPModW* adds[] = {&modClass, &modCn, &modGuid, nullptr};
    std::wstring const dn = Dn(L"CN=J\u00fcrgen");
    ASSERT_EQ(ldap_add_ext_sW(ld, dn.c_str(), adds, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_add_ext_sW(ld, dn.c_str(), adds, nullptr, nullptr), LDAP_ALREADY_EXISTS);
    std::string read = env.Search("CN=J\xc3\xbcrgen,DC=wldap,DC=test", "(objectClass=*)", "objectGUID cn", "base");
    EXPECT_NE(read.find("objectGUID:: AAH+/xAgMEBQYHCAkKCwwA=="), std::string::npos) << read;
    EXPECT_NE(read.find("cn:: SsO8cmdlbg=="), std::string::npos) << read;

    // Replace with two values, then replace by nothing (the attribute goes).
    std::string const one = "first";
    std::string const two = "second";
    berval v1 = Bytes(one);
    berval v2 = Bytes(two);
    berval* both[] = {&v1, &v2, nullptr};
    LDAPModW replace{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, const_cast<wchar_t*>(L"description"), {}};
    replace.mod_vals.modv_bvals = both;
    // Holds a pointer to replace, so giving replace another value list below is enough to change
    // what the second modify sends.
    LDAPModW* mods[] = {&replace, nullptr};
    ASSERT_EQ(ldap_modify_ext_sW(ld, dn.c_str(), mods, nullptr, nullptr), LDAP_SUCCESS);
    read = env.Search("CN=J\xc3\xbcrgen,DC=wldap,DC=test", "(objectClass=*)", "description", "base");
    // Looks for both lines as one string, so the values must also come back next to each other and
    // in the order sent.
    EXPECT_NE(read.find("description: first\ndescription: second"), std::string::npos) << read;
    // Just the terminator, that is a list of no values, for which a replace removes the attribute.
    berval* none[] = {nullptr};
    replace.mod_vals.modv_bvals = none;
    ASSERT_EQ(ldap_modify_ext_sW(ld, dn.c_str(), mods, nullptr, nullptr), LDAP_SUCCESS);
    read = env.Search("CN=J\xc3\xbcrgen,DC=wldap,DC=test", "(objectClass=*)", "description", "base");
    EXPECT_EQ(read.find("description"), std::string::npos) << read;

    // A child, then a rename of the parent in place (one RDN).
    std::wstring const child = L"CN=Child," + dn;
    wchar_t childCn[] = L"Child";
    wchar_t* childCnValues[] = {childCn, nullptr};
    // modCn is reused by pointing it at other values. childAdds refers to it, so this must be set
    // before each add: Child here, Leaf for the next entry.
    modCn.mod_vals.modv_strvals = childCnValues;
    LDAPModW* childAdds[] = {&modClass, &modCn, nullptr};
    ASSERT_EQ(ldap_add_ext_sW(ld, child.c_str(), childAdds, nullptr, nullptr), LDAP_SUCCESS);
    std::wstring const leaf = Dn(L"CN=Leaf");
    wchar_t leafCn[] = L"Leaf";
    wchar_t* leafCnValues[] = {leafCn, nullptr};
    modCn.mod_vals.modv_strvals = leafCnValues;
    ASSERT_EQ(ldap_add_ext_sW(ld, leaf.c_str(), childAdds, nullptr, nullptr), LDAP_SUCCESS);
    // The entry renamed is the childless Leaf. A null new parent leaves it where it is, and the 1
    // deletes the old RDN value from cn.
    ASSERT_EQ(ldap_rename_ext_sW(ld, leaf.c_str(), L"CN=Renamed", nullptr, 1, nullptr, nullptr), LDAP_SUCCESS);
    read = env.Search("DC=wldap,DC=test", "(cn=Renamed)", "cn", "one");
    EXPECT_NE(read.find("dn: cn=Renamed,dc=wldap,dc=test"), std::string::npos) << read;
    EXPECT_EQ(read.find("cn: Leaf"), std::string::npos) << "the old RDN value is deleted: " << read;

    // An entry with children goes with them only with the tree delete
    // control, and only for a requester who may delete each of them.
    EXPECT_EQ(ldap_delete_ext_sW(ld, dn.c_str(), nullptr, nullptr), LDAP_NOT_ALLOWED_ON_NONLEAF);
    wchar_t treeOid[] = L"1.2.840.113556.1.4.805";
    // A control without a value, sent as critical, so a server that does not support it has to
    // refuse the delete instead of ignoring the control.
    LDAPControlW tree{treeOid, {0, nullptr}, 1};
    LDAPControlW* controls[] = {&tree, nullptr};
    auto reader = wldap_test::LocalHandle();
    EXPECT_EQ(ldap_delete_ext_sW(reader->ld, dn.c_str(), controls, nullptr), LDAP_INSUFFICIENT_RIGHTS);
    // The refused delete must not have removed part of the tree, so the child is looked up again.
    read = env.Search("CN=Child,CN=J\xc3\xbcrgen,DC=wldap,DC=test", "(objectClass=*)", "cn", "base");
    EXPECT_NE(read.find("cn: Child"), std::string::npos) << read;
    // Measured only now because the refused delete above sent the same control, and its log line
    // would satisfy the search below on its own.
    std::size_t const before = env.LogSize();
    EXPECT_EQ(ldap_delete_ext_sW(ld, dn.c_str(), controls, nullptr), LDAP_SUCCESS);
    EXPECT_NE(env.LogSince(before).find("get_ctrls: oid=\"1.2.840.113556.1.4.805\" (critical)"), std::string::npos);
    // Within a filter the letter is written as its two UTF-8 bytes, each escaped. No dn line at
    // all means that both parent and child are gone.
    read = env.Search("DC=wldap,DC=test", "(|(cn=Child)(cn=J\\c3\\bcrgen))", "cn");
    EXPECT_EQ(read.find("dn:"), std::string::npos) << read;
    EXPECT_EQ(ldap_delete_ext_sW(ld, dn.c_str(), controls, nullptr), LDAP_NO_SUCH_OBJECT);
    // Removes the last entry made here. The temporary from Dn lives until the call returns.
    ldap_delete_ext_sW(ld, Dn(L"CN=Renamed").c_str(), nullptr, nullptr);
}

// Reads the same entries with three page sizes and checks the page count, the requests in slapd's
// log and that no name comes twice.
TEST(WldapOperations, PagedSearchReadsEveryEntryOncePageByPage)
{
    auto local = wldap_test::LocalHandle();
    LDAP* ld = local->ld;
    std::wstring const base = Dn(L"OU=Many");
    wchar_t const* attrs[] = {L"cn", nullptr};
    struct PageCase {
        ULONG pageSize;
        int pages;
    };
    // The page counts depend on kMany: 3 pages of 100 need 201 to 300 entries and 3 pages of 128
    // need 257 to 384, so both hold only from 257 to 300. A change of kMany beyond that needs new
    // numbers here.
    for (PageCase const c : {PageCase{100, 3}, PageCase{128, 3}, PageCase{1000, 1}}) {
        std::size_t const before = WldapEnv::Get().LogSize();
        // Near the end, 30 is the time limit in seconds and the 0 after it means no limit on the
        // total number of entries.
        PLDAPSearch search = ldap_search_init_pageW(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, L"(cn=Item*)", attrs, 0,
                                                    nullptr, nullptr, 30, 0, nullptr);
        ASSERT_NE(search, nullptr);
        std::set<std::wstring> seen;
        int pages = 0;
        for (;;) {
            LDAPMessage* page = nullptr;
            ULONG total = 0;
            l_timeval timeout{30, 0};
            ULONG const rc = ldap_get_next_page_s(ld, search, &timeout, c.pageSize, &total, &page);
            // The end is a code of its own, returned by one more call after the last page. Any
            // other code but success stops the test, so the loop cannot spin on an error.
            if (rc == LDAP_NO_RESULTS_RETURNED) {
                EXPECT_EQ(page, nullptr);
                break;
            }
            ASSERT_EQ(rc, LDAP_SUCCESS);
            ASSERT_EQ(ldap_result2error(ld, page, 0), LDAP_SUCCESS);
            ++pages;
            ULONG const count = ldap_count_entries(ld, page);
            EXPECT_LE(count, c.pageSize);
            for (std::wstring const& dn : wldap_test::DnsOf(ld, page))
                EXPECT_TRUE(seen.insert(dn).second) << wldap_test::Narrow(dn);
            ldap_msgfree(page);
        }
        EXPECT_EQ(pages, c.pages) << c.pageSize;
        // Each page asked with the paged-results control, critical.
        std::string const log = WldapEnv::Get().LogSince(before);
        std::size_t asked = 0;
        // Starts again one past the last hit, so that no line is counted twice.
        for (std::size_t at = log.find("oid=\"1.2.840.113556.1.4.319\" (critical)"); at != std::string::npos;
             at = log.find("oid=\"1.2.840.113556.1.4.319\" (critical)", at + 1))
            ++asked;
        // Equal to the pages, not to the calls: three pages take four calls, and the last one must
        // not send another request.
        EXPECT_EQ(asked, static_cast<std::size_t>(c.pages));
        // With repeats ruled out above, a full set means that each entry came exactly once.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(wldap_test::kMany));
        // The search block is released by this call even when all pages were read.
        EXPECT_EQ(ldap_search_abandon_page(ld, search), LDAP_SUCCESS);
    }

    // Abandoned after the first page: the server drops the search, the
    // handle stays usable.
    PLDAPSearch search = ldap_search_init_pageW(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, nullptr, attrs, 0, nullptr,
                                                nullptr, 30, 0, nullptr);
    LDAPMessage* page = nullptr;
    ULONG total = 0;
    // A page of 50 is smaller than the whole set, so the search is still unfinished when it is
    // abandoned below.
    ASSERT_EQ(ldap_get_next_page_s(ld, search, nullptr, 50, &total, &page), LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld, page), 50u);
    ldap_msgfree(page);
    EXPECT_EQ(ldap_search_abandon_page(ld, search), LDAP_SUCCESS);
    LDAPMessage* res = nullptr;
    EXPECT_EQ(ldap_search_ext_sW(ld, base.c_str(), LDAP_SCOPE_BASE, nullptr, attrs, 0, nullptr, nullptr, nullptr, 0,
                                 &res),
              LDAP_SUCCESS);
    ldap_msgfree(res);
}

TEST(WldapOperations, PagedSearchTotalSizeLimitCountsOverAllPages)
{
    // The total size limit goes with every page request as its size limit,
    // and the server counts it over the whole paged search: past it, the
    // page ends with a size-limit result (4) and the entries up to it.
    auto local = wldap_test::LocalHandle();
    LDAP* ld = local->ld;
    std::wstring const base = Dn(L"OU=Many");
    PLDAPSearch search = ldap_search_init_pageW(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, L"(cn=Item*)", nullptr, 0,
                                                nullptr, nullptr, 30, 120, nullptr);
    ASSERT_NE(search, nullptr);
    // One pair per page: the code returned and the number of entries that came with it.
    std::vector<std::pair<ULONG, ULONG>> pages;
    // Five rounds are more than the two expected. The bound keeps a limit that is not applied from
    // running on, and the comparison below then shows the extra pages.
    for (int i = 0; i < 5; ++i) {
        LDAPMessage* page = nullptr;
        ULONG total = 0;
        ULONG const rc = ldap_get_next_page_s(ld, search, nullptr, 100, &total, &page);
        // The page is counted even on an error code, since the page that hits the limit still
        // carries entries.
        pages.emplace_back(rc, page ? ldap_count_entries(ld, page) : 0);
        // Before the check of rc, so that the page of the failing round is freed too.
        ldap_msgfree(page);
        if (rc != LDAP_SUCCESS)
            break;
    }
    ldap_search_abandon_page(ld, search);
    // With a limit of 120 and pages of 100, the first page is full and the second ends after 120 -
    // 100 = 20 entries.
    std::vector<std::pair<ULONG, ULONG>> const expected{{LDAP_SUCCESS, 100}, {LDAP_SIZELIMIT_EXCEEDED, 20}};
    EXPECT_EQ(pages, expected);
}

TEST(WldapOperations, ParseResultGivesTheServersCodeTextAndMatchedName)
{
    auto local = wldap_test::LocalHandle();
    LDAP* ld = local->ld;
    // One search and what it must give. A null matched means that the result must name no matched
    // entry.
    struct ResultCase {
        wchar_t const* base;
        wchar_t const* filter;
        ULONG sizeLimit;
        ULONG expected;
        bool entries;
        wchar_t const* matched;
    };
    // The cases keep pointers into these two strings, so both must outlive the table.
    std::wstring const many = Dn(L"OU=Many");
    std::wstring const missing = L"CN=Missing," + many;
    ResultCase const cases[] = {
        {many.c_str(), L"(cn=Item1)", 0, LDAP_SUCCESS, true, nullptr},
        {many.c_str(), L"(cn=NoSuch)", 0, LDAP_SUCCESS, false, nullptr},
        {missing.c_str(), nullptr, 0, LDAP_NO_SUCH_OBJECT, false, many.c_str()},
        {many.c_str(), L"(cn=Item*)", 5, LDAP_SIZELIMIT_EXCEEDED, true, nullptr},
        {many.c_str(), L"(cn=Item*", 0, LDAP_FILTER_ERROR, false, nullptr},
    };
    for (ResultCase const& c : cases) {
        LDAPMessage* res = nullptr;
        ULONG const rc = ldap_search_ext_sW(ld, c.base, LDAP_SCOPE_SUBTREE, c.filter, nullptr, 0, nullptr, nullptr,
                                            nullptr, c.sizeLimit, &res);
        EXPECT_EQ(rc, c.expected) << wldap_test::Narrow(c.filter ? c.filter : L"");
        // Read directly after the search, before another LDAP call on this thread can set a new
        // code.
        EXPECT_EQ(LdapGetLastError(), c.expected);
        // A malformed filter yields no result message, so there is nothing to parse or free and
        // the case ends here.
        if (c.expected == LDAP_FILTER_ERROR) {
            EXPECT_EQ(res, nullptr);
            continue;
        }
        // The other failures do come with a message. The case limited to 5 even has entries in it,
        // although its code is an error.
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(ldap_count_entries(ld, res) > 0, c.entries);
        // A value no case expects, so a parse that leaves code unwritten is noticed.
        ULONG code = 0xFFFF;
        wchar_t* matched = nullptr;
        wchar_t* text = nullptr;
        PLDAPControlW* controls = nullptr;
        // The last argument of 0 keeps res alive, because it is needed once more below.
        EXPECT_EQ(ldap_parse_resultW(ld, res, &code, &matched, &text, nullptr, &controls, 0), LDAP_SUCCESS);
        EXPECT_EQ(code, c.expected);
        if (c.matched) {
            // Names are compared without regard to case, as DNs of this kind are equal whatever
            // the case. A null matched becomes an empty string and fails the check instead of
            // crashing it.
            EXPECT_STRCASEEQ(wldap_test::Narrow(matched ? matched : L"").c_str(), wldap_test::Narrow(c.matched).c_str());
        } else {
            EXPECT_EQ(matched, nullptr);
        }
        // The 1 frees res, so no ldap_msgfree may follow. The strings and controls from the parse
        // are separate allocations, still valid here and freed one by one.
        EXPECT_EQ(ldap_result2error(ld, res, 1), c.expected);
        ldap_memfreeW(matched);
        ldap_memfreeW(text);
        ldap_controls_freeW(controls);
    }
}

} // namespace
