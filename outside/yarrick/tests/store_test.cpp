// The store against the private slapd of directory_env.cpp.

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <ldap.h>

#include "directory_env.h"
#include "ldap_client.h"
#include "ldif_values.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

using namespace Yarrick2;
using namespace yarrick_test;

namespace {

// Keeps the order and the duplicates of the input, since the tests compare both. An empty domain
// selects the records of every partition.
std::vector<std::wstring> Ids(std::vector<CServerInfo> const& records, std::wstring const& domain = L"")
{
    std::vector<std::wstring> out;
    for (CServerInfo const& r : records)
        if (domain.empty() || r.securityDomainId == domain)
            out.push_back(r.id);
    return out;
}

_value_t Property(CServerInfo const& r, std::wstring const& name)
{
    for (auto const& [n, v] : r.properties)
        if (n == name)
            return v;
    // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on with an
    // empty value.
    ADD_FAILURE() << "no property";
    return {};
}

} // namespace

TEST(StoreIdentity, ExternalBindActsAsThisServersComputer)
{
    auto store = Env().Open();
    EXPECT_EQ(store->GetHostName(), kHost);
    EXPECT_FALSE(store->IsSslConnection());
    EXPECT_EQ(store->GetServerId(true).toString(), Sid(1, 1000));
    EXPECT_EQ(store->GetOwnDomainId(true).toString(), kSdA);
    EXPECT_EQ(store->GetSelfDomainId(1).toString(), kSdA);
    EXPECT_EQ(store->GetSchemaMaster().first, L"srv1.alpha.test");
    EXPECT_EQ(store->GetForestAdminsSid(), Sid(1, 519));
    // K2 is the newer of the domain's two keys; StoreKeys below shows that it names K1 as its
    // predecessor.
    EXPECT_EQ(store->GetKeySettings().GetActiveKeyInfo().id, L"K2");
}

TEST(StoreIdentity, ConfiguredDomainDnWins)
{
    auto store = Env().Open(); // first, so that the setting goes to the test's machine root
    // The same store is asked after each change of the setting, so the test also shows that
    // GetOwnDomainId(true) takes up a new setting without reopening the store.
    ASSERT_EQ(SetConfiguredDomainDn(L"DC={" + std::wstring(kSdB) + L"},DC=Vantorel-GC"), 0);
    EXPECT_EQ(store->GetOwnDomainId(true).toString(), kSdB);
    ASSERT_EQ(SetConfiguredDomainDn(L"CN=not,DC=partition"), 0);
    // The setter accepted the malformed DN with 0; the error comes only when the store has to use
    // it.
    EXPECT_THROW(store->GetOwnDomainId(true), qe::Guard::CArgumentException);
    // An empty text removes the override, so the answer falls back to the domain found without it.
    // This also leaves the setting empty for the tests that follow.
    ASSERT_EQ(SetConfiguredDomainDn(L""), 0);
    EXPECT_EQ(store->GetOwnDomainId(true).toString(), kSdA);
}

TEST(StoreReads, DomainsComeParentsFirst)
{
    std::vector<CDomainInfo> const domains = Env().Open()->GetDomains();
    ASSERT_EQ(domains.size(), 3u);
    // Depth first (A and P are tops), then DN.
    EXPECT_EQ(domains[0].id, kSdA);
    EXPECT_EQ(domains[1].id, kSdP);
    EXPECT_EQ(domains[2].id, kSdB);
    // The security domain B has A as its parent although its directory tree dc=beta is not below
    // dc=alpha. This parent link is what puts it after P in the list.
    EXPECT_EQ(domains[2].parentId.toString(), kSdA);
    EXPECT_TRUE(domains[0].parentId.IsEmpty());
    EXPECT_EQ(domains[0].name, L"Alpha");
    EXPECT_EQ(domains[0].displayName, L"Alpha display");
    EXPECT_EQ(domains[0].ldapPath, L"dc=alpha,dc=test");
    EXPECT_EQ(domains[0].adminsSid, Sid(1, 512));
    EXPECT_EQ(domains[2].kind, 2u);
    EXPECT_EQ(domains[1].name, L""); // an empty name is kept
}

