// The model's classes in a real object model store, the filters of its
// selections, and the small records: keys, gateways, the federation, bad
// links, policies, security subsystems and transport profiles.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "model_test_support.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/console.h"
#include "rixserver/crypto_key.h"
#include "rixserver/federation.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/policy_manager.h"
#include "rixserver/security_domain.h"
#include "rixserver/security_subsystem.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "yarrick/types.h"

using namespace VelixServer;
using model_test::Raised;
using model_test::Value;

namespace {

// Fixture for every test here. GoogleTest builds a new fixture object for each test, so each one
// starts with its own empty store and may reuse ids such as "a" or "gw" without meeting another
// test's objects.
class ModelStore : public model_test::ModelTest {
protected:
    // Takes over a raw pointer and returns it typed, so the caller can go on changing the object
    // after it is in the store. The tests depend on this: the store holds the same object, not a
    // copy, so a gateway set after the insert is seen by later selections.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    // Reduces a selection to its instance ids. A set makes the comparison independent of the order
    // in which the store returns objects, but two objects that differ only in class or type would
    // collapse into one id.
    std::set<std::wstring> Ids(Rix::ObjectList const& objects)
    {
        std::set<std::wstring> ids;
        for (auto const& object : objects)
            ids.insert(object->GetKey().GetInstanceID());
        return ids;
    }

    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
};

Rix::CObjectKey ModelKey(wchar_t const* cls, wchar_t const* type, std::wstring const& id)
{
    return Rix::MakeObjectKey(cls, type, id);
}

// Checks the two-mask filter against a plain restatement of its rule over all 16 mask pairs, then
// uses the same filter for deletion.
TEST_F(ModelStore, MachineObjectsAreSelectedByCorruptionAndOrigin)
{
    Rix::CObjectKey const server = ModelKey(L"Server", L"Vantorel", L"S-0");
    Insert(new CHalcyra(Rix::g_NullKey, server));
    // The four objects cover each combination of the two flags once, so every mask pair has a
    // distinct, predictable answer.
    struct Object {
        std::wstring id;
        bool corrupted;
        bool federated;
    } const objects[] = {{L"own", false, false}, {L"own-bad", true, false}, {L"far", false, true}, {L"far-bad", true, true}};
    for (Object const& o : objects) {
        SmartPtr<CZemService> const agent =
            Insert(new CZemService(server, ModelKey(L"Service", L"Vantorel", o.id), false));
        // A non-empty gateway is what makes an object count as federated. It is set after the
        // insert, so the filter has to read the object's present state.
        if (o.federated)
            agent->SetGateway(L"G1");
        if (o.corrupted) {
            // An object counts as corrupted once it carries reasons; here one entry under the
            // object's own name is enough.
            SmartPtr<CZemObject::CReasonCorrupt> const reasons(new CZemObject::CReasonCorrupt);
            reasons->m_reasons[L"CN=" + o.id] = {L"d", {CZemObject::CReasonCorrupt::Duplicate}};
            agent->SetReasonCorrupt(reasons);
        }
    }
    // Each mask has two bits: 1 lets through corrupted (or federated) objects, 2 lets through
    // intact (or own) ones. Mask 0 therefore selects nothing and 3 does not restrict at all.
    for (ULONG corruption = 0; corruption < 4; ++corruption) {
        for (ULONG forest = 0; forest < 4; ++forest) {
            std::set<std::wstring> expected;
            for (Object const& o : objects) {
                // Example with corruption 1 and forest 2: "own-bad" gives 1 & 1 and 2 & 2, both
                // non-zero, so it is expected. "own" gives 1 & 2 = 0 and drops out, and "far-bad"
                // fails the forest mask with 2 & 1 = 0.
                bool const corruptionPasses = (corruption & (o.corrupted ? 1u : 2u)) != 0;
                bool const forestPasses = (forest & (o.federated ? 1u : 2u)) != 0;
                if (corruptionPasses && forestPasses)
                    expected.insert(o.id);
            }
            Rix::ObjectList const selected =
                Select(m_rix, Rix::MakeObjectClass(L"Service"), ObjectFilter(corruption, forest));
            EXPECT_EQ(Ids(selected), expected) << corruption << " " << forest;
        }
    }
    // The server was given neither reasons nor a gateway, so it passes as intact and own. The same
    // filter thus serves more than one class of machine object.
    EXPECT_EQ(Ids(Select(m_rix, Rix::MakeObjectClass(L"Server"),
                         ObjectFilter(ObjectFilter::Intact, ObjectFilter::Own))),
              std::set<std::wstring>{L"S-0"});

    m_rix->Delete(ModelKey(L"Service", L"Vantorel", L"own"), nullptr);
    EXPECT_EQ(Ids(Select(m_rix, Rix::MakeObjectClass(L"Service"), ObjectFilter(3, 3))),
              (std::set<std::wstring>{L"own-bad", L"far", L"far-bad"}));
    // The filtered delete takes only what the filter passes.
    Delete(m_rix, Rix::MakeObjectClass(L"Service"), ObjectFilter(ObjectFilter::Corrupted, ObjectFilter::Own));
    // Only "own-bad" was both corrupted and own. "far-bad" is corrupted too, but its gateway keeps
    // it out of the Own mask, so it survives the delete.
    EXPECT_EQ(Ids(Select(m_rix, Rix::MakeObjectClass(L"Service"), ObjectFilter(3, 3))),
              (std::set<std::wstring>{L"far", L"far-bad"}));

    // Anything but a machine object in the class is an error, not a miss.
    SmartPtr<Rix::CRixObject> plain(new Rix::CRixObject(Rix::g_NullKey, ModelKey(L"Service", L"Other", L"x")));
    // The type differs but the class is the same, and a selection by class covers all types in it,
    // so the filter does meet this object.
    m_rix->Insert(plain);
    // Masks of 3 would let any machine object through, yet the selection still throws: the cast is
    // made whatever the masks say, and one foreign object fails the whole call.
    EXPECT_THROW(Select(m_rix, Rix::MakeObjectClass(L"Service"), ObjectFilter(3, 3)), EBadCastException);
}

TEST_F(ModelStore, ContainersAndDomainsAreSelectedByGateway)
{
    // The container classes build their own key from the name and lower-case it: "D-Own" is found
    // below under the id "d-own".
    Insert(new CAdDomain(Rix::g_NullKey, L"D-Own"));
    // This unit is a child of the domain container above, which matters for the delete further
    // down.
    Insert(new CAdOrganizationUnit(ModelKey(L"ActiveDirectory", L"DC", L"d-own"), L"OU-Own"));
    Insert(new CAdDomain(Rix::g_NullKey, L"D-Far"))->SetGateway(L"G1");
    Insert(new CAdOrganizationUnit(Rix::g_NullKey, L"OU-Far"))->SetGateway(L"G1");
    // The list holds plain character pointers. Copying each into a wstring makes the comparisons
    // below compare text and not addresses.
    for (std::wstring const id : {L"sd-own", L"sd-far", L"sd-other"}) {
        SmartPtr<CSecurityDomain> const domain =
            Insert(new CSecurityDomain(Rix::g_NullKey, ModelKey(L"SecurityDomain", L"SecurityDomain", id)));
        if (id == L"sd-far")
            domain->SetGateway(L"G1");
        if (id == L"sd-other")
            domain->SetGateway(L"G2");
    }
    Rix::CObjectClass const containers = Rix::MakeObjectClass(L"ActiveDirectory");
    Rix::CObjectClass const domains = Rix::MakeObjectClass(L"SecurityDomain");
    // An empty gateway is a value to match, not a wildcard: it selects just the objects with no
    // gateway set.
    EXPECT_EQ(Ids(Select(m_rix, containers, AdObjectFilter(L""))), (std::set<std::wstring>{L"d-own", L"ou-own"}));
    EXPECT_EQ(Ids(Select(m_rix, containers, AdObjectFilter(L"G1"))), (std::set<std::wstring>{L"d-far", L"ou-far"}));
    // Gateway ids are compared with case, so "g1" finds nothing that was stored under "G1".
    EXPECT_TRUE(Select(m_rix, containers, AdObjectFilter(L"g1")).empty());
    EXPECT_EQ(Ids(Select(m_rix, domains, DomainFilter(L""))), std::set<std::wstring>{L"sd-own"});
    EXPECT_EQ(Ids(Select(m_rix, domains, DomainFilter(L"G2"))), std::set<std::wstring>{L"sd-other"});

    m_rix->Delete(ModelKey(L"ActiveDirectory", L"DC", L"d-own"), nullptr);
    // Deleting a parent does not delete its children. The unit stays in the store and, as the next
    // check shows, its parent key becomes the null key.
    EXPECT_EQ(Ids(Select(m_rix, containers, AdObjectFilter(L""))), std::set<std::wstring>{L"ou-own"});
    EXPECT_EQ(m_rix->Select(ModelKey(L"ActiveDirectory", L"OU", L"ou-own"))->GetParentKey(), Rix::g_NullKey);

    // The filters of one kind refuse objects of another.
    EXPECT_THROW(Select(m_rix, domains, AdObjectFilter(L"")), EBadCastException);
    EXPECT_THROW(Select(m_rix, containers, DomainFilter(L"")), EBadCastException);
    // A machine object is as foreign to the domain filter as a container is.
    Insert(new CZemService(Rix::g_NullKey, ModelKey(L"Service", L"Vantorel", L"a"), false));
    EXPECT_THROW(Select(m_rix, Rix::MakeObjectClass(L"Service"), DomainFilter(L"")), EBadCastException);
}

TEST_F(ModelStore, EveryKindLivesInTheStoreUnderItsKey)
{
    Rix::CObjectKey const domainKey = ModelKey(L"SecurityDomain", L"SecurityDomain", L"sd");
    Insert(new CSecurityDomain(Rix::g_NullKey, domainKey));
    Rix::CObjectKey const keyKey = ModelKey(L"CryptoKeyClass", L"CryptoKeyType", L"k1");
    // The key object hangs under its security domain; the parent is checked after it is read back.
    Insert(new CryptoKey(domainKey, keyKey));
    // A gateway needs only its id and mode. It forms its own key, with a fixed class and type, and
    // has no parent.
    Insert(new Gateway(L"gw", 3));
    // The federation takes no id because its key is fixed, so a store can hold just one. A second
    // insert is refused further down.
    Insert(new Federation);
    // Only a key: no console object goes into the store, which is why the selection by type below
    // finds two sessions and not three.
    Rix::CObjectKey const console = ModelKey(L"Console", L"Monitor", L"console-1");
    SmartPtr<CTamsel> const first = Insert(new CTamsel(Rix::g_NullKey, ModelKey(L"Console", L"Monitor", L"session-1")));
    SmartPtr<CTamsel> const second =
        Insert(new CTamsel(Rix::g_NullKey, ModelKey(L"Console", L"Monitor", L"session-2")));
    first->SetConsoleId(console.GetInstanceID());
    second->SetConsoleId(console.GetInstanceID());

    // The store returns base pointers. Converting to a typed pointer checks the real class and
    // throws EBadCastException on a mismatch, as the cast of this key to a session shows below.
    SmartPtr<CryptoKey> const key(m_rix->Select(keyKey));
    EXPECT_EQ(key->GetParentKey(), domainKey);
    SmartPtr<Gateway> const gateway(m_rix->Select(ModelKey(L"GatewayClass", L"GatewayType", L"gw")));
    EXPECT_EQ(gateway->GetParentKey(), Rix::g_NullKey);
    SmartPtr<Federation> const federation(m_rix->Select(Federation::MakeFederationKey()));
    EXPECT_EQ(federation->GetKey(),
              ModelKey(L"FederationClass", L"FederationType", L"F41EC963-EFA2-4616-8665-4408086FFFAB"));
    SmartPtr<Rix::CRixObject> again(new Federation);
    // TryInsert reports a key already in use by returning false and does not throw.
    EXPECT_FALSE(m_rix->TryInsert(again));
    Rix::ObjectList const sessions = m_rix->Select(Rix::MakeObjectType(L"Console", L"Monitor"));
    ASSERT_EQ(sessions.size(), 2u);
    for (auto const& session : sessions)
        EXPECT_EQ(SmartPtr<CTamsel>(session)->GetConsoleId(), L"console-1");
    EXPECT_THROW(SmartPtr<CTamsel>(m_rix->Select(keyKey)), EBadCastException);
    // A console's own key is not its console id: that field starts empty even though the key names
    // a console.
    EXPECT_EQ(CZemConsole(Rix::g_NullKey, console).GetConsoleId(), L"");
}

TEST_F(ModelStore, KeysAndGatewaysStartAsTheyShould)
{
    CryptoKey key(Rix::g_NullKey, ModelKey(L"CryptoKeyClass", L"CryptoKeyType", L"k"));
    // A new key starts with status 2, not 0, so a zero status must not be taken to mean "fresh".
    EXPECT_EQ(key.GetStatus(), 2u);
    EXPECT_EQ(static_cast<long long>(key.GetDate()), 0);
    EXPECT_EQ(key.GetPrevious(), Rix::g_NullKey);
    EXPECT_TRUE(key.GetCryptoKey().m_privateKey.empty());
    EXPECT_TRUE(key.GetSignatureKey().m_selfSign.empty());
    EXPECT_EQ(key.GetComment(), L"");
    // The three setters fill three different fields in two records. Distinct bytes make a value
    // that lands in the wrong field show up.
    key.SetPckSign({1, 2});
    key.SetPskSign({3});
    key.SetPskSelfSign({4});
    EXPECT_EQ(key.GetCryptoKey().m_sign, (CryptoKey::Bytes{1, 2}));
    EXPECT_EQ(key.GetSignatureKey().m_sign, CryptoKey::Bytes{3});
    EXPECT_EQ(key.GetSignatureKey().m_selfSign, CryptoKey::Bytes{4});

    Gateway gateway(L"gw", 3);
    EXPECT_EQ(gateway.GetMode(), 3u);
    EXPECT_EQ(gateway.GetObjectsUsn(), 0u);
    EXPECT_EQ(gateway.GetGateUsn(), 0u);
    EXPECT_FALSE(gateway.GetTargetServerKey());
    EXPECT_EQ(static_cast<long long>(gateway.GetDateSync()), 0);
    // This value needs 40 bits. If it passed through a 32-bit field anywhere it would come back as
    // 0xFFFFFFFF.
    gateway.SetObjectsUsn(0xFFFFFFFFFFull);
    EXPECT_EQ(gateway.GetObjectsUsn(), 0xFFFFFFFFFFull);
    EXPECT_EQ(gateway.GetMode(), 3u);

    CAdDomain const container(Rix::g_NullKey, L"x");
    // The constructor argument feeds the key only; the display name stays empty until it is set.
    EXPECT_EQ(container.GetName(), L"");
    EXPECT_TRUE(container.GetSecurityDomains().empty());
    // The policy container exists from the start: it is empty, not null, so it can be dereferenced
    // at once.
    EXPECT_TRUE(container.GetPolicyContainer()->empty());
    CSecurityDomain const domain(Rix::g_NullKey, ModelKey(L"SecurityDomain", L"SecurityDomain", L"d"));
    EXPECT_EQ(domain.GetGateway(), L"");
    EXPECT_EQ(domain.GetName(), L"");
}

// The list is copied on the way in and on the way out, so neither the caller's list nor a returned
// one can change the container.
TEST_F(ModelStore, ContainerDomainListsAreCopies)
{
    CAdDomain container(Rix::g_NullKey, L"x");
    CAdObject::SecurityDomains domains{{L"primary", 1}, {L"second", 2}};
    container.SetSecurityDomains(domains);
    // Clearing the source after the call must not empty what the container holds.
    domains.clear();
    CAdObject::SecurityDomains held = container.GetSecurityDomains();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held.front().id, L"primary");
    // Removes an entry from the returned copy only; the container still reports two.
    held.pop_front();
    EXPECT_EQ(container.GetSecurityDomains().size(), 2u);
    // Feeding the container its own list must leave it unchanged, not emptied or doubled.
    container.SetSecurityDomains(container.GetSecurityDomains());
    EXPECT_EQ(container.GetSecurityDomains().size(), 2u);
}

