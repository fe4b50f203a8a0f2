/*
 * Drives the Rix object store through its interface: objects carrying a key and a parent key go
 * in, are looked up by key, class, type or parent, and come out again. Small helpers build keys
 * and nodes and turn result lists into instance ids, so a test compares both content and order. An
 * object has a declared parent and an effective one; the two differ while the ring flag is set,
 * and the store's child index follows the effective one. The ring tests pass a strategy that
 * records callbacks and changes that flag. The later tests cover ownership: an object belongs to
 * at most one store at a time, and copies start in none.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ko/exceptions.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/vt_trace_service.h"
#include "rix/rix.h"

using namespace Rix;

namespace {

// Puts the id first so the other parts can default; MakeObjectKey takes class, type, id. Key(L"A")
// is therefore MakeObjectKey(L"Server", L"Main", L"A").
CObjectKey Key(std::wstring const& id, std::wstring const& type = L"Main", std::wstring const& cls = L"Server")
{
    return MakeObjectKey(cls, type, id);
}

// The constructor takes the parent before the key. The order is swapped here so that the parent
// can be left out, which makes the node a root under g_NullKey.
SmartPtr<CRixObject> Node(CObjectKey const& key, CObjectKey const& parent = g_NullKey)
{
    return SmartPtr<CRixObject>(new CRixObject(parent, key));
}

// Keeps the list's order and its duplicates, so an expectation on the result also pins the order
// in which the store returned the objects.
std::vector<std::wstring> Ids(ObjectList const& list)
{
    std::vector<std::wstring> ids;
    for (auto const& o : list)
        ids.push_back(o->GetKey().GetInstanceID());
    return ids;
}

// Deduces the lambda's type, which can't be written out. The helper comes back by value and the
// store's calls take a pointer to it, so callers keep it in a local variable for the length of the
// call.
template <class F>
IRix::CConstPredicateHelper<F> Pred(F f)
{
    return IRix::CConstPredicateHelper<F>(std::move(f));
}

// The server's strategy: detach ring members, bring restored ones back.
struct BreakingStrategy : IInsertErrorStrategy {
    // Instance ids in the order of the callbacks. The tests compare whole vectors, so a member
    // reported twice or out of turn fails them.
    std::vector<std::wstring> rings, restores;
    // Answer for IsEnabled. While it is false a closed ring is reported for the object being
    // changed, but not for the other members.
    bool enabled = true;
    void OnRing(SmartPtr<CRixObject>& o) override
    {
        rings.push_back(o->GetKey().GetInstanceID());
        // From here GetParentKey gives g_NullKey, while GetOrigParentKey keeps the declared
        // parent. That kept value is what ClearRingFlag brings back in OnRestore.
        o->BreakRing();
    }
    void OnRestore(SmartPtr<CRixObject>& o) override
    {
        restores.push_back(o->GetKey().GetInstanceID());
        o->ClearRingFlag();
    }
    bool IsEnabled() override { return enabled; }
};

TEST(ObjectKey, TextsEqualityAndOrder)
{
    CObjectKey const k = MakeObjectKey(L"Server", L"Main", L"42");
    // The composite text is id, then type, then class, with no separator: "42" + "Main" +
    // "Server".
    EXPECT_EQ(k.toString(), L"42MainServer");
    EXPECT_EQ(k.GetInstanceID(), L"42");
    EXPECT_EQ(GetClassValue(k), L"Server");
    EXPECT_EQ(GetTypeValue(k), L"Main");

    CObjectKey const upper = Key(L"ABC"), lower = Key(L"abc");
    EXPECT_NE(upper, lower);
    // The order is case-sensitive and goes by character code: 'A' is 65 and 'a' is 97.
    EXPECT_TRUE(upper < lower);
    EXPECT_FALSE(lower < upper);

    // Equal composite texts: unequal keys that neither order before the other.
    CObjectKey const a = MakeObjectKey(L"X", L"bc", L"a"), b = MakeObjectKey(L"X", L"c", L"ab");
    // Both texts read "abcX": "a" + "bc" + "X" and "ab" + "c" + "X". Equality looks at the
    // separate parts, the order only at the joined text, so a map and operator== can disagree
    // about such keys.
    EXPECT_NE(a, b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    std::map<CObjectKey, int> held{{a, 1}};
    EXPECT_FALSE(held.emplace(b, 2).second); // held as one key

    // Characters beyond the basic plane order by their UTF-16 units.
    EXPECT_TRUE(Key(L"\U00010000") < Key(L"\uE000"));

    CObjectType const t = MakeObjectType(L"c", L"t");
    // Compared with a class, a type or a key matches on its class alone; compared with another
    // type, the type name has to match too.
    EXPECT_TRUE(t == MakeObjectClass(L"c"));
    EXPECT_FALSE(t == MakeObjectType(L"c", L"u"));
    EXPECT_TRUE(MakeObjectKey(L"c", L"t", L"1") == MakeObjectClass(L"c"));
}

TEST(ObjectKey, NullKeyAndHeapKeys)
{
    // The null key is an ordinary key with a class, an empty type and a fixed id. Roots are
    // therefore indexed and selected like the children of any other parent.
    EXPECT_EQ(GetClassValue(g_NullKey), L"Empty");
    EXPECT_EQ(GetTypeValue(g_NullKey), L"");
    EXPECT_EQ(g_NullKey, MakeObjectKey(L"Empty", L"", L"F01F1A5B-51FB-4aa3-991D-EA32D9CB564E"));
    EXPECT_EQ(g_NullKey.toString(), L"F01F1A5B-51FB-4aa3-991D-EA32D9CB564EEmpty");

    SmartPtr<CObjectKey> p = MakePObjectKey(L"A", L"B", L"1");
    SmartPtr<CObjectKey> q = MakePObjectKey(Key(L"2"));
    // Raises q's count to 2, so that the assignment below would show up in p's count if it copied
    // the counter along with the strings.
    SmartPtr<CObjectKey> q2 = q;
    *p = *q; // strings copied, counts left alone
    EXPECT_EQ(p->toString(), q->toString());
    EXPECT_EQ(p->RefCount(), 1u);
    EXPECT_EQ(q->RefCount(), 2u);
    CObjectKey moved = Key(L"3");
    CObjectKey target(std::move(moved));
    // A moved-from key has lost its joined text as well as its parts, so it must not be used for a
    // lookup afterwards.
    EXPECT_EQ(moved.GetInstanceID(), L"");
    EXPECT_EQ(moved.toString(), L"");
}

TEST(RixObject, ParentsAndRingFlagOutsideAStore)
{
    CObjectKey const p = Key(L"P"), k = Key(L"K");
    SmartPtr<CRixObject> node = Node(k, p);
    EXPECT_EQ(node->GetParentKey(), p);
    EXPECT_EQ(node->GetOrigParentKey(), p);
    EXPECT_FALSE(node->IsRing());
    // Setting the ring flag hides the declared parent without erasing it, and clearing the flag
    // shows P again. This works on an object that is in no store.
    node->BreakRing();
    EXPECT_EQ(node->GetParentKey(), g_NullKey);
    EXPECT_TRUE(node->IsRing());
    node->ClearRingFlag();
    EXPECT_EQ(node->GetParentKey(), p);
    EXPECT_FALSE(node->IsRing());
    node->SetParentKey(Key(L"Q"));
    EXPECT_EQ(node->GetOrigParentKey(), Key(L"Q"));
    EXPECT_TRUE(*node == k);
    EXPECT_TRUE(*node == MakeObjectClass(L"Server"));
    EXPECT_EQ(GetInstanceID(node), L"K");
    try {
        // A null pointer is refused with an exception naming the argument and the function. The
        // casts select the stored text type: wide for the argument name, narrow for the function
        // name.
        GetTypeValue(SmartPtr<CRixObject const>());
        FAIL();
    } catch (qe::Guard::CNullArgumentException const& e) {
        EXPECT_EQ(static_cast<std::wstring>(e.get_value("ArgumentName")), L"spRixObject");
        EXPECT_EQ(static_cast<std::string>(e.get_value("SourceFunction")), "Rix::GetTypeValue");
    }
}

TEST(Rix, InsertSelectAndChildren)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    // The orphan names a parent that is not inserted anywhere. Insert accepts this, and the child
    // index files the orphan under "ghost" rather than among the roots.
    SmartPtr<CRixObject> a = Node(Key(L"A")), b = Node(Key(L"B"), Key(L"A")), orphan = Node(Key(L"O"), Key(L"ghost"));
    rix->Insert(a);
    EXPECT_TRUE(rix->TryInsert(b));
    rix->Insert(orphan);
    // A different object with A's key. Uniqueness goes by key, not by identity: TryInsert answers
    // false, Insert throws.
    SmartPtr<CRixObject> again = Node(Key(L"A"));
    EXPECT_FALSE(rix->TryInsert(again));
    try {
        rix->Insert(again);
        FAIL();
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ(static_cast<std::wstring>(e.get_value("InvalidOperationName")), L"Insert existing object");
        EXPECT_EQ(static_cast<std::wstring>(e.get_value("Description")), L"A");
        EXPECT_EQ(static_cast<std::string>(e.get_value("SourceFunction")), "Rix::CRix::Insert");
    }
    EXPECT_EQ(Ids(rix->SelectChild(g_NullKey)), (std::vector<std::wstring>{L"A"}));
    EXPECT_EQ(Ids(rix->SelectChild(Key(L"A"))), (std::vector<std::wstring>{L"B"}));
    EXPECT_TRUE(rix->SelectChild(Key(L"B")).empty());
    EXPECT_EQ(Ids(rix->SelectChild(Key(L"ghost"))), (std::vector<std::wstring>{L"O"}));
    EXPECT_EQ(rix->Select(Key(L"B")).get(), b.get());
    // The two lookups differ on a missing key: TrySelect returns an empty pointer, Select throws.
    EXPECT_FALSE(rix->TrySelect(Key(L"none")));
    EXPECT_THROW(rix->Select(Key(L"none")), qe::Guard::CInvalidOperationException);
    // Selecting by a list skips keys that aren't found and answers a repeated key each time it
    // occurs: none, B, B gives B, B.
    EXPECT_EQ(Ids(rix->Select(std::list<CObjectKey>{Key(L"none"), Key(L"B"), Key(L"B")})),
              (std::vector<std::wstring>{L"B", L"B"}));
}

TEST(Rix, SelectionByClassTypeAndPredicate)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    for (auto const& [id, type, cls] : std::vector<std::tuple<std::wstring, std::wstring, std::wstring>>{
             {L"1", L"Main", L"Server"}, {L"2", L"Child", L"Server"}, {L"3", L"Main", L"Agent"}, {L"4", L"Main", L"Server"}}) {
        SmartPtr<CRixObject> o = Node(MakeObjectKey(cls, type, id));
        rix->Insert(o);
    }
    EXPECT_EQ(Ids(rix->Select(MakeObjectClass(L"Server"))), (std::vector<std::wstring>{L"1", L"2", L"4"}));
    EXPECT_EQ(Ids(rix->Select(MakeObjectType(L"Server", L"Main"))), (std::vector<std::wstring>{L"1", L"4"}));
    auto const notOne = Pred([](SmartPtr<CRixObject const> o) { return o->GetKey().GetInstanceID() != L"1"; });
    EXPECT_EQ(Ids(rix->Select(MakeObjectClass(L"Server"), &notOne)), (std::vector<std::wstring>{L"2", L"4"}));
    // The conditions narrow one another. All four objects are roots; class Server with type Main
    // leaves 1 and 4; the predicate then drops 1.
    EXPECT_EQ(Ids(rix->SelectChild(g_NullKey, MakeObjectType(L"Server", L"Main"), &notOne)),
              (std::vector<std::wstring>{L"4"}));
    int seen = 0;
    // The comma expression counts the call and returns false. Only object 3 has class Agent, so
    // the predicate runs once: the class filter comes before it.
    auto const count = Pred([&](SmartPtr<CRixObject const>) { return ++seen, false; });
    rix->ForEachChild(g_NullKey, MakeObjectClass(L"Agent"), &count);
    EXPECT_EQ(seen, 1);
    // Each call passes a null predicate pointer and has to throw. The size check after the loop
    // shows that the refused Delete removed nothing.
    for (auto const& call : std::vector<std::function<void()>>{
             [&] { rix->Select(MakeObjectClass(L"Server"), nullptr); },
             [&] { rix->SelectChild(g_NullKey, nullptr); },
             [&] { rix->ForEachChild(g_NullKey, nullptr); },
             [&] { rix->Delete(MakeObjectClass(L"Server"), nullptr, nullptr); }}) {
        try {
            call();
            FAIL();
        } catch (qe::Guard::CNullArgumentException const& e) {
            EXPECT_EQ(static_cast<std::wstring>(e.get_value("ArgumentName")), L"pPredicate");
        }
    }
    EXPECT_EQ(rix->Select(MakeObjectClass(L"Server")).size(), 3u);
    // Objects 2 and 4 pass the predicate and go; 1 fails it and stays. The Agent object 3 is
    // outside the class and is not considered.
    rix->Delete(MakeObjectClass(L"Server"), &notOne, nullptr);
    EXPECT_EQ(Ids(rix->Select(MakeObjectClass(L"Server"))), (std::vector<std::wstring>{L"1"}));
}

TEST(Rix, EventsAndDeletion)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    std::vector<std::string> log;
    // Looks the object up from inside the event and logs "+" if the store finds its key, "-" if
    // not. This shows on which side of the change the event is raised, and that a handler may call
    // back into the store.
    struct Recorder {
        std::vector<std::string>* log;
        IRix* rix;
        std::string name;
        void On(SmartPtr<CRixObject>& o)
        {
            bool const present = rix->TrySelect(o->GetKey()).get() != nullptr;
            log->push_back(name + (present ? "+" : "-"));
        }
    };
    Recorder inserting{&log, rix.get(), "inserting"}, inserted{&log, rix.get(), "inserted"},
        deleting{&log, rix.get(), "deleting"}, deleted{&log, rix.get(), "deleted"};
    IRixEvents* events = rix->GetEvents();
    // A handler is an object pointer paired with a member function. The recorders are registered
    // by address, so they have to live as long as events can be raised.
    events->OnInserting()->Add(std::make_pair(&inserting, &Recorder::On));
    events->OnInserted()->Add(std::make_pair(&inserted, &Recorder::On));
    events->OnDeleting()->Add(std::make_pair(&deleting, &Recorder::On));
    events->OnDeleted()->Add(std::make_pair(&deleted, &Recorder::On));
    SmartPtr<CRixObject> a = Node(Key(L"A")), b = Node(Key(L"B"), Key(L"A"));
    rix->Insert(a);
    rix->Insert(b);
    log.clear();
    // Deleting a key the store doesn't hold is no error and raises no event.
    rix->Delete(Key(L"nothing"), nullptr);
    EXPECT_TRUE(log.empty());
    rix->Delete(a, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"deleting+", "deleted-"}));
    // Deleting a parent turns its children into roots. The declared parent is reset too, so
    // inserting A again would not bring B back under it.
    EXPECT_EQ(b->GetParentKey(), g_NullKey);
    EXPECT_EQ(b->GetOrigParentKey(), g_NullKey);
    EXPECT_EQ(Ids(rix->SelectChild(g_NullKey)), (std::vector<std::wstring>{L"B"}));
    EXPECT_TRUE(rix->SelectChild(Key(L"A")).empty());
    // A deleted object may go into a store again; one that is in a store may not go into another.
    SmartPtr<IRix> other = CreateRix(nullptr);
    // Gives A an owner. The insert into rix below must then fail, although rix itself has no
    // object with that key.
    other->Insert(a);
    log.clear();
    try {
        rix->Insert(a);
        FAIL();
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ(static_cast<std::wstring>(e.get_value("InvalidOperationName")), L"Rix owner already existed.");
    }
    // OnInserting is raised before the owner check, so a handler can see an insert that then
    // fails. OnInserted does not follow, and the key is not left behind in the store.
    EXPECT_EQ(log, (std::vector<std::string>{"inserting-"}));
    EXPECT_FALSE(rix->TrySelect(Key(L"A")));
}

TEST(Rix, ParentChangesMoveTheChildIndex)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    SmartPtr<CRixObject> a = Node(Key(L"A")), b = Node(Key(L"B"));
    rix->Insert(a);
    rix->Insert(b);
    // On an object in a store, changing the parent also moves its entry in the child index: B
    // leaves the roots and appears under A.
    b->SetParentKey(Key(L"A"));
    EXPECT_EQ(Ids(rix->SelectChild(Key(L"A"))), (std::vector<std::wstring>{L"B"}));
    EXPECT_EQ(Ids(rix->SelectChild(g_NullKey)), (std::vector<std::wstring>{L"A"}));
    b->SetParentKeyWithCheck(Key(L"absent"), nullptr); // a parent outside the store is no ring
    EXPECT_EQ(Ids(rix->SelectChild(Key(L"absent"))), (std::vector<std::wstring>{L"B"}));
    {
        TLock lock(*b); // the store first, then the object
        rix->Delete(b, nullptr);
    } // releases the store it locked, though the object left it
    // Looks from a second thread because the owning thread can enter the store's lock again and
    // would not notice one left held. If it were still held, this thread would wait and the join
    // would not return.
    std::thread([&] { EXPECT_TRUE(rix->TrySelect(Key(L"A"))); }).join();
}

TEST(RingCheck, SelfParentAndTwoWays)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    BreakingStrategy strategy;
    SmartPtr<CRixObject> a = Node(Key(L"A"));
    rix->Insert(a);
    a->SetParentKeyWithCheck(Key(L"A"), &strategy); // its own parent
    EXPECT_EQ(strategy.rings, (std::vector<std::wstring>{L"A"}));
    EXPECT_EQ(a->GetParentKey(), g_NullKey);
    // Only the effective parent is detached. The declared one still names A, which is how the ring
    // can be recognised again when the same parent is set once more.
    EXPECT_EQ(a->GetOrigParentKey(), Key(L"A"));
    EXPECT_TRUE(a->IsRing());
    a->SetParentKeyWithCheck(Key(L"A"), &strategy); // the same again: stays detached
    EXPECT_EQ(a->GetParentKey(), g_NullKey);
}

TEST(RingCheck, InsertClosesARingThenAParentOutsideMendsIt)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    BreakingStrategy strategy;
    SmartPtr<CRixObject> a = Node(Key(L"A"), Key(L"B")), b = Node(Key(L"B"), Key(L"A")), d = Node(Key(L"D"));
    rix->Insert(a);
    rix->Insert(d);
    // A was inserted while its parent B was absent, so no ring existed yet. B closes A -> B -> A.
    // Reports start with the object being inserted and go on along its parents: B, then A.
    EXPECT_TRUE(rix->TryInsert(b, &strategy));
    EXPECT_EQ(strategy.rings, (std::vector<std::wstring>{L"B", L"A"}));
    EXPECT_TRUE(a->IsRing());
    EXPECT_TRUE(b->IsRing());
    // Both detached members are indexed as roots. Children come back in key order, not in order of
    // arrival: D was a root before either of them.
    EXPECT_EQ(Ids(rix->SelectChild(g_NullKey)), (std::vector<std::wstring>{L"A", L"B", L"D"}));

    // A now leads to D, which is a root, so the old ring is open. Restoring starts at the changed
    // object and reaches B, whose declared parent A takes effect again.
    a->SetParentKeyWithCheck(Key(L"D"), &strategy);
    EXPECT_EQ(strategy.restores, (std::vector<std::wstring>{L"A", L"B"}));
    EXPECT_FALSE(a->IsRing());
    EXPECT_FALSE(b->IsRing());
    EXPECT_EQ(Ids(rix->SelectChild(Key(L"D"))), (std::vector<std::wstring>{L"A"}));
    EXPECT_EQ(Ids(rix->SelectChild(Key(L"A"))), (std::vector<std::wstring>{L"B"}));
    EXPECT_EQ(Ids(rix->SelectChild(g_NullKey)), (std::vector<std::wstring>{L"D"}));
}

TEST(RingCheck, ChainIntoAForeignRingAndDisabledReports)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    BreakingStrategy strategy;
    SmartPtr<CRixObject> b = Node(Key(L"B"), Key(L"D")), d = Node(Key(L"D"), Key(L"B")), a = Node(Key(L"A"));
    rix->Insert(b);
    rix->Insert(d);
    rix->Insert(a);
    // The path from A runs A -> B -> D -> B and never returns to A. The search has to stop on such
    // a foreign ring instead of circling, and must not report A as a member.
    a->SetParentKeyWithCheck(Key(L"B"), &strategy); // B and D ring without A
    EXPECT_TRUE(strategy.rings.empty());
    EXPECT_EQ(a->GetParentKey(), Key(L"B"));

    // A ring of three built by parent changes, reports switched off.
    SmartPtr<CRixObject> x = Node(Key(L"X"), Key(L"Y")), y = Node(Key(L"Y"), Key(L"Z")), z = Node(Key(L"Z"));
    rix->Insert(x);
    rix->Insert(y);
    rix->Insert(z);
    strategy.enabled = false;
    z->SetParentKeyWithCheck(Key(L"X"), &strategy);
    EXPECT_EQ(strategy.rings, (std::vector<std::wstring>{L"Z"})); // the object itself only
    EXPECT_EQ(z->GetParentKey(), g_NullKey);
    // X got no OnRing call, so nothing set its flag. Detaching Z alone already opens the ring Z ->
    // X -> Y -> Z.
    EXPECT_FALSE(x->IsRing());
}

TEST(RingCheck, DeletingARingMemberRestoresTheOthers)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    BreakingStrategy strategy;
    SmartPtr<CRixObject> a = Node(Key(L"A"), Key(L"C")), b = Node(Key(L"B"), Key(L"A")), c = Node(Key(L"C"), Key(L"B"));
    rix->Insert(a);
    rix->Insert(b);
    EXPECT_TRUE(rix->TryInsert(c, &strategy)); // closes A -> C -> B -> A
    EXPECT_TRUE(a->IsRing() && b->IsRing() && c->IsRing());
    // Leaves only the callbacks caused by the Delete in the list.
    strategy.restores.clear();
    rix->Delete(Key(L"A"), &strategy);
    // The order follows the declared parents from the deleted object: A -> C -> B. The deleted A
    // is itself reported.
    EXPECT_EQ(strategy.restores, (std::vector<std::wstring>{L"A", L"C", L"B"}));
    EXPECT_FALSE(c->IsRing());
    EXPECT_EQ(c->GetParentKey(), Key(L"B"));
    // B's declared parent was the deleted A: it becomes a root.
    EXPECT_EQ(b->GetParentKey(), g_NullKey);
    EXPECT_EQ(b->GetOrigParentKey(), g_NullKey);
    EXPECT_EQ(Ids(rix->SelectChild(g_NullKey)), (std::vector<std::wstring>{L"B"}));
}

TEST(Rix, ManyThreads)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> children{0};
    for (int t = 0; t < 8; ++t) {
        // Takes t by value because the loop goes on changing it while the thread runs. The shared
        // counter and the store are taken by reference.
        threads.emplace_back([&, t] {
            CObjectKey const root = Key(L"root" + std::to_wstring(t));
            SmartPtr<CRixObject> r = Node(root);
            rix->Insert(r);
            for (int i = 0; i < 100; ++i) {
                SmartPtr<CRixObject> c = Node(Key(std::to_wstring(t) + L"-" + std::to_wstring(i)), root);
                rix->Insert(c);
                // Adds 1 when the root has a child. The one just inserted is there, and no other
                // thread touches this root, so 8 threads with 100 rounds give exactly 800.
                children += static_cast<int>(rix->SelectChild(root).size() > 0);
                if (i % 2)
                    c->SetParentKey(g_NullKey);
                if (i % 3 == 0)
                    rix->Delete(c, nullptr);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(children, 800);
    // Of i = 0 to 99, 34 are divisible by 3 and deleted. Each thread leaves its root and 66
    // children, 67 objects, or 536 in total. Moving a child under the null key doesn't change the
    // count.
    EXPECT_EQ(rix->Select(MakeObjectClass(L"Server")).size(), 8u * (1 + 100 - 34));
}

TEST(Rix, CreatedWithALocator)
{
    platform::ScopedMachineRoot root; // the trace service reads its settings from the registry
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    SmartPtr<qe::IService> trace(new qe::CVtTraceService(L"Rix"));
    ASSERT_TRUE(locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), trace));
    // Taken after the registration, so the locator's own reference to the trace service is part of
    // the baseline.
    auto const traceRefs = trace->RefCount(), locatorRefs = locator->RefCount();
    {
        SmartPtr<IRix> rix = CreateRix(locator);
        EXPECT_EQ(trace->RefCount(), traceRefs + 1); // kept for the store's life
        EXPECT_EQ(locator->RefCount(), locatorRefs + 1);
        SmartPtr<CRixObject> a = Node(Key(L"A"));
        rix->Insert(a);
        EXPECT_EQ(rix->TrySelect(Key(L"A")).get(), a.get());
    }
    // The store went out of scope with its last pointer and gave back both references.
    EXPECT_EQ(trace->RefCount(), traceRefs);
    EXPECT_EQ(locator->RefCount(), locatorRefs);

    // A locator without a trace service will do.
    SmartPtr<qe::IServiceLocator> bare(new qe::CServiceLocator);
    SmartPtr<IRix> rix = CreateRix(bare);
    ASSERT_TRUE(rix);
    EXPECT_TRUE(rix->Select(MakeObjectClass(L"Server")).empty());

    // Something else under the trace service's type fails the creation.
    struct NoTrace : qe::IService {};
    SmartPtr<qe::IServiceLocator> wrong(new qe::CServiceLocator);
    ASSERT_TRUE(wrong->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(new NoTrace)));
    // A wrong registration is an error and is not treated like an absent service, which the bare
    // locator above shows to be accepted.
    EXPECT_THROW(CreateRix(wrong), EBadCastException);
}

TEST(Rix, InsertEventsComeBeforeAndAfterTheObjectEnters)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    std::vector<std::string> log;
    // On compares object pointers, not just keys, and searches the children of the parent the
    // object has at that moment. "indexed" thus means the child index agrees with the object
    // itself.
    struct Watcher {
        std::vector<std::string>* log;
        IRix* rix;
        std::string name;
        void On(SmartPtr<CRixObject>& o)
        {
            bool const present = rix->TrySelect(o->GetKey()).get() == o.get();
            bool indexed = false;
            for (auto const& child : rix->SelectChild(o->GetParentKey()))
                indexed = indexed || child.get() == o.get();
            log->push_back(name + (present ? " present" : " absent") + (indexed ? " indexed" : ""));
        }
        // Before the insert the object is in no store: moving it touches none,
        // and the insert indexes it under the parent it has by then.
        void Move(SmartPtr<CRixObject>& o)
        {
            log->push_back(name);
            o->SetParentKey(Key(L"Moved"));
        }
    };
    Watcher first{&log, rix.get(), "inserting"}, second{&log, rix.get(), "move"}, after{&log, rix.get(), "inserted"},
        later{&log, rix.get(), "inserted again"};
    // Handlers of one event run in the order they were added. The first therefore logs before the
    // second changes the parent, and the log below depends on it.
    IRixEvents* events = rix->GetEvents();
    events->OnInserting()->Add(std::make_pair(&first, &Watcher::On));
    events->OnInserting()->Add(std::make_pair(&second, &Watcher::Move));
    events->OnInserted()->Add(std::make_pair(&after, &Watcher::On));
    events->OnInserted()->Add(std::make_pair(&later, &Watcher::On));
    SmartPtr<CRixObject> a = Node(Key(L"A"), Key(L"P"));
    EXPECT_TRUE(rix->TryInsert(a));
    EXPECT_EQ(log, (std::vector<std::string>{"inserting absent", "move", "inserted present indexed",
                                             "inserted again present indexed"}));
    EXPECT_TRUE(rix->SelectChild(Key(L"P")).empty());
    EXPECT_EQ(Ids(rix->SelectChild(Key(L"Moved"))), (std::vector<std::wstring>{L"A"}));
    // A refused insert raises no event.
    log.clear();
    EXPECT_FALSE(rix->TryInsert(a));
    EXPECT_TRUE(log.empty());
}

TEST(Rix, ObjectsOutliveTheirStore)
{
    SmartPtr<CRixObject> a = Node(Key(L"A")), b = Node(Key(L"B"), Key(L"A"));
    {
        SmartPtr<IRix> rix = CreateRix(nullptr);
        rix->Insert(a);
        rix->Insert(b);
    }
    // The store is gone and its objects are in none: they lock alone and
    // change their parents without a store.
    {
        TLock lock(*b);
        b->SetParentKey(Key(L"C"));
    }
    BreakingStrategy strategy;
    b->SetParentKeyWithCheck(Key(L"B"), &strategy); // no store, so no check
    EXPECT_TRUE(strategy.rings.empty());
    // Without a store the flag still works: breaking hides the parent and clearing brings it back,
    // even though B names itself.
    b->BreakRing();
    b->ClearRingFlag();
    EXPECT_EQ(b->GetParentKey(), Key(L"B"));
    SmartPtr<IRix> other = CreateRix(nullptr);
    other->Insert(a); // free for another store
    EXPECT_EQ(Ids(other->SelectChild(g_NullKey)), (std::vector<std::wstring>{L"A"}));
}

TEST(Rix, CopiesBelongToNoStore)
{
    SmartPtr<IRix> rix = CreateRix(nullptr);
    BreakingStrategy strategy;
    SmartPtr<CRixObject> a = Node(Key(L"A")), b = Node(Key(L"B"), Key(L"A")), d = Node(Key(L"D"), Key(L"P"));
    rix->Insert(a);
    rix->Insert(b);
    rix->Insert(d);
    {
        // Copying takes the key and the parent but not the membership, so changes to the copy
        // don't reach the store's index.
        CRixObject copy(*b); // the caller's own object, on its stack
        EXPECT_EQ(copy.GetKey(), Key(L"B"));
        EXPECT_EQ(copy.GetParentKey(), Key(L"A"));
        copy.SetParentKeyWithCheck(Key(L"B"), &strategy); // its own parent, yet in no store: no check
        EXPECT_TRUE(strategy.rings.empty());
        EXPECT_EQ(copy.GetParentKey(), Key(L"B"));
        copy.BreakRing();
        EXPECT_TRUE(copy.IsRing());
    }
    // The store's B is untouched.
    EXPECT_EQ(b->GetParentKey(), Key(L"A"));
    EXPECT_FALSE(b->IsRing());
    EXPECT_EQ(Ids(rix->SelectChild(Key(L"A"))), (std::vector<std::wstring>{L"B"}));
    SmartPtr<CRixObject> heapCopy(new CRixObject(*b));
    // Tells by key alone. The copy has no owner, so TryInsert answers false here rather than
    // throwing.
    EXPECT_FALSE(rix->TryInsert(heapCopy)); // B's key is taken
    SmartPtr<IRix> other = CreateRix(nullptr);
    other->Insert(heapCopy); // and the copy may go into another store

    // Assignment moves B, which stays in its store, under D's parent.
    *b = *d;
    // Assignment leaves the target's key alone and takes over only the parent. A changed key would
    // leave the store holding B under a stale key.
    EXPECT_EQ(b->GetKey(), Key(L"B"));
    EXPECT_EQ(b->GetParentKey(), Key(L"P"));
    EXPECT_TRUE(rix->SelectChild(Key(L"A")).empty());
    EXPECT_EQ(Ids(rix->SelectChild(Key(L"P"))), (std::vector<std::wstring>{L"B", L"D"}));
    EXPECT_EQ(rix->TrySelect(Key(L"B")).get(), b.get());
}

// Threads insert the same objects into two stores and delete them again,
// while others lock them and change their parents, and one checks that each
// store's child index agrees with the parents of the objects in it.
TEST(Rix, ThreadsLockLinkAndUnlinkTheSameObjects)
{
    constexpr int kObjects = 6, kRounds = 200;
    SmartPtr<IRix> stores[2] = {CreateRix(nullptr), CreateRix(nullptr)};
    std::vector<SmartPtr<CRixObject>> objects;
    // Nine candidates: the null key, two keys that are in no store, and the six objects
    // themselves. Choosing an object as parent is what lets self-parents and longer rings form.
    std::vector<CObjectKey> parents{g_NullKey, Key(L"p0"), Key(L"p1")};
    for (int i = 0; i < kObjects; ++i) {
        objects.push_back(Node(Key(L"o" + std::to_wstring(i))));
        parents.push_back(objects.back()->GetKey());
    }
    std::atomic<int> refused{0}, disagreements{0}, checks{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < 2; ++s) {
        threads.emplace_back([&, s] {
            for (int round = 0; round < kRounds; ++round) {
                for (auto& object : objects) {
                    // TryInsert returns false when this store already holds the key, but throws
                    // when the other store owns the object. That is expected here and is only
                    // counted.
                    try {
                        stores[s]->TryInsert(object);
                    } catch (qe::Guard::CInvalidOperationException const&) {
                        ++refused; // in the other store just now
                    }
                }
                // Tries every key, also those refused above; deleting one that isn't held does
                // nothing. Each thread thus empties its store every round, and no object has an
                // owner at the end.
                for (auto& object : objects)
                    stores[s]->Delete(object->GetKey(), nullptr);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            BreakingStrategy strategy; // rings come and go: their members move under the null key and back
            for (int round = 0; round < kRounds * 2; ++round) {
                auto& object = objects[static_cast<std::size_t>((round + t) % kObjects)];
                {
                    // Holds the object's lock across the parent change. The scope ends before the
                    // calls below, which then run without an outer lock.
                    TLock lock(*object);
                    // The unchecked change uses only the first three candidates; the checked one
                    // below goes through all nine. For round 4 and t = 0, o4 goes under p0 and
                    // then under o2.
                    object->SetParentKey(parents[static_cast<std::size_t>(round % 3)]);
                }
                object->SetParentKeyWithCheck(parents[static_cast<std::size_t>((round + 1) % parents.size())],
                                              round % 2 ? &strategy : nullptr);
                object->BreakRing();
                object->ClearRingFlag();
                (void)object->IsRing();
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
            for (auto& store : stores) {
                // Keeps the child list and the parents read from it in one state of the store.
                // Without the lock a child could be moved between the two reads and be counted as
                // a disagreement.
                TLock lock(*store);
                for (auto const& parent : parents) {
                    for (auto const& child : store->SelectChild(parent)) {
                        ++checks;
                        if (child->GetParentKey() != parent)
                            ++disagreements;
                    }
                }
            }
        }
    });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(disagreements.load(), 0) << checks.load() << " children checked, " << refused.load() << " refused";
    // Every object ended in no store: each goes into a new one.
    SmartPtr<IRix> last = CreateRix(nullptr);
    for (auto& object : objects)
        last->Insert(object);
    // Insert throws for an object that still has an owner, so reaching the full count proves that
    // both stores let go of all six.
    EXPECT_EQ(last->Select(MakeObjectClass(L"Server")).size(), static_cast<std::size_t>(kObjects));
}

} // namespace