TEST(StoreReads, RecordsJoinTheirComputersLostAndDuplicateAsStored)
{
    auto store = Env().Open();
    std::vector<CServerInfo> servers, lostServers;
    store->GetServers(servers, lostServers);
    ASSERT_EQ(Ids(servers), std::vector<std::wstring>{Sid(1, 1000)});
    EXPECT_TRUE(lostServers.empty());
    EXPECT_EQ(servers[0].hostName, L"srv1.alpha.test");
    EXPECT_EQ(servers[0].ldapPath, L"cn=SRV1,cn=Computers,dc=alpha,dc=test");
    EXPECT_EQ(servers[0].userAccountControl, 532480u);
    EXPECT_EQ(servers[0].majorVersion, 5u);
    EXPECT_EQ(servers[0].minorVersion, 1u);

    std::vector<CServiceInfo> agents, lost;
    store->GetServices(agents, lost);
    // Creation order, not name order; the SID kept in two partitions shows twice.
    EXPECT_EQ(Ids(agents, kSdA), (std::vector<std::wstring>{Sid(1, 1002), Sid(1, 1001), Sid(1, 1003), Sid(1, 1004)}));
    EXPECT_EQ(Ids(agents, kSdB), std::vector<std::wstring>{Sid(2, 2001)});
    // Sid(2, 2001) is in both results: its record in partition B finds its computer, while the one
    // in partition A counts as lost. Sid(1, 1099) appears only as lost.
    EXPECT_EQ(Ids(lost), (std::vector<std::wstring>{Sid(1, 1099), Sid(2, 2001)}));
    // A lost record still tells where it is stored and which server it belongs to. The host name,
    // the path and the properties stay empty, so callers must not expect them for a lost record.
    for (CServiceInfo const& l : lost) {
        EXPECT_EQ(l.securityDomainId, kSdA);
        EXPECT_EQ(l.parentId.toString(), Sid(1, 1000));
        EXPECT_TRUE(l.hostName.empty() && l.ldapPath.empty() && l.properties.empty());
    }
    auto const pc1 = std::find_if(agents.begin(), agents.end(), [](auto const& r) { return r.id == Sid(1, 1001); });
    ASSERT_NE(pc1, agents.end());
    EXPECT_EQ(pc1->hostName, L"pc1.alpha.test");
    EXPECT_EQ(pc1->adPath, L"cn=PC1,ou=East,ou=Sales,dc=alpha,dc=test");
}

