/*
 * Round-trips values through XML: a value is written into an element with put_value, its markup is
 * compared with an exact string, and it is read back with get_value. The fixture installs the XML
 * object factory for the length of each test and then restores the earlier one, because an element
 * whose typeid names a class becomes an object through that factory. The small classes at the top
 * take part through names and a factory registered at namespace scope. Later tests feed
 * hand-written markup, overwrite one shape of value with another, and read objects while the
 * registry changes on another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/type_name.h"
#include "ko/xml.h"
#include "ko/xml_exception.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "ko/xml_storage.h"
#include "node_xml.h"
#include "platform/variant.h"

namespace velix::test {

// A serialisable object of the tests: two numbers as child elements.
class TPoint : public xml::xmlobject {
public:
    TPoint(int px, int py) : x(px), y(py) {}
    // The reading half of xml_save_state: both must use the same child names, or an object that
    // was written cannot be built again.
    explicit TPoint(xml::pnode node)
        : x(node.get_checked_node(L"x").get_value()), y(node.get_checked_node(L"y").get_value())
    {
    }
    // The order here is part of what the tests compare, x before y.
    void xml_save_state(xml::pnode node) const override
    {
        // The first << yields the new child and the second writes into that child, so a point with
        // x = 1 gives an element x of type int holding 1, not text in the node itself.
        node << xml::element(L"x") << x;
        node << xml::element(L"y") << y;
    }
    int x;
    int y;
};

// Has no xml_save_state, so put_value can write no more of it than its class name.
class TPlain : public SmartPtrObj {};
// Inherits the writing from TPoint and has a name of its own, but no factory object below. It can
// therefore be written, while reading it back fails.
class TUnregistered : public TPoint {
public:
    using TPoint::TPoint;
};

// These strings appear literally in the typeid attributes and in the text written for TPlain, so
// the expected markup changes with them.
ko::type_name_registration<TPoint> const g_pointName("class velix::test::TPoint");
ko::type_name_registration<TPlain> const g_plainName("class velix::test::TPlain");
ko::type_name_registration<TUnregistered> const g_unregisteredName("class velix::test::TUnregistered");
// The counterpart for reading: with it, an element whose typeid is TPoint's name comes back as an
// object.
ObjectFactory<TPoint> const g_pointFactory;

} // namespace velix::test

namespace {

using velix::test::TPoint;

using ko_test::Xml;

class XmlValues : public testing::Test {
protected:
    void SetUp() override
    {
        // Saved before the registration replaces it. TearDown puts it back even when a test has
        // set the factory to null itself.
        m_previous = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
    }
    void TearDown() override { xml::xml_register_factory(m_previous); }

    // Writes the value into an element, checks its markup, and reads it back
    // both from the same node and from the markup parsed anew.
    static _value_t RoundTrip(_value_t const& value, std::wstring* markup = nullptr)
    {
        xml::pdocument doc;
        // With p below a root, its expected markup is free of the xmlns:dt declaration that shows
        // up where p is itself the document element.
        xml::pnode root = doc << xml::element(L"root");
        xml::pnode p = root << xml::element(L"p");
        p.put_value(value);
        if (markup)
            *markup = Xml(p);
        // Parses the whole document rather than p's markup alone, since the dt prefix needs its
        // declaration in scope.
        xml::pdocument back(doc.get_xml());
        _value_t const direct = p.get_value();
        _value_t const reparsed = back.get_node(L"root/p").get_value();
        EXPECT_EQ(direct.type(), reparsed.type());
        EXPECT_EQ(direct.container(), reparsed.container());
        // Objects are left to the caller, which casts the result and looks at the members.
        if (!direct.is_object()) {
            EXPECT_EQ(direct.as_string(), reparsed.as_string());
        }
        // The caller gets the reparsed value, the one that has been through text.
        return reparsed;
    }

private:
    xml::factory_callback m_previous = nullptr;
};

TEST_F(XmlValues, PlainValuesRoundTripWithTheirDataTypes)
{
    // The input and the expected value are separate because the type can change: long long and
    // std::string both come back as _bstr_t. A carriage return has to be written as a character
    // reference, since an XML parser turns a literal CR LF into LF and the reparsed text would
    // lose it. A default _time_t is the day 1899-12-30, not the 1970 start from which 1700000000
    // seconds are counted.
    struct Case {
        _value_t in;
        wchar_t const* markup;
        _value_t expected;
    } const cases[] = {
        {0, L"<p dt:dt=\"int\">0</p>", 0},
        {std::numeric_limits<int>::min(), L"<p dt:dt=\"int\">-2147483648</p>", std::numeric_limits<int>::min()},
        {ULONG{4294967295u}, L"<p dt:dt=\"ui4\">4294967295</p>", ULONG{4294967295u}},
        // A long long is written as its text, so it reads back as text.
        {7LL, L"<p dt:dt=\"string\">7</p>", _bstr_t(L"7")},
        {std::numeric_limits<long long>::min(), L"<p dt:dt=\"string\">-9223372036854775808</p>",
         _bstr_t(L"-9223372036854775808")},
        {2.5, L"<p dt:dt=\"float\">2.5</p>", 2.5},
        {-0.1, L"<p dt:dt=\"float\">-0.1</p>", -0.1},
        {1e300, L"<p dt:dt=\"float\">1e+300</p>", 1e300},
        {std::numeric_limits<double>::infinity(), L"<p dt:dt=\"float\">INF</p>",
         std::numeric_limits<double>::infinity()},
        {true, L"<p dt:dt=\"boolean\">1</p>", true},
        {false, L"<p dt:dt=\"boolean\">0</p>", false},
        {_time_t(1700000000LL), L"<p dt:dt=\"dateTime\">2023-11-14T22:13:20</p>", _time_t(1700000000LL)},
        {_time_t(951782400LL), L"<p dt:dt=\"dateTime\">2000-02-29T00:00:00</p>", _time_t(951782400LL)},
        {_time_t(), L"<p dt:dt=\"dateTime\">1899-12-30T00:00:00</p>", _time_t()},
        {_bstr_t(L"abc"), L"<p dt:dt=\"string\">abc</p>", _bstr_t(L"abc")},
        {_bstr_t(L""), L"<p dt:dt=\"string\"/>", _bstr_t(L"")},
        {std::wstring(L"  a\r\nb \u00e9\U0001D11E "), L"<p dt:dt=\"string\">  a&#xD;\nb \u00e9\U0001D11E </p>",
         _bstr_t(L"  a\r\nb \u00e9\U0001D11E ")},
        {std::string("caf\xE9"), L"<p dt:dt=\"string\">caf\u00e9</p>", _bstr_t(L"caf\u00e9")},
        {L"wide", L"<p dt:dt=\"string\">wide</p>", _bstr_t(L"wide")},
    };
    for (Case const& c : cases) {
        // The loop variable is a reference into the array, so the pointer difference is the index
        // of the row that failed.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        std::wstring markup;
        _value_t const out = RoundTrip(c.in, &markup);
        EXPECT_EQ(markup, c.markup);
        EXPECT_EQ(out.type(), c.expected.type());
        EXPECT_TRUE(out == c.expected) << out.as_string();
    }
    // NaN is unequal to itself, so it is checked with isnan instead of standing in the table with
    // an expected value.
    _value_t const nan = RoundTrip(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(static_cast<double>(nan)));
}

// The 32-bit integer types of the system's interfaces each pick one writer.
template <class T>
constexpr bool kWritesAs = std::is_same_v<decltype(std::declval<xml::pnode&>() << std::declval<T>()), xml::pnode&>;
// An ambiguous or missing overload stops the compilation inside kWritesAs instead of making it
// false; false means that the chosen writer returns something other than pnode&.
static_assert(kWritesAs<std::int32_t> && kWritesAs<std::uint32_t> && kWritesAs<LONG> && kWritesAs<ULONG> &&
              kWritesAs<DWORD> && kWritesAs<_time_t const&>);

TEST_F(XmlValues, TypedWritesSetTheValueOfElementsAndAttributes)
{
    struct Case {
        // A function per row, so that each one makes its own overloaded call with the static type
        // kept; a _value_t in its place would bypass the typed writers. The smallest int is
        // spelled -2147483647 - 1 because 2147483648 does not fit an int before the minus applies.
        std::function<void(xml::pnode&)> write;
        wchar_t const* type;
        wchar_t const* text;
        _value_t expected;
    } const cases[] = {
        {[](xml::pnode& n) { n << std::int32_t{-2147483647 - 1}; }, L"int", L"-2147483648",
         std::numeric_limits<int>::min()},
        {[](xml::pnode& n) { n << LONG{42}; }, L"int", L"42", 42},
        {[](xml::pnode& n) { n << std::uint32_t{4294967295u}; }, L"ui4", L"4294967295", ULONG{4294967295u}},
        {[](xml::pnode& n) { n << DWORD{7}; }, L"ui4", L"7", ULONG{7}},
        {[](xml::pnode& n) { n << _time_t(1700000000LL); }, L"dateTime", L"2023-11-14T22:13:20",
         _time_t(1700000000LL)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        xml::pdocument doc;
        xml::pnode root = doc << xml::element(L"root");
        xml::pnode element = root << xml::element(L"e");
        // Old text goes in first, so that a writer that appended would show: 42 would come out as
        // old42. The type must change as well, from string to that of the row.
        element << std::wstring(L"old");
        c.write(element);
        EXPECT_EQ(Xml(element), std::wstring(L"<e dt:dt=\"") + c.type + L"\">" + c.text + L"</e>");
        EXPECT_TRUE(element.get_value() == c.expected);
        // An attribute takes the text only.
        xml::pnode attribute = root << xml::attribute(L"a");
        attribute << std::wstring(L"old");
        c.write(attribute);
        EXPECT_EQ(attribute.get_text().wstr(), c.text);
        // One text child means that the old text was replaced, not followed by a second node with
        // the same visible result.
        EXPECT_EQ(attribute.children().length(), 1);
    }
    // The largest ui4 does not fit a signed int, so a reader that went through int would fail or
    // give -1 here.
    xml::pdocument doc(L"<r xmlns:dt='urn:schemas-microsoft-com:datatypes'><n dt:dt='ui4'>4294967295</n></r>");
    _value_t const read = doc.get_node(L"r/n").get_value();
    EXPECT_EQ(read.as_ulong(), 4294967295u);
    EXPECT_EQ(read.as_wstring(), L"4294967295");
}

TEST_F(XmlValues, ContainersRoundTripAsArrays)
{
    // Starts as a single value; push_back turns it into a container of two.
    _value_t ints(5);
    ints.push_back(6);
    std::wstring markup;
    _value_t out = RoundTrip(ints, &markup);
    EXPECT_EQ(markup, L"<p typeid=\"array\" size=\"2\"><item dt:dt=\"int\" index=\"0\">5</item>"
                      L"<item dt:dt=\"int\" index=\"1\">6</item></p>");
    EXPECT_TRUE(out.container());
    EXPECT_TRUE(out == ints);

    // An empty container has to stay apart from an empty string: typeid and size are written
    // although there are no items, and without them the element would read as text.
    out = RoundTrip(_value_t(std::vector<_bstr_t>()), &markup);
    EXPECT_EQ(markup, L"<p typeid=\"array\" size=\"0\"/>");
    EXPECT_TRUE(out.container());
    EXPECT_EQ(out.size(), 0u);

    // The second string looks like a tag, so it survives only if the writer escapes it.
    out = RoundTrip(_value_t(std::list<std::wstring>{L"a", L"<b>"}));
    EXPECT_EQ(static_cast<std::vector<std::wstring>>(out), (std::vector<std::wstring>{L"a", L"<b>"}));

    struct Case {
        _value_t first;
        _value_t second;
        // A container's type() is that of its elements. As with single values, long long elements
        // read back as _bstr_t.
        std::type_info const& readsAs;
    } const cases[] = {
        {true, false, typeid(bool)},
        {1.5, -2.0, typeid(double)},
        {ULONG{1}, ULONG{2}, typeid(ULONG)},
        {1LL, 2LL, typeid(_bstr_t)},
        {_time_t(0LL), _time_t(86400LL), typeid(_time_t)},
        {std::string("x"), std::string("y"), typeid(_bstr_t)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        _value_t list = c.first;
        list.push_back(c.second);
        out = RoundTrip(list);
        // These two must stop the test, since the lines below index the elements 0 and 1.
        ASSERT_TRUE(out.container());
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out.type(), c.readsAs);
        // Compared as text because the element type may have changed: 1LL comes back as the string
        // 1.
        EXPECT_EQ(out[0].as_string(), c.first.as_string());
        EXPECT_EQ(out[1].as_string(), c.second.as_string());
    }
}

TEST_F(XmlValues, ObjectsThroughTheRegisteredFactory)
{
    std::wstring markup;
    _value_t out = RoundTrip(_value_t(SmartPtr<TPoint>(new TPoint(1, 2))), &markup);
    EXPECT_EQ(markup, L"<p typeid=\"class velix::test::TPoint\"><x dt:dt=\"int\">1</x><y dt:dt=\"int\">2</y></p>");
    auto const point = value_cast<SmartPtr<TPoint>>(out);
    // Fatal, because the next lines dereference the pointer.
    ASSERT_TRUE(point);
    EXPECT_EQ(point->x, 1);
    EXPECT_EQ(point->y, 2);

    // A const object is written the same way.
    out = RoundTrip(_value_t(SmartPtr<SmartPtrObj const>(new TPoint(3, 4))));
    // The constness is not kept in the markup, so the result casts to a pointer to a plain TPoint.
    EXPECT_EQ(value_cast<SmartPtr<TPoint>>(out)->y, 4);

    // The static type is the base class, which has no members to write here; the typeid has to
    // come from each object's dynamic type.
    std::vector<SmartPtr<SmartPtrObj>> const objects{SmartPtr<SmartPtrObj>(new TPoint(5, 6)),
                                                     SmartPtr<SmartPtrObj>(new TPoint(7, 8))};
    out = RoundTrip(_value_t(objects));
    ASSERT_TRUE(out.container());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(value_cast<SmartPtr<TPoint>>(out[1])->x, 7);

    // An object that cannot live in XML is written as its class name.
    out = RoundTrip(_value_t(SmartPtr<SmartPtrObj>(new velix::test::TPlain)), &markup);
    EXPECT_EQ(markup, L"<p dt:dt=\"string\">class velix::test::TPlain</p>");
    EXPECT_TRUE(out == _value_t(_bstr_t(L"class velix::test::TPlain")));

    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"root");
    // The cast gives the null a type, so that it enters as an object pointer. There is no object
    // to name or save, and the write throws.
    EXPECT_THROW(root.put_value(_value_t(static_cast<SmartPtrObj*>(nullptr))), EXmlException);
}

TEST_F(XmlValues, UnknownTypeNamesAndMissingFactories)
{
    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"root");
    // Writing needs no factory, so this succeeds; the typeid is the name of the derived class,
    // although the pointer is to TPoint.
    root.put_value(_value_t(SmartPtr<TPoint>(new velix::test::TUnregistered(1, 2))));
    // Caught by hand rather than with EXPECT_THROW, because the values carried by the exception
    // are checked too.
    try {
        root.get_value();
        FAIL();
    } catch (EGeneric const& e) {
        EXPECT_EQ(e.get_value("typeid").as_string(), "class velix::test::TUnregistered");
        EXPECT_EQ(e.get_value("Text").as_string(), "The type named in the XML is not registered.");
    }
    xml::xml_register_factory(nullptr); // back to the default
    try {
        // The same element as before, but now the read fails before its typeid matters, which is
        // why the exception carries no such value.
        root.get_value();
        FAIL();
    } catch (EGeneric const& e) {
        EXPECT_EQ(e.get_value("Text").as_string(), "No factory for XML objects is installed.");
        EXPECT_FALSE(e.get_value("typeid").has_value());
    }
}

TEST_F(XmlValues, ReadingNodesOfOtherShapes)
{
    // Covers types that put_value does not write in these tests, such as i8 and r8, and elements
    // without any type. The time with offset, 23:13:20+01:00, is 22:13:20 UTC, or 1700000000. The
    // value 2147483648 is one more than an int can hold.
    xml::pdocument doc(L"<r xmlns:dt='urn:schemas-microsoft-com:datatypes'>"
                       L"<plain>text</plain><mixed><a/>x</mixed><empty/>"
                       L"<i8 dt:dt='i8'>-5</i8><r8 dt:dt='r8'> 1.25 </r8><b dt:dt='boolean'>true</b>"
                       L"<tz dt:dt='dateTime.tz'>2023-11-14T23:13:20+01:00</tz><ui8 dt:dt='ui8'>5</ui8>"
                       L"<n dt:dt='number'>12</n><bad dt:dt='int'>abc</bad><big dt:dt='int'>2147483648</big>"
                       L"<odd dt:dt='wibble'>1</odd><att k='v'/>"
                       L"<mix typeid='array'><item dt:dt='int'>5</item><item dt:dt='string'>abc</item></mix>"
                       L"<nest typeid='array'><item typeid='array'/></nest></r>");
    xml::pnode r = doc.get_root();
    auto read = [&](wchar_t const* name) { return r.get_checked_node(name).get_value(); };
    EXPECT_TRUE(read(L"plain") == _value_t(_bstr_t(L"text")));
    // Child elements beside text have no single value, so the element's own markup is returned as
    // a string.
    EXPECT_TRUE(read(L"mixed") == _value_t(_bstr_t(L"<mixed><a/>x</mixed>")));
    EXPECT_TRUE(read(L"empty") == _value_t(_bstr_t(L"")));
    // Reading is wider than writing here: i8 gives a long long, although a long long is written as
    // a string.
    EXPECT_TRUE(read(L"i8") == _value_t(-5LL));
    EXPECT_TRUE(read(L"r8") == _value_t(1.25));
    EXPECT_TRUE(read(L"b") == _value_t(true));
    EXPECT_TRUE(read(L"tz") == _value_t(_time_t(1700000000LL)));
    // A ui8 falls back to its markup like mixed content, whereas the unknown type name further
    // down throws.
    EXPECT_TRUE(read(L"ui8") == _value_t(_bstr_t(L"<ui8 dt:dt=\"ui8\">5</ui8>")));
    EXPECT_TRUE(read(L"n") == _value_t(_bstr_t(L"12")));
    EXPECT_TRUE(r.get_node(L"att/@k").get_value() == _value_t(_bstr_t(L"v")));
    EXPECT_THROW(read(L"bad"), EComException);
    EXPECT_THROW(read(L"big"), EComException);
    EXPECT_THROW(read(L"odd"), EComException);
    EXPECT_THROW(read(L"mix"), EBadCastException); // one element type per container
    EXPECT_THROW(read(L"nest"), EXmlException);
}

TEST_F(XmlValues, AValueReplacesWhatTheNodeHeldBefore)
{
    xml::pdocument doc;
    xml::pnode p = doc << xml::element(L"p");
    _value_t list(1);
    list.push_back(2);
    // Each write switches to another shape, so leftovers would show in the markup. Going from
    // array to number must drop typeid, size and the items, going back must drop dt:dt, and going
    // from array to object must drop size. The namespace declaration stays throughout.
    p.put_value(list);
    p.put_value(5);
    EXPECT_EQ(Xml(p), L"<p xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"int\">5</p>");
    EXPECT_TRUE(p.get_value() == _value_t(5));
    p.put_value(list);
    EXPECT_EQ(Xml(p), L"<p xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" typeid=\"array\" size=\"2\">"
                      L"<item dt:dt=\"int\" index=\"0\">1</item><item dt:dt=\"int\" index=\"1\">2</item></p>");
    p.put_value(_value_t(SmartPtr<TPoint>(new TPoint(1, 2))));
    EXPECT_EQ(Xml(p), L"<p xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" typeid=\"class velix::test::TPoint\">"
                      L"<x dt:dt=\"int\">1</x><y dt:dt=\"int\">2</y></p>");
    p.put_value(_bstr_t(L"t"));
    EXPECT_EQ(Xml(p), L"<p xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"string\">t</p>");
}

TEST_F(XmlValues, StorageCarriesAnElementUnchanged)
{
    xml::pdocument doc(L"<root xmlns:dt='urn:schemas-microsoft-com:datatypes'>"
                       L"<Blob typeid='class TXmlStorage' a='1'><deep><x dt:dt='int'>5</x>text</deep><!--c--><?pi d?>"
                       L"</Blob><Other dt:dt='int'>1</Other></root>");
    // Kept as text now, to be compared with the copy that is written later.
    std::wstring const before = Xml(doc.get_node(L"root/Blob"));
    _value_t const value = doc.get_node(L"root/Blob").get_value();
    auto const storage = value_cast<SmartPtr<TXmlStorage>>(value);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->GetTypeName(), "class TXmlStorage");
    // The stored document has the element itself as its root, so paths into it begin with Blob.
    xml::pdocument stored = storage->GetDocument();
    EXPECT_EQ(stored.get_root().get_name(), _bstr_t(L"Blob"));
    EXPECT_EQ(stored.get_node(L"Blob/deep/x").get_value(), _value_t(5));

    // Written into another property, the element takes that property's place.
    doc.get_node(L"root/Other").put_value(value);
    // The element replaces Other, name included, instead of becoming its child. The root then
    // holds the original Blob and, second in document order, the copy.
    EXPECT_FALSE(doc.get_root().exist_node(L"Other"));
    xml::pnodelist blobs = doc.get_root() >> xml::nodelist(L"Blob");
    ASSERT_EQ(blobs.length(), 2);
    EXPECT_EQ(Xml(blobs.item(1)), before);

    // A document whose root declares nothing gets the declaration on the element.
    xml::pdocument other(L"<t><slot/></t>");
    other.get_node(L"t/slot").put_value(value);
    EXPECT_EQ(Xml(other), L"<t><Blob xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" typeid=\"class TXmlStorage\" "
                          L"a=\"1\"><deep><x dt:dt=\"int\">5</x>text</deep><!--c--><?pi d?></Blob></t>");
    // Reads the element from the document where it carries its own declaration. The stored form is
    // equal to the first one, so it does not depend on where the prefix was declared.
    EXPECT_EQ(value_cast<SmartPtr<TXmlStorage>>(other.get_node(L"t/Blob").get_value())->GetDocument().get_xml(),
              stored.get_xml());
}

TEST_F(XmlValues, RegistryTakesConcurrentLookupsAndRegistrations)
{
    std::atomic<bool> stop{false};
    // Adds and removes an entry for TUnregistered and leaves TPoint's alone, so each lookup of
    // TPoint must succeed however the registry changes around it.
    std::thread writer([&] {
        while (!stop.load()) {
            XmlParser::RegisterObject(typeid(velix::test::TUnregistered), &ObjectFactory<TPoint>::Create);
            XmlParser::DeregisterObject(typeid(velix::test::TUnregistered));
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            // Every reader has a document of its own, which leaves the factory and the registry as
            // what the threads share.
            xml::pdocument doc;
            xml::pnode p = doc << xml::element(L"p");
            p.put_value(_value_t(SmartPtr<TPoint>(new TPoint(1, 2))));
            for (int i = 0; i < 50; ++i) {
                if (value_cast<SmartPtr<TPoint>>(p.get_value())->y == 2)
                    ++good;
            }
        });
    }
    // The readers are joined before stop is set, so the registry keeps changing for as long as
    // they read. Both joins are needed before the captured locals go out of scope.
    for (auto& r : readers)
        r.join();
    stop = true;
    writer.join();
    // Four readers with 50 lookups each.
    EXPECT_EQ(good.load(), 200);
}

} // namespace