TEST_F(ModelStore, FederationOwnersAndBadLinks)
{
    Federation federation;
    // A policy without an owner gives the null key, not an error.
    EXPECT_EQ(federation.GetPolicyOwnerKey(L"{policy}"), Rix::g_NullKey);
    federation.SetPolicyOwner(L"{policy}", L"S-1");
    // A second owner for the same policy replaces the first. Only the id is given; the getter
    // turns it into a full server key.
    federation.SetPolicyOwner(L"{policy}", L"S-2");
    EXPECT_EQ(federation.GetPolicyOwnerKey(L"{policy}"), ModelKey(L"Server", L"Vantorel", L"S-2"));
    // Policy ids are matched with case, so callers must keep to one spelling.
    EXPECT_EQ(federation.GetPolicyOwnerKey(L"{POLICY}"), Rix::g_NullKey);
    EXPECT_FALSE(federation.GetBadLinks());
    EXPECT_EQ(federation.GetLastUsn(), 0u);
    EXPECT_EQ(federation.GetSyncOwner(), L"");

    Rix::CObjectKey const p = ModelKey(L"Server", L"Vantorel", L"p"), q = ModelKey(L"Server", L"Vantorel", L"q");
    Rix::CObjectKey const a = ModelKey(L"Service", L"Vantorel", L"a"), b = ModelKey(L"Service", L"Vantorel", L"b");
    SmartPtr<BadLinks> const links(new BadLinks);
    // "q" goes in before "p" on purpose: parents are returned in key order, while each parent's
    // children keep the order of adding. For "p" that is b, a, b, with the repeat kept.
    links->Add(q, a);
    links->Add(p, b);
    links->Add(p, a);
    links->Add(p, b); // stored again
    EXPECT_EQ(links->GetParents(), (std::list<Rix::CObjectKey>{p, q}));
    EXPECT_EQ(links->GetChildren(p), (std::list<Rix::CObjectKey>{b, a, b}));
    // Removes the child under every parent. "p" goes from b, a, b to b, b. "q" had only this
    // child, so it disappears from the parents as well.
    links->RemoveChild(a);
    EXPECT_EQ(links->GetChildren(p), (std::list<Rix::CObjectKey>{b, b}));
    EXPECT_EQ(links->GetParents(), std::list<Rix::CObjectKey>{p});
    EXPECT_TRUE(links->GetChildren(q).empty());
    // Removing a child that was never added changes nothing.
    links->RemoveChild(ModelKey(L"Service", L"Vantorel", L"none"));
    EXPECT_EQ(links->GetChildren(p).size(), 2u);
    federation.SetBadLinks(links);
    EXPECT_EQ(federation.GetBadLinks(), links);

    // Keys whose texts run together order as one; each parent still keeps its own children.
    Rix::CObjectKey const x1 = Rix::MakeObjectKey(L"X", L"bc", L"a"), x2 = Rix::MakeObjectKey(L"X", L"c", L"ab");
    BadLinks mixed;
    mixed.Add(x1, a);
    mixed.Add(x2, b);
    EXPECT_EQ(mixed.GetChildren(x1), std::list<Rix::CObjectKey>{a});
    EXPECT_EQ(mixed.GetChildren(x2), std::list<Rix::CObjectKey>{b});
    EXPECT_EQ(mixed.GetParents().size(), 2u);
}