TEST(StoreReads, DeletedAndMovedComputersMakeTheirRecordsLost)
{
    SlapdServer& server = Env().Server();
    auto store = Env().Open();
    // Another client deletes PC3's account and moves PC4 into the other domain.
    server.Modify("dn: cn=PC3,cn=Computers,dc=alpha,dc=test\nchangetype: delete\n\n"
                  "dn: cn=PC4,cn=Computers,dc=alpha,dc=test\nchangetype: modrdn\nnewrdn: cn=PC4\n"
                  "deleteoldrdn: 1\nnewsuperior: ou=Moved,dc=beta,dc=test\n");
    std::vector<CServiceInfo> agents, lost;
    store->GetServices(agents, lost);
    std::vector<std::wstring> const lostIds = Ids(lost);
    // Searching for the two SIDs, rather than comparing the whole list, leaves the order among the
    // lost records open here. The remaining agents are compared exactly below.
    EXPECT_NE(std::find(lostIds.begin(), lostIds.end(), Sid(1, 1003)), lostIds.end());
    EXPECT_NE(std::find(lostIds.begin(), lostIds.end(), Sid(1, 1004)), lostIds.end());
    EXPECT_EQ(Ids(agents, kSdA), (std::vector<std::wstring>{Sid(1, 1002), Sid(1, 1001)}));
    // The two cases differ here. PC3's account is gone, so the lookup throws; PC4's still exists
    // and is found in domain B, though its record in partition A is lost because the account left
    // that domain.
    EXPECT_THROW(store->GetComputerInfo(CObjectId(Sid(1, 1003))), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(store->GetComputerInfo(CObjectId(Sid(1, 1004))).domainId, kSdB);

    // Put them back for the other tests.
    server.Modify("dn: cn=PC4,ou=Moved,dc=beta,dc=test\nchangetype: modrdn\nnewrdn: cn=PC4\n"
                  "deleteoldrdn: 1\nnewsuperior: cn=Computers,dc=alpha,dc=test\n\n"
                  "dn: cn=PC3,cn=Computers,dc=alpha,dc=test\nchangetype: add\n" +
                  ComputerLdif(Env().Seed().computers[3]).substr(ComputerLdif(Env().Seed().computers[3]).find('\n') + 1));
    // PC3 was added again from its seed text without the first line, because changetype has to
    // follow the dn line directly. The same vectors are passed in again, so the exact comparison
    // also shows that GetServices replaces their old contents instead of appending.
    store->GetServices(agents, lost);
    EXPECT_EQ(Ids(lost), (std::vector<std::wstring>{Sid(1, 1099), Sid(2, 2001)}));
}

TEST(StoreReads, SingleRecordsAndMissingOnes)
{
    auto store = Env().Open();
    EXPECT_EQ(store->GetServer(CServerId(Sid(1, 1000))).hostName, L"srv1.alpha.test");
    CServiceInfo const pc2 = store->GetService(CServiceId(Sid(1, 1002)));
    EXPECT_EQ(pc2.hostName, L"pc2.alpha.test");
    EXPECT_EQ(pc2.securityDomainId, kSdA);
    // The first record in creation order: the lost one of partition A.
    EXPECT_TRUE(store->GetService(CServiceId(Sid(2, 2001))).hostName.empty());
    // Sid(1, 1001) does exist, but as an agent, and GetServer does not return it. Sid(9, 9) has no
    // record of either kind.
    EXPECT_THROW(store->GetServer(CServerId(Sid(1, 1001))), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(store->GetService(CServiceId(Sid(9, 9))), qe::Guard::CInvalidOperationException);
}

TEST(StoreReads, ClientTextsNeverBecomeFilterSyntax)
{
    auto store = Env().Open();
    // These are a bare wildcard, a prefix with a wildcard, a value that would close the filter and
    // open another clause, and an LDAP escape of '*'. Each must be refused as an argument, not
    // merely find nothing.
    for (wchar_t const* bad : {L"*", L"S-1-5-21-1-22-33-*", L"S-1-5-21-1-22-33-1000)(cn=*", L"S-1-5-21-1-22-33-1000\\2a"}) {
        EXPECT_THROW(store->GetServer(CServerId(bad)), qe::Guard::CArgumentException) << bad;
        EXPECT_THROW(store->GetComputerInfo(CObjectId(bad)), qe::Guard::CArgumentException) << bad;
    }
    auto keys = store->GetCryptoKeys();
    // Key ids are free text, unlike SIDs, so an odd one is no error and simply finds no key. The
    // lower-case k2 shows that the comparison respects case, although K2 exists.
    EXPECT_EQ(keys->FindKey(L"*"), nullptr);
    EXPECT_EQ(keys->FindKey(L"K*"), nullptr);
    EXPECT_EQ(keys->FindKey(L"k2"), nullptr);
    // A user name with filter characters finds no account rather than all of them.
    auto wild = Env().OpenAs(L"*", L"s3cret*pw", false);
    // The password is the one admin1 logs in with, so only the user name can cause the refusal.
    // OpenAs itself succeeds; the error comes with the first read.
    EXPECT_THROW(wild->GetDomains(), EGeneric);
}

TEST(StoreReads, PropertiesComeBackInVocabularyOrderThroughTheirBoxes)
{
    auto store = Env().Open();
    CServerInfo const srv = store->GetServer(CServerId(Sid(1, 1000)));
    std::vector<std::wstring> names;
    for (auto const& [n, v] : srv.properties)
        names.push_back(n);
    // The expected order is neither alphabetical nor sorted by type, so a change to the order in
    // which properties are read back shows up here.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"ZemObjectCollectSchedule", L"ZemObjectHttpTransportSetting",
                                                 L"MailSettings", L"SecurityDescriptor", L"ServerUAFilter",
                                                 L"ServerCertificate", L"ServerFlags", L"PolicyLink",
                                                 L"ZemPolicyList"}));
    EXPECT_EQ(static_cast<std::wstring>(Property(srv, L"ZemObjectCollectSchedule")), L"<Schedule/>");
    EXPECT_EQ(Unbox<HttpTransportSettings>(Property(srv, L"ZemObjectHttpTransportSetting"))->Get().ReceiveTimeout, 301u);
    EXPECT_EQ(static_cast<std::wstring>(Property(srv, L"MailSettings")), L"\u00e9t\u00e9");
    // An empty value differs from a missing one: Property reports a failure when the name is
    // absent, so this line and the ServerUAFilter check below prove that empty properties are
    // kept.
    EXPECT_TRUE(Unbox<ByteVector>(Property(srv, L"SecurityDescriptor"))->Get().empty());
    EXPECT_EQ(static_cast<std::wstring>(Property(srv, L"ServerUAFilter")), L"");
    EXPECT_EQ(Unbox<ByteVector>(Property(srv, L"ServerCertificate"))->Get(), (ByteVector{0x30, 0x82, 0x00, 0x01}));
    EXPECT_EQ(static_cast<int>(Property(srv, L"ServerFlags")), -2);
    // LDAP itself promises no order among the values of one attribute. With b-link before a-link,
    // a list that came back sorted would fail.
    EXPECT_EQ(Unbox<TextList>(Property(srv, L"PolicyLink"))->Get(), (TextList{L"b-link", L"a-link"}));
    PolicyTemplateList const policies = Unbox<PolicyTemplateList>(Property(srv, L"ZemPolicyList"))->Get();
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].revision, 7u);
    // The property is there but holds a TextList, so unboxing it as another type must throw rather
    // than give an empty VtComputerInfo.
    EXPECT_THROW(Unbox<VtComputerInfo>(Property(srv, L"PolicyLink")), EBadCastException);

    CServiceInfo const pc1 = store->GetService(CServiceId(Sid(1, 1001)));
    EXPECT_EQ(Unbox<VtComputerInfo>(Property(pc1, L"ServiceVtComputerInfo"))->Get().location, L"Room 1");
    _value_t const level = Property(pc1, L"ServiceVtComputerCriticalityLevel");
    // The type is compared before the cast, because a cast could convert from another integer type
    // and hide that the value came back as something other than a ULONG.
    EXPECT_EQ(level.vartype(), _value_t(ULONG(0)).vartype());
    EXPECT_EQ(static_cast<ULONG>(level), 100u);
    EXPECT_EQ(static_cast<ULONG>(Property(pc1, L"ServiceVtComputerOsType")), 10u);
    // Stored as the signed -1, read back as the DWORD it was.
    CServiceInfo const pc2 = store->GetService(CServiceId(Sid(1, 1002)));
    // 0xFFFFFFFF is 4294967295, which does not fit a signed 32-bit integer; the same 32 bits read
    // as signed are -1. The ldapsearch below checks the stored text itself, so a mistake made
    // alike in writing and reading cannot cancel out.
    EXPECT_EQ(static_cast<ULONG>(Property(pc2, L"ServiceVtComputerOsType")), 0xFFFFFFFFu);
    EXPECT_EQ(FromLdif(Env().Server().Search("dc=Vantorel-GC", "(cn=" + Narrow(Sid(1, 1002)) + ")", "yrkOsType"),
                       "yrkOsType")
                  .begin()
                  ->second,
              "-1");
}

