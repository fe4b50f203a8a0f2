/*
 * Checks a smart pointer whose count lives inside the object it points to. Static assertions fix
 * which conversions compile: taking ownership of a raw pointer and casting to an unrelated class
 * have to be written out, while null and conversions to a base are implicit. The tests then follow
 * the count through copies, moves, casts and threads, with a small class that counts its
 * destructions. A second group of classes shares one virtual base and shows that pointers to
 * different interfaces keep one count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <vector>

#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/type_name.h"

namespace {

// Destructions of Counted in the whole process. Tests that compare it reset it first, and it is
// atomic since the last reference may be dropped on any thread.
std::atomic<int> g_deleted{0};

struct Counted : SmartPtrObj {
    ~Counted() override { ++g_deleted; }
};

// The virtual base gives Both a single SmartPtrObj and so a single count. With plain inheritance
// it would have two, and pointers to IFace and IOther would each count for themselves.
struct IFace : virtual SmartPtrObj {
    virtual int Answer() const = 0;
};
struct IOther : virtual SmartPtrObj {};
struct Both final : IFace, IOther {
    int Answer() const override { return 42; }
};

// Registered before the tests run; the names expected from the bad cast and from ToString depend
// on it.
ko::type_name_registration<Counted> const kName("class CountedForTests");

// A raw pointer is owned only where that is written out; null converts freely.
static_assert(std::is_constructible_v<SmartPtr<Counted>, Counted*>);
static_assert(std::is_constructible_v<SmartPtr<IFace>, Both*>);
// An implicit conversion would let a call that takes a smart pointer adopt, and later delete, an
// object that the caller still owns.
static_assert(!std::is_convertible_v<Counted*, SmartPtr<Counted>>);
static_assert(!std::is_convertible_v<Both*, SmartPtr<IFace>>);
static_assert(!std::is_assignable_v<SmartPtr<Counted>&, Counted*>);
static_assert(std::is_convertible_v<std::nullptr_t, SmartPtr<Counted>>);
static_assert(std::is_assignable_v<SmartPtr<Counted>&, std::nullptr_t>);

TEST(SmartPtr, CountsAndDeletesOnce)
{
    g_deleted = 0;
    auto* raw = new Counted;
    // A new object starts at zero; the first smart pointer takes it to one.
    EXPECT_EQ(raw->RefCount(), 0u);
    {
        SmartPtr<Counted> a(raw);
        EXPECT_EQ(raw->RefCount(), 1u);
        SmartPtr<Counted> b = a;
        EXPECT_EQ(raw->RefCount(), 2u);
        // The alias gives a self-assignment without writing a = a, which compilers may warn about.
        // If the old object were released before the new one was counted, a sole owner could lose
        // its object here.
        SmartPtr<Counted>& same = a;
        a = same; // self-assignment keeps it
        EXPECT_EQ(raw->RefCount(), 2u);
        // A move hands the reference over: the count stays 2 and the source becomes null.
        SmartPtr<Counted> moved = std::move(b);
        EXPECT_EQ(raw->RefCount(), 2u);
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(g_deleted, 1);

    SmartPtr<Counted> null;
    SmartPtr<Counted> nullCopy = null;
    nullCopy = null;
    nullCopy.Release();
    EXPECT_EQ(g_deleted, 1);
}

TEST(SmartPtr, CopiesOfObjectsStartUncounted)
{
    SmartPtr<Counted> a(new Counted);
    SmartPtr<Counted> a2 = a;
    Counted copy(*a);
    EXPECT_EQ(copy.RefCount(), 0u);
    SmartPtr<Counted> b(new Counted);
    *b = *a; // assignment leaves the target's count alone
    // Had the count been copied with the contents, b would now show 2 and its object would never
    // be deleted.
    EXPECT_EQ(b->RefCount(), 1u);
    EXPECT_EQ(a->RefCount(), 2u);
}

TEST(SmartPtr, OneCountThroughVirtualBases)
{
    SmartPtr<Both> both(new Both);
    SmartPtr<IFace> face = both;
    SmartPtr<IOther> other = both;
    SmartPtr<SmartPtrObj const> base = both;
    // The four pointers both, face, other and base, each of another type, hold the same count.
    EXPECT_EQ(both->RefCount(), 4u);
    // A cast sideways between two interfaces, found through the real object. An object of another
    // kind gives null here, unlike the explicit conversion tested below, which raises.
    EXPECT_EQ(smart_cast<IFace>(other)->Answer(), 42);
    EXPECT_FALSE(smart_cast<Counted>(other));
    EXPECT_TRUE(face == both);
}

// Converting to a class the source does not derive from is explicit, and a
// checked cast: null stays null, an object of another kind raises.
static_assert(std::is_convertible_v<SmartPtr<Both>, SmartPtr<IFace>>);
static_assert(!std::is_convertible_v<SmartPtr<IOther>, SmartPtr<IFace>>);
static_assert(std::is_constructible_v<SmartPtr<IFace>, SmartPtr<IOther>>);
static_assert(!std::is_assignable_v<SmartPtr<IFace>&, SmartPtr<IOther>>);
static_assert(!std::is_constructible_v<SmartPtr<Both>, SmartPtr<IFace const>>); // keeps constness

TEST(SmartPtr, ExplicitConversionIsACheckedCast)
{
    SmartPtr<IOther> const other(new Both);
    SmartPtr<IFace> const face(other);
    EXPECT_EQ(face->Answer(), 42);
    EXPECT_EQ(other->RefCount(), 2u);
    // The way from SmartPtrObj back to Both needs a dynamic cast, as a static one cannot go down
    // from a virtual base. The result must be the same address that a direct cast gives.
    EXPECT_EQ(SmartPtr<Both const>(SmartPtr<SmartPtrObj const>(other)).get(), dynamic_cast<Both*>(other.get()));
    EXPECT_FALSE(SmartPtr<IFace>(SmartPtr<IOther>()));

    SmartPtr<SmartPtrObj> const counted(new Counted);
    try {
        SmartPtr<IFace> const wrong(counted);
        ADD_FAILURE() << "no bad cast";
    } catch (EBadCastException const& e) {
        std::vector<std::string> names;
        for (auto const& v : e.values())
            names.push_back(v.first);
        EXPECT_EQ(names, (std::vector<std::string>{"Text", "From", "To", "RealType"}));
        EXPECT_EQ(e.get_value("From").as_string(), "class SmartPtrObj");
        EXPECT_EQ(e.get_value("To").as_string(), ko::printable_type_name(typeid(IFace)));
        EXPECT_EQ(e.get_value("RealType").as_string(), "class CountedForTests"); // the registered name
    }
    EXPECT_EQ(counted->RefCount(), 1u); // a refused cast takes no reference
}

TEST(SmartPtr, ToStringNamesTypeAndAddress)
{
    SmartPtr<Counted> a(new Counted);
    char expected[64];
    // The address printed is that of the SmartPtrObj part, which for a class with virtual bases
    // can differ from the address of the whole object.
    std::snprintf(expected, sizeof expected, "class CountedForTests {0x%llx}",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(static_cast<SmartPtrObj*>(a.get()))));
    EXPECT_EQ(a->ToString(), expected);
    // Unregistered classes read as the Windows compiler writes them.
    SmartPtr<Both> both(new Both);
    EXPECT_EQ(both->ToString().rfind("class (anonymous namespace)::Both {0x", 0), 0u);
}

TEST(SmartPtr, CopiedAndDroppedFromManyThreads)
{
    g_deleted = 0;
    SmartPtr<Counted> shared(new Counted);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The capture by value gives each thread a reference of its own, and each round adds and
        // drops two more, one of them through the base type. After the joins only the pointer of
        // this test is left, so a lost update would show as a count other than 1.
        threads.emplace_back([shared] {
            for (int i = 0; i < 10000; ++i) {
                SmartPtr<Counted> local = shared;
                SmartPtr<SmartPtrObj> base = local;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(shared->RefCount(), 1u);
    shared.Release();
    EXPECT_EQ(g_deleted, 1);
}

} // namespace
