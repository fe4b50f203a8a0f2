/*
 * Checks the typed holders used for values: single values, lists, and views that refer to an
 * element of either. Own and List build a holder, and Get reads it back as a chosen type. A
 * conversion is allowed or refused by the pair of types, and a refusal raises EBadCastException
 * naming both. Writes, appends and comparisons convert the other operand to the type of the holder
 * they are called on, so swapping operands can change the outcome. Views write through to their
 * owner, while clones stand alone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ko/type_name.h"
#include "ko/value_holders.h"

namespace {

using Data = SmartPtr<_value_t_data>;

template <class T>
Data Own(T const& v)
{
    return Data(new _value_t_data_t<T>(v));
}

template <class T>
Data List(std::vector<T> const& v)
{
    // std::vector<bool> packs its bits and has no array of bool to pass on, so these elements are
    // appended one by one.
    if constexpr (std::is_same_v<T, bool>) {
        auto* c = new _value_t_cont_t<bool>();
        for (bool b : v)
            c->push_back(b);
        return Data(c);
    } else {
        return Data(new _value_t_cont_t<T>(v.size(), v.data()));
    }
}

// The null pointer carries no data; its type alone selects the overload of get and so the target
// of the conversion.
template <class U>
U Get(Data const& d)
{
    return d->get(static_cast<U const*>(nullptr));
}

// Requires a bad cast and compares both type names. The line of the caller goes into each message,
// since a failure would otherwise point only at this helper.
template <class F>
void ExpectBadCastAt(F&& f, std::type_info const& from, std::type_info const& to, int line)
{
    try {
        f();
        ADD_FAILURE() << "line " << line << ": no bad cast";
    } catch (EBadCastException const& e) {
        EXPECT_EQ(e.get_value("From").as_string(), ko::printable_type_name(from)) << "line " << line;
        EXPECT_EQ(e.get_value("To").as_string(), ko::printable_type_name(to)) << "line " << line;
    }
}
// Wrapping the expression in a lambda delays it until the helper's try block runs it.
#define EXPECT_BAD_CAST(expr, from, to) ExpectBadCastAt([&] { (void)(expr); }, typeid(from), typeid(to), __LINE__)

TEST(Holders, NumericCells)
{
    // ULONG to int keeps the 32 bits, so 4294967295 becomes -1; long long has room for the value
    // and keeps it.
    EXPECT_EQ(Get<int>(Own(ULONG{4294967295u})), -1);
    EXPECT_EQ(Get<long long>(Own(ULONG{4294967295u})), 4294967295LL);
    EXPECT_EQ(Get<int>(Own(ULONG{2147483648u})), std::numeric_limits<int>::min());
    EXPECT_EQ(Get<ULONG>(Own(-1)), 4294967295u);
    EXPECT_EQ(Get<long long>(Own(-1)), -1);
    EXPECT_EQ(Get<double>(Own(7)), 7.0);
    EXPECT_EQ(Get<int>(Own(true)), 1);
    EXPECT_EQ(Get<ULONG>(Own(true)), 1u);
    EXPECT_EQ(Get<int>(Own(false)), 0);
}

TEST(Holders, RefusedCells)
{
    // The types decide, not the value: 5LL is refused as int although it would fit, and bool reads
    // as int but not as long long.
    EXPECT_BAD_CAST(Get<int>(Own(7.0)), double, int);
    EXPECT_BAD_CAST(Get<double>(Own(ULONG{1})), ULONG, double);
    EXPECT_BAD_CAST(Get<double>(Own(1LL)), long long, double);
    EXPECT_BAD_CAST(Get<bool>(Own(1)), int, bool);
    EXPECT_BAD_CAST(Get<long long>(Own(true)), bool, long long);
    EXPECT_BAD_CAST(Get<int>(Own(5LL)), long long, int);
    EXPECT_BAD_CAST(Get<std::wstring>(Own(1)), int, std::wstring);
    EXPECT_BAD_CAST(Get<_time_t>(Own(std::wstring(L"1"))), std::wstring, _time_t);
    EXPECT_BAD_CAST(Get<std::string>(Own(_time_t(5))), _time_t, std::string);
    EXPECT_BAD_CAST(Get<SmartPtr<SmartPtrObj>>(Own(1)), int, SmartPtr<SmartPtrObj>);
    EXPECT_BAD_CAST(Get<int>(Own(SmartPtr<SmartPtrObj>())), SmartPtr<SmartPtrObj>, int);
}

TEST(Holders, StringCells)
{
    // The explicit length keeps the units after the NUL; without it the string would end at "a".
    std::wstring const withNul(L"a\0b", 3);
    _bstr_t const b = Get<_bstr_t>(Own(withNul)); // S3 keeps every unit
    EXPECT_EQ(b.length(), 3u);
    EXPECT_EQ(Get<std::wstring>(Own(b)), withNul); // S1
    EXPECT_EQ(Get<std::string>(Own(b)), "a");       // S2 stops at the NUL
    EXPECT_EQ(Get<_bstr_t>(Own(std::string("a\0b", 3))).length(), 1u); // S5 stops at the NUL
    EXPECT_EQ(Get<std::string>(Own(std::wstring(L"\u00E9"))), "\xE9"); // S4
    EXPECT_EQ(Get<std::wstring>(Own(std::string("\xE9"))), L"\u00E9"); // S6
    EXPECT_FALSE(!Get<_bstr_t>(Own(std::wstring()))); // empty, not null
    // A null _bstr_t reads as an empty string and raises nothing.
    EXPECT_EQ(Get<std::wstring>(Own(_bstr_t())), L"");
    _bstr_t const shared(L"x");
    EXPECT_EQ(Get<_bstr_t>(Own(shared)).GetBSTR(), shared.GetBSTR()); // the copy shares
}

TEST(Holders, PutConvertsIntoTheHeldType)
{
    Data d = Own(1.5);
    // The held type never changes on a write: the int 5 is stored as 5.0.
    d->put(5);
    EXPECT_EQ(Get<double>(d), 5.0);
    Data flag = Own(false);
    EXPECT_BAD_CAST(flag->put(5), int, bool);
    // A refused write leaves the old value in place.
    EXPECT_FALSE(Get<bool>(flag));
    // The cast to const selects the overload of get that yields a read-only view; the const_cast
    // only lets Data hold the result.
    Data view(const_cast<_value_t_data*>(static_cast<_value_t_data const&>(*Own(3)).get(std::size_t{0})));
    EXPECT_BAD_CAST(view->put(5), int, int); // read-only views refuse every write
    EXPECT_BAD_CAST(view->get(std::size_t{0}), int, _value_t_data*);
}

TEST(Holders, ReferringHolders)
{
    Data owner = Own(3);
    // A view of the single element at index 0. Writing 9 through it changes the owner, and the
    // clone taken then keeps 9 when 11 is written later.
    Data ref(owner->get(std::size_t{0}));
    ref->put(9);
    EXPECT_EQ(Get<int>(owner), 9);
    Data clone(ref->clone());
    ref->put(11);
    EXPECT_EQ(Get<int>(clone), 9);
    EXPECT_EQ(Get<int>(owner), 11);
    // A single value counts as a list of size 1, so index 1 is already out of range.
    EXPECT_THROW(owner->get(std::size_t{1}), std::out_of_range);
    EXPECT_THROW(ref->get(std::size_t{1}), std::out_of_range);
    EXPECT_EQ(*owner->getp(static_cast<int const*>(nullptr)), 11);
    // getp hands out a pointer to the stored value itself and cannot convert, so even int to long
    // long, which get allows, is refused.
    EXPECT_BAD_CAST(owner->getp(static_cast<long long const*>(nullptr)), int, long long);
    EXPECT_BAD_CAST(owner->push_back(1), int, int);
}

TEST(Holders, EqualAndLessAreDirected)
{
    EXPECT_TRUE(Own(1)->equal(*Own(true)));
    // Here the int would have to become a bool, which the table refuses; the other direction above
    // reads true as 1.
    EXPECT_BAD_CAST(Own(true)->equal(*Own(1)), int, bool);
    double const nan = std::nan("");
    EXPECT_FALSE(Own(nan)->equal(*Own(nan)));
    EXPECT_FALSE(Own(nan)->less(*Own(nan)));
    EXPECT_TRUE(Own(_bstr_t())->equal(*Own(_bstr_t(L""))));
    // The right side is converted to the left side's type, so both this and the reverse comparison
    // below are true. Mixed types therefore give no consistent sort order.
    EXPECT_TRUE(Own(ULONG{0})->less(*Own(-1)));  // -1 reads as 4294967295
    EXPECT_TRUE(Own(-1)->less(*Own(ULONG{0})));  // 0 reads as 0
    // As signed chars E9 would be -23 and sort before "a".
    EXPECT_TRUE(Own(std::string("a"))->less(*Own(std::string("\xE9")))); // unsigned units
    EXPECT_TRUE(Own(std::string("ab"))->less(*Own(std::string("abc"))));
    // A size other than 1 is unequal before any conversion.
    EXPECT_FALSE(Own(1)->equal(*List<double>({1.0, 2.0})));
}

TEST(Containers, EmptyLists)
{
    Data ints(new _value_t_cont_t<int>());
    EXPECT_EQ(ints->size(), 0u);
    EXPECT_EQ(ints->getp(static_cast<int const*>(nullptr)), nullptr);
    Data copy(ints->clone());
    EXPECT_EQ(copy->size(), 0u);
    EXPECT_TRUE(ints->equal(*copy));
    // Both lists are empty, so the sizes agree, yet differing element types are still refused.
    EXPECT_BAD_CAST(ints->equal(*Data(new _value_t_cont_t<double>())), double, int);
    Data bools(new _value_t_cont_t<bool>());
    // An empty bool list still has its closing zero byte to point at, whereas the empty int list
    // gives null.
    EXPECT_NE(bools->getp(static_cast<bool const*>(nullptr)), nullptr);
    // Reading a list as a single value takes its first element, and here there is none.
    EXPECT_THROW(Get<int>(ints), std::out_of_range);
}

TEST(Containers, LexicographicOrder)
{
    struct Case {
        std::vector<int> a, b;
        bool less;
    };
    // The first differing element decides: {1, 3} is not less than the longer {1, 2, 5} because 3
    // > 2. Only when one list is a prefix of the other does length count, as with {1, 2} and {1,
    // 2, 0}.
    Case const cases[] = {
        {{1, 2}, {1, 2, 0}, true}, {{1, 3}, {1, 2, 5}, false}, {{}, {0}, true},
        {{0}, {}, false},          {{1, 2}, {1, 2}, false},    {{-1}, {0}, true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(List(c.a)->less(*List(c.b)), c.less);
    EXPECT_TRUE(List<int>({1, 2})->equal(*List<int>({1, 2})));
    EXPECT_TRUE(List<int>({5})->equal(*Own(5)));
    EXPECT_TRUE(Own(5)->equal(*List<int>({5})));
    EXPECT_FALSE(List<int>({5, 6})->equal(*Own(5)));
    EXPECT_TRUE(List<bool>({false, true})->less(*List<bool>({true})));
}

TEST(Containers, ElementsAndAppends)
{
    Data ints = List<int>({-1, 7});
    EXPECT_EQ(Get<long long>(ints), -1);
    EXPECT_EQ(Get<double>(ints), -1.0);
    EXPECT_BAD_CAST(ints->push_back(5LL), long long, int);
    // The value is unwrapped and converted like any other operand, so true is appended as 1, while
    // 2.5 below is refused.
    ints->push_back(_value_t(true));
    EXPECT_EQ(ints->size(), 3u);
    EXPECT_EQ(ints->getp(static_cast<int const*>(nullptr))[2], 1);
    EXPECT_BAD_CAST(ints->push_back(_value_t(2.5)), double, int);

    Data texts = List<std::wstring>({L"one", L"two"});
    // Writing through this view converts the narrow text and changes element 1 inside the list,
    // leaving its neighbour alone.
    Data second(texts->get(std::size_t{1}));
    second->put(std::string("\xE9t\xE9"));
    EXPECT_EQ(texts->getp(static_cast<std::wstring const*>(nullptr))[0], L"one");
    EXPECT_EQ(texts->getp(static_cast<std::wstring const*>(nullptr))[1], L"\u00E9t\u00E9");
    // The container made from a list is a separate copy; appending to it leaves the source at two
    // elements.
    Data copy(texts->make_container());
    EXPECT_TRUE(copy->equal(*texts));
    copy->push_back(std::wstring(L"three"));
    EXPECT_EQ(texts->size(), 2u);
    EXPECT_THROW(texts->get(std::size_t{2}), std::out_of_range);

    Data bools = List<bool>({true, false, true});
    bool const* run = bools->getp(static_cast<bool const*>(nullptr));
    EXPECT_EQ(run[0], true);
    EXPECT_EQ(run[2], true);
    EXPECT_EQ(run[3], false); // the zero byte after the last element
}

#if KO_VALUE_CHECKS
TEST(ContainersDeathTest, ViewsOfAGrownListStopTheProcess)
{
    // This style starts the test program anew for the child process, which does not depend on
    // threads already running in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A hundred appends to a one-element list make it grow whatever spare room it had, which
    // leaves the view stale.
    EXPECT_DEATH(
        {
            Data ints = List<int>({1});
            Data view(ints->get(std::size_t{0}));
            for (int i = 0; i < 100; ++i)
                ints->push_back(i);
            (void)Get<int>(view);
        },
        "value view was used after the list it points into grew or was destroyed");
    // The owner dies with the inner block while the view lives on, so the read after it has to
    // stop the process.
    EXPECT_DEATH(
        {
            Data view;
            {
                Data owner = Own(std::wstring(L"gone"));
                view = Data(owner->get(std::size_t{0}));
            }
            (void)Get<std::wstring>(view);
        },
        "value view was used after");
}
#endif

} // namespace