TEST(StoreReads, AValueThatDoesNotDecodeIsABadCastForThatPropertyOnly)
{
    auto store = Env().Open();
    // The text ends after the changetype line, so the modification that spoils the value and the
    // one that cleans up can both be appended to it.
    std::string const dn = "dn: CN=" + Narrow(Sid(1, 1003)) + ",CN=Computers,DC={" + Narrow(kSdA) +
                           "},DC=Vantorel-GC\nchangetype: modify\n";
    Env().Server().Modify(dn + "replace: yrkHttpTransportSetting\nyrkHttpTransportSetting: 60\n-\n"
                               "replace: yrkLocale\nyrkLocale: de-DE\n");
    CServiceInfo const pc3 = store->GetService(CServiceId(Sid(1, 1003)));
    // The property that does not decode still counts: it is listed under its name without a value.
    // Dropping it would give 1 here, and failing the whole record would lose ZemLocale as well.
    ASSERT_EQ(pc3.properties.size(), 2u);
    EXPECT_FALSE(Property(pc3, L"ZemObjectHttpTransportSetting").has_value());
    EXPECT_THROW(Unbox<HttpTransportSettings>(Property(pc3, L"ZemObjectHttpTransportSetting")), EBadCastException);
    EXPECT_EQ(static_cast<std::wstring>(Property(pc3, L"ZemLocale")), L"de-DE");
    // Takes both attributes away again, so that PC3's record is left without them for later tests.
    Env().Server().Modify(dn + "delete: yrkHttpTransportSetting\n-\ndelete: yrkLocale\n");
}