TEST_F(ModelStore, PolicyManagerFollowsTheMarkerStrategies)
{
    // With an entry held at marker 5, strategy 1 replaces the text and keeps 5. Strategy 2
    // replaces it and counts up to 6, ignoring the 9 passed in. Strategy 3 replaces only for a
    // higher marker, so 6 wins while 5 and 3 are dropped, except that 0 always replaces and is
    // stored as 0.
    struct Case {
        ULONG strategy;
        ULONG marker;
        std::wstring text; // after a stored ("old", 5)
        ULONG result;
    } const cases[] = {
        {1, 9, L"new", 5}, {2, 9, L"new", 6}, {3, 6, L"new", 6}, {3, 5, L"old", 5},
        {3, 3, L"old", 5}, {3, 0, L"new", 0},
    };
    for (Case const& c : cases) {
        CPolicyManager manager;
        manager.SetPolicy(L"T", L"old", 5, 4); // a new type is stored whatever the strategy
        manager.SetPolicy(L"T", L"new", c.marker, c.strategy);
        CPolicyManager::Entry entry;
        ASSERT_TRUE(manager.GetPolicy(L"T", entry));
        EXPECT_EQ(entry.first, c.text) << c.strategy << " " << c.marker;
        EXPECT_EQ(entry.second, c.result) << c.strategy << " " << c.marker;
    }
    CPolicyManager manager;
    // Strategy 2 counts up only for a type already held. A first store takes the marker as given,
    // so this is 7 and not 8.
    manager.SetPolicy(L"A", L"a", 7, 2);
    EXPECT_EQ(manager.GetPolicyMarker(L"A"), 7u);
    // The passed 1 is ignored: the held 7 becomes 8.
    manager.SetPolicy(L"A", L"a2", 1, 2);
    EXPECT_EQ(manager.GetPolicyMarker(L"A"), 8u);
    // Strategy 4 was accepted for a new type above, but for a held type it raises. The entry must
    // come through unchanged, as the check for "a2" and 8 confirms.
    EGeneric const e = Raised([&] { manager.SetPolicy(L"A", L"a3", 9, 4); });
    EXPECT_EQ(Value(e, "ArgumentName"), L"markerStrategy");
    CPolicyManager::Entry entry{L"untouched", 1};
    EXPECT_TRUE(manager.GetPolicy(L"A", entry));
    EXPECT_EQ(entry, (CPolicyManager::Entry{L"a2", 8}));
    // A miss returns false and leaves the caller's entry as it was.
    CPolicyManager::Entry absent{L"kept", 3};
    EXPECT_FALSE(manager.GetPolicy(L"B", absent));
    EXPECT_EQ(absent, (CPolicyManager::Entry{L"kept", 3}));
    // An absent type reports marker 0, the same as a type whose marker was reset. Only GetPolicy
    // tells the two apart.
    EXPECT_EQ(manager.GetPolicyMarker(L"B"), 0u);
    manager.SetPolicy(L"B", L"b", 4, 1);
    // Resets the markers alone; the policies and their texts stay.
    manager.ResetMarkers();
    EXPECT_EQ(manager.GetPolicyMarker(L"A"), 0u);
    EXPECT_EQ(manager.GetPolicyMarker(L"B"), 0u);
    EXPECT_TRUE(manager.GetPolicy(L"B", entry));
    EXPECT_EQ(entry.first, L"b");
}

