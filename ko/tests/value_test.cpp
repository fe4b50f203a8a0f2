/*
 * Checks _value_t, a holder for one value or a list of values whose type is known at run time. An
 * empty value takes the type of what is first put into it; later writes must convert into that
 * type or throw an EBadCastException naming both types. Copies share their data until one of them
 * is written. Typed reads such as as_int take the first element of a list, while as_string spells
 * all of it. Objects are held through pointers to their common base and checked against their real
 * type when cast back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "ko/exceptions.h"
#include "ko/type_name.h"
#include "ko/value.h"

namespace {

std::string Name(std::type_info const& t) { return ko::printable_type_name(t); }

// Runs f and expects a bad cast from one printable type to another.
template <class F>
void ExpectBadCast(F&& f, std::type_info const& from, std::type_info const& to)
{
    // Only a bad cast is caught; another exception leaves this function and fails the calling
    // test.
    try {
        f();
        ADD_FAILURE() << "no bad cast";
    } catch (EBadCastException const& e) {
        EXPECT_EQ(e.get_value("From").as_string(), Name(from));
        EXPECT_EQ(e.get_value("To").as_string(), Name(to));
    }
}

// Two unrelated types with the same base: both can be held in the same way, but casting one to the
// other must fail at run time.
struct Widget : SmartPtrObj {};
struct Gadget : SmartPtrObj {};

TEST(Value, AssignmentConvertsIntoTheHeldType)
{
    _value_t v = 5;
    // Assignment does not parse text, even when it spells a number, and a refused assignment
    // leaves the old 5 in place.
    ExpectBadCast([&] { v = std::string("12"); }, typeid(std::string), typeid(int));
    EXPECT_EQ(static_cast<int>(v), 5);

    _value_t d = 2.5;
    d = 5; // an int converts into the held double
    // The type code is still that of the double; the int changed the value, not the type.
    EXPECT_EQ(d.vartype(), 5);
    EXPECT_EQ(static_cast<double>(d), 5.0);

    _value_t empty;
    empty = "text"; // an empty value takes the type of what is assigned
    EXPECT_EQ(empty.as_string(), "text");
    EXPECT_EQ(empty.type(), typeid(std::string));
}

TEST(Value, CopyOnWrite)
{
    _value_t a = 1;
    _value_t b = a;
    EXPECT_EQ(a.data(), b.data()); // shared until written
    // The write must detach b from the shared data first, or a would read 2 as well.
    b = 2;
    EXPECT_EQ(static_cast<int>(a), 1);
    EXPECT_EQ(static_cast<int>(b), 2);

    _value_t list;
    list.push_back(_value_t(1));
    list.push_back(_value_t(2));
    _value_t copy = list;
    // Appending counts as a write too, so the list that was copied keeps its two elements.
    copy.push_back(_value_t(3));
    EXPECT_EQ(list.as_string(), "{1,2}");
    EXPECT_EQ(copy.as_string(), "{1,2,3}");
}

TEST(Value, CopyOnWriteAcrossThreads)
{
    _value_t const original = std::wstring(L"shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Capturing by value gives each thread its own handle on the same data. Every round then
        // copies and detaches, so eight threads raise and lower one reference count at the same
        // time.
        threads.emplace_back([original, t] {
            for (int i = 0; i < 2000; ++i) {
                _value_t mine = original;
                mine = std::wstring(L"mine") + std::to_wstring(t);
                ASSERT_EQ(static_cast<std::wstring>(mine), L"mine" + std::to_wstring(t));
                ASSERT_EQ(static_cast<std::wstring>(original), L"shared");
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // The threads' copies are gone after the joins, so one reference remains. A lost or doubled
    // count update would show here as another number.
    EXPECT_EQ(original.data()->ref_count(), 1u);
}

TEST(Value, PushBackBuildsAList)
{
    _value_t v;
    v.push_back(_value_t(1));
    // A single appended element still counts as a plain value; the second one turns it into a
    // list.
    EXPECT_FALSE(v.container());
    EXPECT_EQ(v.size(), 1u);
    v.push_back(_value_t(2));
    EXPECT_TRUE(v.container());
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.as_string(), "{1,2}");
    v.push_back(_value_t(true)); // converts into the element type
    EXPECT_EQ(v.as_string(), "{1,2,1}");
    // A double is not narrowed to the int elements, and the failed append must leave the size at
    // 3.
    ExpectBadCast([&] { v.push_back(_value_t(2.5)); }, typeid(double), typeid(int));
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(_value_t(std::vector<_bstr_t>{}).as_string(), "{}");
    // An empty list knows its element type and prints as "{}", yet it counts as having no value.
    EXPECT_FALSE(_value_t(std::vector<_bstr_t>{}).has_value());
}

TEST(Value, NumberTexts)
{
    // Texts carry at most seven significant digits, drop trailing zeros and keep the point, so 100
    // gives "100.". Eight digits before the point bring the exponent form, as does a small number
    // such as 0.05. Rounding comes before that choice: 9999999.5 has seven digits before the point
    // but rounds to 10000000 and prints as "1.e+07".
    struct Case {
        double value;
        char const* text;
    };
    Case const cases[] = {
        {2.25, "2.25"},      {100, "100."},     {0.5, "0.5"},         {250000000, "2.5e+08"},
        {0.05, "5.e-02"},    {-2.5, "-2.5"},    {0, "0."},            {1234567, "1234567."},
        {12345678, "1.234568e+07"}, {0.123456789, "0.1234568"}, {9999999.5, "1.e+07"}, {1e-300, "1.e-300"},
        {-0.001, "-1.e-03"}, {3.0, "3."},
    };
    for (auto const& c : cases)
        EXPECT_EQ(_value_t(c.value).as_string(), c.text) << c.value;
}

TEST(Value, TextForms)
{
    EXPECT_EQ(_value_t(true).as_string(), "true");
    EXPECT_EQ(_value_t(false).as_wstring(), L"false");
    // A null object has a text of its own and does not throw, unlike an empty value.
    EXPECT_EQ(_value_t(SmartPtr<Widget>()).as_string(), "<null>");
    EXPECT_EQ(_value_t(ULONG{4294967295u}).as_string(), "4294967295");
    EXPECT_EQ(_value_t(-7LL).as_string(), "-7");
    EXPECT_EQ(_value_t(-7).as_bstr().wstr(), L"-7");
    EXPECT_EQ(_value_t(_time_t()).as_string(), "<invalid time>");
    EXPECT_EQ(_value_t(L"w\u00E9").as_string(), "w\xE9");   // through the ANSI page
    EXPECT_EQ(_value_t("w\xE9").as_wstring(), L"w\u00E9");
    SmartPtr<Widget> w(new Widget);
    EXPECT_EQ(_value_t(w).as_string(), w->ToString());
}

TEST(Value, OnlyAsStringSpellsAWholeList)
{
    _value_t numbers;
    numbers.push_back(_value_t(2.5));
    numbers.push_back(_value_t(7.0));
    _value_t const texts(std::vector<std::wstring>{L"first", L"second"});
    _value_t const flags(std::vector<SmartPtr<SmartPtrObj>>{SmartPtr<SmartPtrObj>(), SmartPtr<SmartPtrObj>()});
    struct Case {
        _value_t value;
        char const* whole;
        wchar_t const* first;
    };
    Case const cases[] = {
        {numbers, "{2.5,7.}", L"2.5"},
        {texts, "{first,second}", L"first"},
        {_value_t(std::vector<_bstr_t>{_bstr_t(L"a"), _bstr_t(L"b")}), "{a,b}", L"a"},
        {flags, "{<null>,<null>}", L"<null>"},
    };
    // The same list gives two answers: as_string spells all elements in braces, while the wide
    // forms return the first element alone.
    for (auto const& c : cases) {
        EXPECT_EQ(c.value.as_string(), c.whole);
        EXPECT_EQ(c.value.as_wstring(), c.first) << c.whole;
        EXPECT_EQ(c.value.as_bstr().wstr(), c.first) << c.whole;
    }
    // The first element is read, not the list converted: the numbers keep
    // their own text.
    EXPECT_EQ(numbers.as_int(), 2);
    // This list has a type but no elements, so each read that needs a first element must throw.
    _value_t const none(std::vector<_bstr_t>{});
    EXPECT_EQ(none.as_string(), "{}");
    // Without a first element the list converts as an empty value does.
    EXPECT_THROW((void)none.as_wstring(), EBadCastException);
    EXPECT_THROW((void)none.as_bstr(), EBadCastException);
    EXPECT_THROW((void)none.as_int(), EBadCastException);
    EXPECT_THROW((void)none.as_ulong(), EBadCastException);
    EXPECT_THROW((void)none.as_time(), EBadCastException);
}

TEST(Value, AsIntAndAsUlong)
{
    // Text is read up to the first character that is not part of the number, and a number too
    // large stops at the limit of the type. Doubles are cut toward zero, so -3.99 gives -3, which
    // as ULONG is 4294967293. A double outside the int range gives the smallest int, while
    // as_ulong keeps the low 32 bits: 1e10 less twice 4294967296 is 1410065408. Times wrap in
    // both: 5000000000 less 4294967296 is 705032704.
    struct Case {
        _value_t value;
        int asInt;
        ULONG asUlong;
    };
    Case const cases[] = {
        {_value_t(" -42xyz"), -42, static_cast<ULONG>(-42)},
        {_value_t("abc"), 0, 0},
        {_value_t("-1"), -1, 4294967295u},
        {_value_t("99999999999"), 2147483647, 4294967295u},
        {_value_t("-99999999999"), std::numeric_limits<int>::min(), 4294967295u},
        {_value_t(3.99), 3, 3},
        {_value_t(-3.99), -3, 4294967293u},
        {_value_t(1e10), std::numeric_limits<int>::min(), 1410065408u},
        {_value_t(1e20), std::numeric_limits<int>::min(), 0},
        {_value_t(std::nan("")), std::numeric_limits<int>::min(), 0},
        {_value_t(true), 1, 1},
        {_value_t(ULONG{4294967295u}), -1, 4294967295u},
        {_value_t(-1), -1, 4294967295u},
        {_value_t(_time_t(5000000000LL)), 705032704, 705032704u},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.value.as_int(), c.asInt) << c.value.as_string();
        EXPECT_EQ(c.value.as_ulong(), c.asUlong) << c.value.as_string();
    }
    // as_int refuses a long long whatever its size, even a 5 that would fit, whereas as_ulong
    // accepts one and keeps its low 32 bits.
    ExpectBadCast([] { _value_t(5LL).as_int(); }, typeid(long long), typeid(int));
    EXPECT_EQ(_value_t(0x100000005LL).as_ulong(), 5u);
}

TEST(Value, AsTime)
{
    // A ULONG passes through a signed 32-bit number on its way to a time: 3000000000 less
    // 4294967296 is -1294967296.
    EXPECT_EQ(static_cast<long long>(_value_t(ULONG{3000000000u}).as_time()), -1294967296LL);
    EXPECT_EQ(static_cast<long long>(_value_t(86400).as_time()), 86400);
    // 25569 is 1970-01-01 as an OLE date.
    EXPECT_EQ(static_cast<long long>(_value_t(25569.5).as_time()), 43200);
    EXPECT_FALSE(_value_t(0.0).as_time().valid());
    // Text and bool are refused here although as_int accepts both; a date in text form is not
    // parsed.
    ExpectBadCast([] { _value_t("2024-01-01").as_time(); }, typeid(std::string), typeid(_time_t));
    ExpectBadCast([] { _value_t(true).as_time(); }, typeid(bool), typeid(_time_t));
}

TEST(Value, EmptyValues)
{
    _value_t empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_FALSE(empty.has_value());
    EXPECT_EQ(empty.vartype(), 0);
    // void stands for "nothing held", and it is the type named as the source when reading an empty
    // value fails.
    EXPECT_EQ(empty.type(), typeid(void));
    ExpectBadCast([&] { (void)empty.as_string(); }, typeid(void), typeid(std::string));
    ExpectBadCast([&] { (void)static_cast<int>(empty); }, typeid(void), typeid(int));
    EXPECT_THROW((void)empty[0], std::out_of_range);
}

TEST(Value, IndexedViews)
{
    _value_t single = 7;
    // A single value can be indexed like a list of one, so index 1 is already out of range.
    EXPECT_EQ(static_cast<int>(single[0]), 7);
    try {
        (void)single[1];
        ADD_FAILURE();
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "out of range");
    }
    _value_t list(std::vector<std::wstring>{L"a", L"b"});
    // The view stands for one element and reads as that element's type, not as a list.
    _value_t view = list[1];
    EXPECT_EQ(static_cast<std::wstring>(view), L"b");
    // Views are read only.
    EXPECT_THROW(view = std::wstring(L"c"), EBadCastException);
    EXPECT_THROW((void)list[2], std::out_of_range);
}

TEST(Value, Objects)
{
    SmartPtr<Widget> w(new Widget);
    _value_t v(w);
    EXPECT_TRUE(v.is_object());
    EXPECT_EQ(v.vartype(), 13);
    EXPECT_EQ(value_cast<SmartPtr<Widget>>(v).get(), w.get());
    // Adding const on the way out is allowed; taking it away is refused further down.
    EXPECT_EQ(value_cast<SmartPtr<Widget const>>(v).get(), w.get());
    // A held null pointer casts to a null pointer and does not throw, as there is no object whose
    // type could be wrong.
    EXPECT_FALSE(value_cast<SmartPtr<Widget>>(_value_t(SmartPtr<Widget>())));
    try {
        (void)value_cast<SmartPtr<Gadget>>(v);
        ADD_FAILURE();
    } catch (EBadCastException const& e) {
        // "From" names the base type the value is held as, so "RealType" is needed to tell which
        // object was really there.
        EXPECT_EQ(e.get_value("From").as_string(), "class SmartPtrObj");
        EXPECT_EQ(e.get_value("To").as_string(), Name(typeid(Gadget)));
        EXPECT_EQ(e.get_value("RealType").as_string(), Name(typeid(Widget)));
    }
    ExpectBadCast([&] { (void)v.as_int(); }, typeid(SmartPtr<SmartPtrObj>), typeid(int));

    // Constant objects do not turn writable.
    _value_t constant{SmartPtr<SmartPtrObj const>(w)};
    ExpectBadCast([&] { (void)value_cast<SmartPtr<Widget>>(constant); }, typeid(SmartPtr<SmartPtrObj const>),
                  typeid(SmartPtr<SmartPtrObj>));
    // The right operand is converted to the type held on the left, so the order matters: a
    // writable object can be read as constant, but the reverse order would have to drop const and
    // throws.
    EXPECT_TRUE(constant == v);  // the writable one reads as constant
    ExpectBadCast([&] { (void)(v == constant); }, typeid(SmartPtr<SmartPtrObj const>),
                  typeid(SmartPtr<SmartPtrObj>));
    // The three owners are w, v and constant; the casts and failed comparisons above must not keep
    // a reference.
    EXPECT_EQ(w->RefCount(), 3u);
}

TEST(Value, ConstantObjectsReadBackAsConstant)
{
    SmartPtr<Widget> w(new Widget);
    _value_t constant{SmartPtr<Widget const>(w)};
    // The pointer is stored as one to the constant base, whatever derived type it came from.
    EXPECT_EQ(constant.type(), typeid(SmartPtr<SmartPtrObj const>));
    EXPECT_EQ(value_cast<SmartPtr<Widget const>>(constant).get(), w.get());
    EXPECT_EQ(value_cast<SmartPtr<SmartPtrObj const>>(constant).get(), w.get());
    try {
        (void)value_cast<SmartPtr<Gadget const>>(constant);
        ADD_FAILURE();
    } catch (EBadCastException const& e) {
        EXPECT_EQ(e.get_value("From").as_string(), "class SmartPtrObj");
        EXPECT_EQ(e.get_value("To").as_string(), Name(typeid(Gadget)));
        EXPECT_EQ(e.get_value("RealType").as_string(), Name(typeid(Widget)));
    }
    // A held null pointer gives null, but a value holding nothing at all throws, so the two stay
    // distinguishable.
    EXPECT_FALSE(value_cast<SmartPtr<Widget const>>(_value_t(SmartPtr<Widget const>())));
    ExpectBadCast([] { (void)value_cast<SmartPtr<Widget const>>(_value_t()); }, typeid(void),
                  typeid(SmartPtr<SmartPtrObj const>));
    // A list of constant objects gives its first one.
    _value_t list(std::vector<SmartPtr<SmartPtrObj const>>{SmartPtr<Widget const>(w), SmartPtr<Widget const>()});
    EXPECT_EQ(value_cast<SmartPtr<Widget const>>(list).get(), w.get());
}

TEST(Value, ListsOfObjectsAndTexts)
{
    SmartPtr<Widget> a(new Widget), b(new Widget);
    _value_t list(std::vector<SmartPtr<SmartPtrObj>>{a, b});
    // The list was built from a vector and is read into a std::list: the element type has to
    // match, not the kind of container.
    auto back = static_cast<std::list<SmartPtr<SmartPtrObj>>>(list);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.back().get(), static_cast<SmartPtrObj*>(b.get()));
    _value_t constants(std::vector<SmartPtr<SmartPtrObj const>>{a});
    // Appending is stricter than comparing: a writable object is not turned into a constant one to
    // fit the list.
    ExpectBadCast([&] { constants.push_back(_value_t(SmartPtr<SmartPtrObj>(b))); }, typeid(SmartPtr<SmartPtrObj>),
                  typeid(SmartPtr<SmartPtrObj const>));

    _value_t texts(std::list<std::wstring>{L"x", L"y"});
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(static_cast<std::vector<std::wstring>>(texts), (std::vector<std::wstring>{L"x", L"y"}));
    EXPECT_EQ(texts.as_string(), "{x,y}");
}

} // namespace