TEST(StoreReads, ContainersAndComputersMatchLdapsearch)
{
    auto store = Env().Open();
    std::vector<CContainerInfo> const containers = store->GetContainers();
    std::vector<std::wstring> dns;
    for (CContainerInfo const& c : containers)
        dns.push_back(c.dn);
    // Parents first: depth, then DN; a container under two security domains once.
    EXPECT_EQ(dns, (std::vector<std::wstring>{L"dc=alpha,dc=test", L"dc=beta,dc=test", L"dc=paging,dc=test",
                                              L"ou=Moved,dc=beta,dc=test", L"ou=Sales,dc=alpha,dc=test",
                                              L"ou=East,ou=Sales,dc=alpha,dc=test"}));
    // In the order checked above, the indexes 0 to 2 are domain entries (kind 1) and 3 to 5 are
    // OUs (kind 2). The checks below rely on it: 4 is ou=Sales and 5 is ou=East below it.
    EXPECT_EQ(containers[0].id.kind, 1u);
    EXPECT_EQ(containers[4].id.kind, 2u);
    EXPECT_EQ(containers[5].parentId, containers[4].id);
    EXPECT_EQ(containers[5].name, L"East");
    EXPECT_EQ(containers[0].securityDomainIds, std::vector<std::wstring>{kSdA});
    EXPECT_EQ(containers[4].id.id, L"{00000003-0000-0000-0000-00000000005a}");
    ASSERT_EQ(containers[4].policies.size(), 1u);
    EXPECT_EQ(containers[4].policies[0].type, L"Firewall");
    // East lies below Sales, which has a policy, yet its own list is empty: the store returns the
    // policies set on a container itself and does not add those of its parents.
    EXPECT_TRUE(containers[5].policies.empty());
    EXPECT_EQ(store->GetContainer(containers[5].id).dn, containers[5].dn);
    EXPECT_THROW(store->GetContainer(CContainerId{L"{none}", 2}), qe::Guard::CInvalidOperationException);

    std::vector<CComputerInfo> const computers = store->GetComputers(kSdA, 0, 0);
    // ldapsearch serves as an independent source. Both sides become maps from DN to value, so the
    // order of the entries does not matter, but a missing, extra or differently spelled DN does.
    std::map<std::string, std::string> const uac =
        FromLdif(Env().Server().Search("dc=alpha,dc=test", "(objectClass=computer)", "userAccountControl"),
                 "userAccountControl");
    std::map<std::string, std::string> ours;
    for (CComputerInfo const& c : computers)
        ours[Narrow(c.ldapPath)] = std::to_string(c.userAccountControl);
    EXPECT_EQ(ours, uac);
    auto const pc1 = std::find_if(computers.begin(), computers.end(), [](auto const& c) { return c.id == CObjectId(Sid(1, 1001)); });
    ASSERT_NE(pc1, computers.end());
    EXPECT_EQ(pc1->sAMAccountName, L"PC1$");
    EXPECT_EQ(pc1->dnsName, L"pc1.alpha.test");
    EXPECT_EQ(pc1->description, L"first");
    EXPECT_EQ(pc1->adContainer, containers[5].id);
    EXPECT_EQ(pc1->flags, 1u);

    // For both filters 0 means no restriction, 1 with such a record and 2 without. The counts fit
    // together: 4 + 2 and 1 + 5 both give the 6 computers. No computer is both agent and server,
    // so 6 - 4 - 1 leaves 1 that is neither.
    struct Case {
        std::uint32_t agent, server;
        std::size_t count;
    } const cases[] = {{0, 0, 6}, {1, 0, 4}, {2, 0, 2}, {0, 1, 1}, {0, 2, 5}, {2, 2, 1}, {1, 1, 0}};
    for (Case const& c : cases)
        EXPECT_EQ(store->GetComputers(kSdA, c.agent, c.server).size(), c.count) << c.agent << "," << c.server;
    // A filter value outside 0 to 2 is a wrong argument, while an unknown domain is a well-formed
    // question that cannot be answered, hence the two exception types.
    EXPECT_THROW(store->GetComputers(kSdA, 3, 0), qe::Guard::CArgumentException);
    EXPECT_THROW(store->GetComputers(L"nope", 0, 0), qe::Guard::CInvalidOperationException);
}