TEST_F(ModelStore, PolicyManagerEnumeratesInTypeOrder)
{
    CPolicyManager manager;
    // GetCurrent is valid only after a MoveNext that returned true. In any other position it
    // raises an out-of-range error that names the method, with an empty range.
    auto const outOfPlace = [&] {
        EGeneric const e = Raised([&] { manager.GetCurrent(); });
        EXPECT_EQ(Value(e, "TypeName"), L"ArgumentOutOfRangeException");
        EXPECT_EQ(Value(e, "ArgumentName"), L"GetCurrent");
        EXPECT_EQ(Value(e, "Range"), L"");
    };
    // Holds even before the first Reset.
    outOfPlace();
    manager.Reset();
    EXPECT_FALSE(manager.MoveNext());
    outOfPlace();
    // Stored as b, a, C but enumerated as C, a, b: types sort by character code, where upper case
    // comes before lower case.
    manager.SetPolicy(L"b", L"<b/>", 2, 1);
    manager.SetPolicy(L"a", L"<a/>", 1, 1);
    manager.SetPolicy(L"C", L"<C/>", 3, 1);
    std::vector<CPolicyManager::Entry> seen;
    // The position of the walk is kept in the manager itself, so another user calling Reset or
    // MoveNext would disturb it. The lock is therefore held from Reset to the end of the walk.
    TLock const lock(manager);
    manager.Reset();
    outOfPlace(); // not yet on an entry
    while (manager.MoveNext())
        seen.push_back(manager.GetCurrent());
    outOfPlace();
    // Past the end, MoveNext goes on returning false and does not start again.
    EXPECT_FALSE(manager.MoveNext());
    EXPECT_EQ(seen, (std::vector<CPolicyManager::Entry>{{L"<C/>", 3}, {L"<a/>", 1}, {L"<b/>", 2}}));
}

