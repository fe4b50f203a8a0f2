// The split of store records against model objects: stable in store order,
// deleted in model order, created in store order; machines match on SID and
// security domain together.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/config/store_split.h"
#include "rix/object_key.h"
#include "rixserver/crypto_key.h"
#include "rixserver/zem_service.h"
#include "yarrick/types.h"
#include "yarrick/yarrick.h"

namespace {

using VelixServer::SplitByPresence;

// Fills only the SID and the security domain, the two values the machine match is made of. The
// other fields keep their defaults, so a match can't depend on them.
Yarrick2::CServerInfo DomainRecord(std::wstring id, std::wstring domain)
{
    Yarrick2::CServerInfo record;
    record.id = std::move(id);
    record.securityDomainId = std::move(domain);
    return record;
}

// The object gets a null parent key, and its security domain is set after construction because the
// constructor takes only keys. The result is handed out as the base type that ObjectList holds.
SmartPtr<Rix::CRixObject> AgentIn(std::wstring const& id, std::wstring const& domain)
{
    SmartPtr<VelixServer::CZemService> const agent(
        new VelixServer::CZemService(Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", id), false));
    agent->SetSecurityDomainId(domain);
    return SmartPtr<Rix::CRixObject>(agent);
}

// Writes "id@domain " for each record in list order, so one string comparison checks membership
// and order at once. An empty list gives an empty string.
std::wstring Ids(std::vector<Yarrick2::CServerInfo> const& records)
{
    std::wstring text;
    for (auto const& r : records)
        text += r.id + L"@" + r.securityDomainId + L" ";
    return text;
}

// Model objects are written by instance id alone. The "moved" case therefore expects "S-1 " among
// the deleted but "S-1@e " among the created.
std::wstring Ids(Rix::ObjectList const& objects)
{
    std::wstring text;
    for (auto const& o : objects)
        text += o->GetKey().GetInstanceID() + L" ";
    return text;
}

TEST(StoreSplit, MachinesMatchOnSidAndSecurityDomain)
{
    using Store = std::vector<std::pair<wchar_t const*, wchar_t const*>>;
    // The two lists hold pairs of SID and security domain. The stable and created texts are in the
    // record form with "@", the deleted text is in the object form without it.
    struct Case {
        char const* name;
        Store store;
        Store model;
        std::wstring stable, deleted, created;
    } const cases[] = {
        {"equal", {{L"S-3", L"d"}, {L"S-1", L"d"}}, {{L"S-1", L"d"}, {L"S-3", L"d"}}, L"S-3@d S-1@d ", L"", L""},
        {"disjoint", {{L"S-2", L"d"}}, {{L"S-1", L"d"}, {L"S-3", L"d"}}, L"", L"S-1 S-3 ", L"S-2@d "},
        {"interleaved",
         {{L"S-5", L"d"}, {L"S-2", L"d"}, {L"S-4", L"d"}, {L"S-1", L"d"}},
         {{L"S-4", L"d"}, {L"S-3", L"d"}, {L"S-1", L"d"}, {L"S-6", L"d"}},
         L"S-4@d S-1@d ", L"S-3 S-6 ", L"S-5@d S-2@d "},
        // An object that moved to another security domain goes and comes back.
        {"moved", {{L"S-1", L"e"}, {L"S-2", L"d"}}, {{L"S-1", L"d"}, {L"S-2", L"d"}}, L"S-2@d ", L"S-1 ", L"S-1@e "},
        // The joined text "S-1" + "2d" equals "S-12" + "d"; the pair does not.
        {"no false match", {{L"S-1", L"2d"}}, {{L"S-12", L"d"}}, L"", L"S-12 ", L"S-1@2d "},
        // Case counts.
        {"case", {{L"S-1", L"D"}}, {{L"S-1", L"d"}}, L"", L"S-1 ", L"S-1@D "},
        {"empty", {}, {}, L"", L"", L""},
    };
    for (Case const& c : cases) {
        std::vector<Yarrick2::CServerInfo> records;
        for (auto const& [id, domain] : c.store)
            records.push_back(DomainRecord(id, domain));
        Rix::ObjectList model;
        for (auto const& [id, domain] : c.model)
            model.push_back(AgentIn(id, domain));
        // Each side has its own key function, and the two must build equal keys for the same
        // machine. In "interleaved", S-4 and S-1 are on both sides and come out in store order,
        // S-3 and S-6 are only in the model, and S-5 and S-2 are only in the store.
        auto const split = SplitByPresence(std::move(records), model,
                                              [](Yarrick2::CServerInfo const& r) { return VelixServer::MatchKeyOf(r); },
                                              VelixServer::MachineMatchKey);
        EXPECT_EQ(c.stable, Ids(split.stable)) << c.name;
        EXPECT_EQ(c.deleted, Ids(split.deleted)) << c.name;
        EXPECT_EQ(c.created, Ids(split.created)) << c.name;
    }
}

// A key record that carries nothing but its id, which is all the split needs to match it. The
// setters throw, so a split that tried to write a key would fail the test.
class IdOnlyKey : public Yarrick2::ICryptoKey {
public:
    explicit IdOnlyKey(std::wstring id) : m_id(std::move(id)) {}
    std::wstring GetId() const override { return m_id; }
    std::wstring GetPreviousId() const override { return {}; }
    Yarrick2::CCryptoKeyRecord GetInfo() const override { return {}; }
    Yarrick2::CCryptoKeyRecord GetKeyData() const override { return {}; }
    std::wstring GetComment() const override { return {}; }
    // Loads only read keys.
    void SetComment(std::wstring const&) override { throw std::logic_error("a load writes no key"); }
    void SetPrivateCryptoKey(Yarrick2::ByteVector const&) override { throw std::logic_error("a load writes no key"); }

private:
    std::wstring m_id;
};

TEST(StoreSplit, OwnedKeyRecordsMoveIntoTheirList)
{
    // A unique_ptr can't be copied, so this test compiles only while the split moves its records
    // from list to list.
    std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> records;
    for (wchar_t const* id : {L"{k3}", L"{k1}", L"{k2}"})
        records.push_back(std::make_unique<IdOnlyKey>(id));
    Rix::CObjectKey const domain = Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", L"{d}");
    Rix::ObjectList model;
    for (wchar_t const* id : {L"{k2}", L"{k0}"})
        model.push_back(SmartPtr<Rix::CRixObject>(
            new VelixServer::CryptoKey(domain, Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", id))));

    // The record function takes the pointer by const reference and looks through it, so that
    // reading the key leaves the ownership alone until the record is moved.
    auto split = SplitByPresence(
        std::move(records), model, [](std::unique_ptr<Yarrick2::ICryptoKey> const& k) { return VelixServer::MatchKeyOf(*k); },
        VelixServer::CryptoKeyMatchKey);
    // The size is asserted, not merely expected, because the next line indexes into the list.
    ASSERT_EQ(1u, split.stable.size());
    EXPECT_EQ(L"{k2}", split.stable[0]->GetId());
    ASSERT_EQ(2u, split.created.size());
    // The store order {k3}, {k1} is kept for the created keys. Sorting by id would turn them
    // round.
    EXPECT_EQ(L"{k3}", split.created[0]->GetId());
    EXPECT_EQ(L"{k1}", split.created[1]->GetId());
    EXPECT_EQ(L"{k0} ", Ids(split.deleted));
    // The caller's vector is left empty, with no null pointers in it for a later loop to trip
    // over.
    EXPECT_TRUE(records.empty());
}

TEST(StoreSplit, AMachineKeyOfAnotherKindIsABadCast)
{
    // MachineMatchKey gets a plain model object and has to cast it. A crypto key must raise here,
    // not yield some key that could match a machine.
    SmartPtr<Rix::CRixObject> const key(new VelixServer::CryptoKey(
        Rix::g_NullKey, Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", L"{k}")));
    EXPECT_THROW(VelixServer::MachineMatchKey(key), EBadCastException);
}

} // namespace

namespace {

// The using declaration makes the map public, so that the test can count its entries as well as
// look paths up.
class PathMap : public VelixServer::CLoadZemConfigurationActivity {
public:
    using CLoadZemConfigurationActivity::m_containerPathMap;
};

TEST(ContainerPathMap, FirstRecordOfAPathWinsAndBadNamesStayOut)
{
    auto const record = [](wchar_t const* id, std::uint32_t kind, wchar_t const* dn) {
        Yarrick2::CContainerInfo c;
        c.id = {id, kind};
        c.dn = dn;
        return c;
    };
    PathMap load;
    // {o1} and {o2} have the same path but for upper and lower case, so {o2} is dropped. The last
    // two names yield no entry, which leaves {d1} and {o1}.
    load.RebuildContainerPathMap({record(L"{d1}", 1, L"DC=alpha,DC=test"), record(L"{o1}", 2, L"OU=Sales,DC=Alpha,DC=Test"),
                                  record(L"{o2}", 2, L"ou=sales,dc=alpha,dc=test"), record(L"{bad}", 2, L"not a name"),
                                  record(L"{bad2}", 2, L"OU=Loose")});
    EXPECT_EQ(2u, load.m_containerPathMap.size());
    struct Case {
        wchar_t const* ldapPath;
        wchar_t const* container;
    } const cases[] = {
        {L"CN=PC1,OU=Sales,DC=alpha,DC=test", L"{o1}"},
        {L"CN=DC1,DC=ALPHA,DC=TEST", L"{d1}"},
        {L"CN=PC2,OU=Other,DC=alpha,DC=test", L""},
        // Nothing is found for a name that does not parse, or for the empty path.
        {L"garbage", L""},
        {L"CN=PC3", L""},
        {L"", L""},
    };
    // The lookup drops the machine's own CN and wants an exact entry for the rest, whatever its
    // case. PC2 lies in OU=Other, which has no entry, and gets an empty id instead of falling back
    // to the domain {d1}.
    for (Case const& c : cases)
        EXPECT_EQ(c.container, load.FindParentContainer(c.ldapPath).id) << c.ldapPath;
    // A reload starts afresh.
    load.RebuildContainerPathMap({});
    EXPECT_TRUE(load.m_containerPathMap.empty());
}

} // namespace