TEST(StoreReads, PagingReadsEveryAgentPastTheServersSizeLimit)
{
    auto store = Env().Open();
    std::vector<CServiceInfo> agents, lost;
    store->GetServices(agents, lost);
    std::vector<std::wstring> const paged = Ids(agents, kSdP);
    // The size is asserted first because the loop indexes up to kPagingAgents - 1.
    ASSERT_EQ(paged.size(), static_cast<std::size_t>(kPagingAgents));
    // The SIDs run on from 10000 in creation order, so an agent skipped, repeated or swapped where
    // two pages meet fails at its own position, not just in the total.
    for (int k = 0; k < kPagingAgents; ++k)
        ASSERT_EQ(paged[static_cast<std::size_t>(k)], Sid(3, 10000 + static_cast<unsigned>(k)));
    EXPECT_EQ(store->GetComputers(kSdP, 1, 0).size(), static_cast<std::size_t>(kPagingAgents));
}

TEST(StoreKeys, EnumeratedInCreationOrderWithTheirData)
{
    auto store = Env().Open();
    auto keys = store->GetCryptoKeys();
    auto e = keys->GetEnumerator();
    std::vector<std::wstring> ids;
    while (e->MoveNext()) {
        std::unique_ptr<ICryptoKey> key = e->Current();
        ASSERT_NE(key, nullptr);
        // Current gives ownership to the caller, so a second call at the same position has nothing
        // left to give. Callers must keep the first result.
        EXPECT_EQ(e->Current(), nullptr); // handed over already
        ids.push_back(key->GetId());
    }
    EXPECT_EQ(ids, (std::vector<std::wstring>{L"K1", L"K2"}));
    EXPECT_FALSE(e->MoveNext());
    // Reset goes back to before the first key, so MoveNext is needed before Current. K1 can be
    // fetched again although it was handed over in the first round.
    e->Reset();
    ASSERT_TRUE(e->MoveNext());
    EXPECT_EQ(e->Current()->GetId(), L"K1");

    std::unique_ptr<ICryptoKey> active = keys->GetActiveKey();
    EXPECT_EQ(active->GetId(), L"K2");
    EXPECT_EQ(active->GetPreviousId(), L"K1");
    EXPECT_EQ(active->GetComment(), L"second \u00fc");
    CCryptoKeyRecord const r = active->GetKeyData();
    EXPECT_EQ(std::string(r.publicCryptoKey.begin(), r.publicCryptoKey.end()), "pub-c2");
    EXPECT_EQ(std::string(r.privateSignatureKey.begin(), r.privateSignatureKey.end()), "prv-s2");
    EXPECT_EQ(std::string(r.pskSelfSign.begin(), r.pskSelfSign.end()), "self2");
    EXPECT_EQ(r.label, L"label");
    EXPECT_EQ(r.date, 133000000000000002LL);
    EXPECT_EQ(keys->FindKey(L"K1")->GetComment(), L"");
    // KB is a key of another security domain. A lookup is confined to the store's own domain, so
    // it gives the same null as K3, which no check here ever finds.
    EXPECT_EQ(keys->FindKey(L"KB"), nullptr); // another domain's key
    EXPECT_EQ(keys->FindKey(L"K3"), nullptr);
}