TEST_F(ModelStore, SecuritySubsystemsAndComponentsByExactName)
{
    CSecuritySubsystemInfo info;
    info.AddSubsystem(SmartPtr<CSecuritySubsystem>(new CSecuritySubsystem(L"FW", L"<SecuritySubsystem name='FW' a='1'/>")));
    // The same name replaces the earlier entry, so there is still one subsystem, now with a='2'.
    info.AddSubsystem(SmartPtr<CSecuritySubsystem>(new CSecuritySubsystem(L"FW", L"<SecuritySubsystem name='FW' a='2'/>")));
    // Taken while only "FW" is held. Adding "fw", a separate name because case counts, leaves this
    // copy at one entry while the info grows to two.
    CSecuritySubsystemInfo::Subsystems const copy = info.GetSubsystems();
    info.AddSubsystem(SmartPtr<CSecuritySubsystem>(new CSecuritySubsystem(L"fw", L"<x/>")));
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(info.GetSubsystems().size(), 2u);
    EXPECT_EQ(info.FindSubsystem(L"FW")->GetXml(), L"<SecuritySubsystem name='FW' a='2'/>");
    EXPECT_FALSE(info.FindSubsystem(L"Fw"));
    EXPECT_FALSE(info.FindComponent(L"AV"));

    SmartPtr<CComponent> const stored(new CComponent(L"AV", L"1.0", L"installed"));
    // A component built with a name starts as "undefined"; a default-constructed one has an empty
    // state, checked at the end of the test.
    EXPECT_EQ(stored->m_currentState, L"undefined");
    stored->m_rebootRequired = true;
    stored->m_configurations[L"A"] = SmartPtr<CComponent::CConfiguration>(new CComponent::CConfiguration(L"A", L"old"));
    stored->m_configurations[L"B"] = SmartPtr<CComponent::CConfiguration>(new CComponent::CConfiguration(L"B", L"keep"));
    stored->m_states[L"S"] = SmartPtr<CComponent::CState>(new CComponent::CState({L"S", L"old"}));
    info.AddComponent(stored);
    // Copies the map but not the components: it will not see "FDE" added later, yet its "AV" is
    // the same object that the merge changes.
    CSecuritySubsystemInfo::Components const before = info.GetComponents();

    // The report differs from the stored component in each merged part, and lacks "B" and "S" to
    // show that a missing item is not a removal.
    SmartPtr<CComponent> const reported(new CComponent(L"AV", L"2.0", L"installed"));
    reported->m_currentState = L"running";
    reported->m_rebootRequired = false;
    reported->m_configurations[L"A"] = SmartPtr<CComponent::CConfiguration>(new CComponent::CConfiguration(L"A", L"new"));
    reported->m_states[L"T"] = SmartPtr<CComponent::CState>(new CComponent::CState({L"T", L"added"}));
    // Version and current state are overwritten. The reboot flag is sticky: true stays true
    // although the report says false. Configurations and states are merged by name, so "A" is
    // replaced, "B" is kept, and "S" and "T" give two states.
    info.MergeComponent(reported);
    SmartPtr<CComponent> const merged = info.FindComponent(L"AV");
    EXPECT_EQ(merged, stored); // changed in place
    EXPECT_EQ(merged->m_version, L"2.0");
    EXPECT_EQ(merged->m_currentState, L"running");
    EXPECT_TRUE(merged->m_rebootRequired);
    EXPECT_EQ(merged->m_configurations.at(L"A")->m_value, L"new");
    EXPECT_EQ(merged->m_configurations.at(L"B")->m_value, L"keep");
    EXPECT_EQ(merged->m_configurations.at(L"A")->m_version, L"");
    EXPECT_EQ(merged->m_states.size(), 2u);
    EXPECT_EQ(before.at(L"AV"), stored);

    // With no component of that name to merge into, the reported object itself is stored.
    SmartPtr<CComponent> const other(new CComponent(L"FDE", L"1", L"off"));
    info.MergeComponent(other);
    EXPECT_EQ(info.FindComponent(L"FDE"), other);
    EXPECT_EQ(before.size(), 1u);
    EXPECT_EQ(CComponent().m_currentState, L"");
}