TEST(StoreChanges, IsChangedHoldsForEveryAskerUntilItsNextLoad)
{
    auto first = Env().Open();
    auto second = Env().Open();
    // A store that has loaded nothing yet reports a change, so a caller that asks first and loads
    // on true also makes its first load.
    EXPECT_TRUE(first->IsChanged());
    EXPECT_TRUE(second->IsChanged());
    first->GetDomains();
    EXPECT_FALSE(first->IsChanged());
    // Asking twice shows that the question does not alter the answer. Only a load does, and only
    // for the store that loaded: the second one still reports a change.
    EXPECT_FALSE(first->IsChanged());
    EXPECT_TRUE(second->IsChanged());
    second->GetDomains();
    EXPECT_FALSE(second->IsChanged());

    // Another client changes the configuration, then the domain directory.
    Env().Server().Modify("dn: DC={" + Narrow(kSdB) + "},DC=Vantorel-GC\nchangetype: modify\nreplace: yrkDescription\n"
                          "yrkDescription: changed\n");
    EXPECT_TRUE(first->IsChanged());
    EXPECT_TRUE(second->IsChanged());
    first->GetDomains();
    EXPECT_FALSE(first->IsChanged());
    EXPECT_TRUE(second->IsChanged());
    // Without this load the second store would still report the previous change, and the last
    // check would pass even if the domain directory were not watched.
    second->GetDomains();
    Env().Server().Modify("dn: cn=PC5,cn=Computers,dc=alpha,dc=test\nchangetype: modify\nreplace: description\n"
                          "description: touched\n");
    EXPECT_TRUE(first->IsChanged());
    EXPECT_TRUE(second->IsChanged());
}

TEST(StoreChanges, CheckSchemaMasterComparesWithTheLastLoad)
{
    auto store = Env().Open();
    store->GetDomains();
    EXPECT_FALSE(store->CheckSchemaMaster());
    std::string const dn = "dn: DC={" + Narrow(kSdA) + "},DC=Vantorel-GC\nchangetype: modify\nreplace: yrkSchemaMaster\n";
    Env().Server().Modify(dn + "yrkSchemaMaster: pc1.alpha.test\n");
    EXPECT_TRUE(store->CheckSchemaMaster());
    // The check compares with the value remembered from the last load and does not update it, so
    // it stays true until GetDomains runs.
    EXPECT_TRUE(store->CheckSchemaMaster());
    store->GetDomains();
    EXPECT_FALSE(store->CheckSchemaMaster());
    EXPECT_EQ(store->GetSchemaMaster().first, L"pc1.alpha.test");
    Env().Server().Modify(dn + "yrkSchemaMaster: srv1.alpha.test\n");
    // Going back to the seeded name is a change too, because the last load saw pc1.alpha.test. It
    // also restores the entry for the other tests.
    EXPECT_TRUE(store->CheckSchemaMaster());
}

TEST(StoreBinds, UserBindPlainAndOverTls)
{
    // The test uses three spellings of one account: domain\name, name@domain and, with the wrong
    // password, the bare name.
    auto plain = Env().OpenAs(L"ALPHA\\admin1", L"s3cret*pw", false);
    EXPECT_FALSE(plain->IsSslConnection());
    EXPECT_EQ(plain->GetDomains().size(), 3u);

    auto tls = Env().OpenAs(L"admin1@alpha.test", L"s3cret*pw", true);
    EXPECT_TRUE(tls->IsSslConnection());
    std::vector<CServerInfo> servers, lost;
    tls->GetServers(servers, lost);
    EXPECT_EQ(Ids(servers), std::vector<std::wstring>{Sid(1, 1000)});

    auto wrong = Env().OpenAs(L"admin1", L"wrong", false);
    try {
        wrong->GetDomains();
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (EGeneric const& e) {
        // 49 is LDAP's invalidCredentials, so the server was reached and refused the password; a
        // connection that failed would not give this code.
        EXPECT_EQ(static_cast<int>(e.get_value("LdapError")), 49);
        // The password reaches no named value.
        EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
    }
}

TEST(StoreConnection, ConcurrentReadersShareThePool)
{
    auto store = Env().Open();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) {
                try {
                    // Odd threads load the domains and ask for changes, while even threads ask for
                    // the server id with the argument alternating between true and false.
                    // Different operations thus overlap on one store, 6 threads with 5 rounds
                    // each.
                    if (t % 2) {
                        if (store->GetDomains().size() != 3)
                            ++failures;
                        store->IsChanged();
                    } else if (store->GetServerId(k % 2 == 0).toString() != Sid(1, 1000)) {
                        ++failures;
                    }
                } catch (EGeneric const&) {
                    // An exception that leaves a thread's function ends the process, so an
                    // EGeneric is caught and counted here, and the main thread reports the total
                    // after joining.
                    ++failures;
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A handle that never opened, or that a failed bind closed again, answers
// every operation as a lost connection (libldap itself would end the process
// on the null handle): the write path gives its lease back through such a
// connection after a failure.
TEST(StoreConnection, AClosedConnectionRefusesEveryOperationAsLost)
{
    // libldap reads its settings (the test CA among them) at its first use
    // in the process: that must not be this test's, made before the
    // directory's environment exists.
    Env();
    using detail::Connection;
    // Each operation is wrapped in a function of the same shape that drops its result, so one loop
    // can run them all. An operation added to Connection needs a row here to be covered.
    std::vector<std::pair<char const*, std::function<void(Connection&)>>> const operations = {
        {"WhoAmI", [](Connection& c) { c.WhoAmI(); }},
        {"Search", [](Connection& c) { c.Search("dc=Vantorel-GC", LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}); }},
        {"ReadEntry",
         [](Connection& c) {
             detail::Entry e;
             c.ReadEntry("dc=Vantorel-GC", {"1.1"}, e);
         }},
        {"Transaction",
         [](Connection& c) {
             std::string message;
             c.Transaction({{detail::Change::Delete, "cn=x,dc=Vantorel-GC", {}}}, message);
         }},
        {"Modify", [](Connection& c) { c.Modify("dc=Vantorel-GC", {{LDAP_MOD_DELETE, "yrkWriteLock", {"t 1"}}}); }},
        {"Remove", [](Connection& c) { c.Remove("cn=x,dc=Vantorel-GC"); }},
    };
    // In an ldapi URL the socket's path stands where the host would, so its slashes are written as
    // %2F; the one below means /nonexistent-yarrick-folder/ldapi.
    detail::ConnectSettings settings;
    // A socket path that cannot exist: the bind fails at once.
    settings.url = "ldapi://%2Fnonexistent-yarrick-folder%2Fldapi";
    // The first round uses a handle on which Connect was never called, the second one whose
    // Connect failed. Both must end in the same closed state.
    for (bool const tried : {false, true}) {
        Connection c(settings);
        if (tried) {
            try {
                c.Connect();
                ADD_FAILURE() << "a connection to no server opened";
            } catch (detail::LdapFailure const& f) {
                EXPECT_TRUE(detail::IsConnectionFailure(f.code)) << f.code;
            }
        }
        // Asserted rather than expected, because the operations below only mean something on a
        // closed connection.
        ASSERT_FALSE(c.Connected());
        for (auto const& [name, operation] : operations) {
            try {
                operation(c);
                ADD_FAILURE() << name << " on a closed connection succeeded";
            } catch (detail::LdapFailure const& f) {
                EXPECT_EQ(f.code, LDAP_SERVER_DOWN) << name;
                // The code alone is not enough: callers of the store see the mapped exception, so
                // its type is checked for each operation too.
                EXPECT_THROW(detail::MapLdapError(f), CAdConnectionLostException) << name;
            }
        }
    }
}

// Last: it kills and restarts the server.
TEST(StoreConnection, KilledServerRaisesConnectionLostAndTheStoreRecovers)
{
    auto store = Env().Open();
    // This read makes the store connect, so the read after the kill meets a connection that was
    // working and then broke, not one that never opened.
    ASSERT_EQ(store->GetDomains().size(), 3u);
    Env().Server().Kill();
    try {
        store->GetDomains();
        ADD_FAILURE() << "a read without a server succeeded";
    } catch (CAdConnectionLostException const& e) {
        EXPECT_EQ(static_cast<std::string>(e.get_value("TypeName")), "CAdConnectionLostException");
    }
    // Without a server the question has no answer, so IsChanged throws instead of returning true
    // or false.
    EXPECT_THROW(store->IsChanged(), CAdConnectionLostException);
    Env().Server().Restart();
    // The store object is the one from before the kill and is not reopened, so a lost connection
    // must not leave it unusable. The GetServerId call then shows that its identity is found again
    // as well.
    EXPECT_EQ(store->GetDomains().size(), 3u);
    EXPECT_EQ(store->GetServerId(true).toString(), Sid(1, 1000));
}