TEST_F(ModelStore, PolicyContainersAreKeyedByRevisionAndType)
{
    Yarrick2::PolicyTemplateList templates(3);
    // The two numbers are version and then revision. This one is version 1, revision 7, so its key
    // is (7, "Device").
    templates[0] = {L"{g1}", L"n1", 1, 7, L"Device", L"<Policies/>", L"x"};
    templates[1] = {L"{g2}", L"n2", 2, 3, L"Device", L"<Policies/>", L""};
    templates[2] = {L"{g3}", L"n3", 3, 7, L"Audit", L"<Policies/>", L""};
    CZemPolicyContainer const container(templates);
    ASSERT_EQ(container.GetPolicies().size(), 3u);
    std::vector<std::wstring> order;
    for (auto const& [key, policy] : container)
        order.push_back(policy->m_guid);
    // Keys sort by revision first and then by type: (3, Device), (7, Audit), (7, Device). The
    // order of the templates plays no part.
    EXPECT_EQ(order, (std::vector<std::wstring>{L"{g2}", L"{g3}", L"{g1}"}));
    SmartPtr<CZemPolicy> const found = container.Find({7, L"Device"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->m_guid, L"{g1}");
    EXPECT_EQ(found->m_version, 1u);
    EXPECT_EQ(found->m_extendedContent, L"x");
    // A policy loaded from a template does not count as changed.
    EXPECT_FALSE(found->m_changed);
    EXPECT_FALSE(container.Find({7, L"device"}));
    EXPECT_FALSE(container.Find({8, L"Device"}));
}

TEST_F(ModelStore, PolicyInsertKeepsTheHeldPolicyAndCanRaiseItsVersion)
{
    // Of two templates of one key the first wins.
    Yarrick2::PolicyTemplateList const templates{{L"{g1}", L"", 5, 7, L"Device", L"a", L""},
                                                 {L"{g2}", L"", 2, 7, L"Device", L"b", L""}};
    CZemPolicyContainer container(templates);
    ASSERT_EQ(container.GetPolicies().size(), 1u);
    EXPECT_EQ(container.Find({7, L"Device"})->m_guid, L"{g1}");

    // The guid differs from both templates, so the checks can tell whether the held policy was
    // replaced.
    auto const policy = [](ULONG version, ULONG revision) {
        SmartPtr<CZemPolicy> const p(new CZemPolicy());
        p->m_guid = L"{new}";
        p->m_version = version;
        p->m_revision = revision;
        return p;
    };
    // The held policy (version 5, revision 7) against an incoming one.
    struct Case {
        ULONG incomingVersion;
        bool raise;
        ULONG heldAfter;
    } const cases[] = {{5, false, 5}, {4, true, 5}, {5, true, 6}, {9, true, 10}};
    for (Case const& c : cases) {
        CZemPolicyContainer held(templates);
        // False means the key was already taken, even when the held version was raised. Callers
        // cannot read it as "nothing changed".
        EXPECT_FALSE(held.Insert({7, L"Device"}, policy(c.incomingVersion, 7), c.raise));
        SmartPtr<CZemPolicy> const after = held.Find({7, L"Device"});
        EXPECT_EQ(after->m_guid, L"{g1}");
        EXPECT_EQ(after->m_version, c.heldAfter) << c.incomingVersion << c.raise;
        // The revision is part of the key: it never moves.
        EXPECT_EQ(after->m_revision, 7u);
        EXPECT_FALSE(held.Find({8, L"Device"}));
    }
    // A free key takes the incoming policy and the call returns true.
    EXPECT_TRUE(container.Insert({8, L"Device"}, policy(1, 8), true));
    // This overload forms the key from the template's own revision and type, here (1, "Audit").
    EXPECT_TRUE(container.Insert(Yarrick2::PolicyTemplate{L"{g3}", L"", 1, 1, L"Audit", L"", L""}, false));
    std::vector<std::wstring> order;
    // ForEach visits in key order, so the last policy added, with revision 1, comes first.
    container.ForEach([&order](CZemPolicyContainer::Key const& key, SmartPtr<CZemPolicy> const& p) {
        order.push_back(std::to_wstring(key.first) + key.second + p->m_guid);
    });
    EXPECT_EQ(order, (std::vector<std::wstring>{L"1Audit{g3}", L"7Device{g1}", L"8Device{new}"}));
}

TEST_F(ModelStore, TransportProfilesHaveTheirNineValues)
{
    using Settings = Yarrick2::HttpTransportSettings;
    // Flattens the settings in a fixed order that the table rows below must follow; a failing
    // comparison then prints all nine values together.
    auto const values = [](Settings const& s) {
        return std::vector<std::uint32_t>{s.ResolveTimeout,       s.ConnectTimeout,          s.SendTimeout,
                                          s.ReceiveTimeout,       s.BufferSize,              s.TransmitionBlockSize,
                                          s.TransmitionBlockTimeout, s.ClientPollingTimeout, s.ClientResponseTimeout};
    };
    // Only 0, 1 and 2 are known profiles. Any other number, from 3 up to the largest, gives all
    // zeros and no error, so a caller has to check the profile itself.
    struct Case {
        std::uint32_t profile;
        std::vector<std::uint32_t> values;
    } const cases[] = {
        {0, {60, 60, 60, 300, 1024, 1024, 60, 180, 60}},
        {1, {90, 90, 90, 500, 48, 48, 60, 270, 90}},
        {2, {120, 120, 120, 700, 48, 48, 60, 360, 120}},
        {3, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0xFFFFFFFFu, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(values(Settings(c.profile)), c.values) << c.profile;
    // Settings built without a profile equal profile 0, not the all-zero set.
    EXPECT_EQ(Settings(), Settings(0));
}

} // namespace
