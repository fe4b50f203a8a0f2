/*
 * Checks a property list that keeps named, typed values as child elements of an XML document. The
 * list holds either stored markup or a loaded document: setting text or flushing leaves it with
 * text alone, and the next access to a property parses that text. IsEmpty speaks of the loaded
 * document, so it can be true while there is markup to read. Most tests write or set text, then
 * compare the whole markup, since it shows order, types and root at once. The last test also swaps
 * the process-wide parser factory and puts the former one back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ko/property_list.h"
#include "ko/xml_exception.h"
#include "ko/xml_parser.h"
#include "ko/xml_storage.h"

namespace {

std::wstring Text(TXmlPropertyList& list) { return list.GetPropertiesXml().wstr(); }

// The names as plain strings. The vector starts with a stale entry, so a list that appended to its
// output without clearing it would fail the comparisons.
std::vector<std::wstring> Names(TXmlPropertyList& list)
{
    std::vector<_bstr_t> names{_bstr_t(L"stale")};
    list.GetPropertyNames(names);
    std::vector<std::wstring> out;
    for (auto const& n : names)
        out.push_back(n.wstr());
    return out;
}

TEST(PropertyList, DocumentShapeMatchesTheGoldenText)
{
    std::filesystem::path const golden =
        std::filesystem::path(KO_TEST_DATA) / "property_list_golden.xml";
    // Binary mode keeps line ends as they are in the file, as the comparison is byte for byte.
    std::ifstream in(golden, std::ios::binary);
    ASSERT_TRUE(in) << golden;
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    TXmlPropertyList list;
    list.PutProperty(L"Name", _bstr_t(L"abc"));
    list.PutProperty(L"Count", ULONG{3});
    // A container of the one int 5.
    list.PutProperty(L"List", _value_t(_value_t(5).data()->make_container()));
    std::wstring const markup = Text(list);
    // Each wide character is cut to one char, which is exact only while the markup stays within
    // ASCII.
    EXPECT_EQ(std::string(markup.begin(), markup.end()), bytes);
}

TEST(PropertyList, FreshListReadsEmptyAndCreatesRootOnFirstWrite)
{
    TXmlPropertyList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.GetProperty(L"x").has_value());
    // The read above has loaded a document, but reading creates no root, so the list still counts
    // as empty. Only the first write adds the root, with the namespace that the dt:dt attributes
    // need.
    EXPECT_TRUE(list.IsEmpty()); // loaded, but without root
    EXPECT_EQ(Text(list), L"");
    EXPECT_EQ(list.GetPropertiesCount(), 0);
    EXPECT_FALSE(list.ExistProperty(L"x"));
    EXPECT_TRUE(Names(list).empty());
    list.PutProperty(L"x", 1);
    EXPECT_FALSE(list.IsEmpty());
    EXPECT_EQ(Text(list), L"<root xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><x dt:dt=\"int\">1</x></root>");
}

TEST(PropertyList, StoredTextSuppliesTheDocumentElement)
{
    TXmlPropertyList list;
    list.SetPropertiesXml(L"<Exception xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"/>");
    // The text has a document element already, and the write below loads it and adds to that
    // element, so the result keeps Exception as its root and gets no new one.
    EXPECT_TRUE(list.IsEmpty()); // text only, not read yet
    list.PutProperty(L"Text", _bstr_t(L"failed"));
    EXPECT_EQ(Text(list), L"<Exception xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"
                          L"<Text dt:dt=\"string\">failed</Text></Exception>");

    // A text that does not parse behaves like an empty list.
    TXmlPropertyList broken;
    // The parse error is not raised to the caller: the read finds nothing, and the next write
    // starts from a fresh root.
    broken.SetPropertiesXml(L"<unclosed>");
    EXPECT_FALSE(broken.GetProperty(L"a").has_value());
    broken.PutProperty(L"a", true);
    EXPECT_EQ(Text(broken), L"<root xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><a dt:dt=\"boolean\">1</a></root>");
}

TEST(PropertyList, ReplacingKeepsThePlaceAndRemovingDrops)
{
    TXmlPropertyList list;
    list.PutProperty(L"a", 1);
    list.PutProperty(L"b", 2);
    // Writing an existing name changes the value and its type from int to string but not its
    // position: the names stay a, b rather than becoming b, a.
    list.PutProperty(L"a", _bstr_t(L"one"));
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_TRUE(list.GetProperty(L"a") == _value_t(_bstr_t(L"one")));
    EXPECT_EQ(list.GetPropertiesCount(), 2);
    EXPECT_TRUE(list.ExistProperty(L"b"));
    list.RemoveProperty(L"b");
    // Removing a name that is not there is no error and leaves the count alone.
    list.RemoveProperty(L"missing");
    EXPECT_FALSE(list.ExistProperty(L"b"));
    EXPECT_EQ(list.GetPropertiesCount(), 1);

    // Text children count as names too, as they stand in the document.
    TXmlPropertyList mixed;
    mixed.SetPropertiesXml(L"<r>t<a/></r>");
    EXPECT_EQ(Names(mixed), (std::vector<std::wstring>{L"#text", L"a"}));
}

TEST(PropertyList, FlushStoresTheMarkupAndParsesItAgainOnNextUse)
{
    TXmlPropertyList list;
    list.PutProperty(L"a", 1);
    std::wstring const before = Text(list);
    list.Flush();
    // Fetching the markup after a flush returns the stored text without loading it, as the IsEmpty
    // check that follows still says true. It is GetProperty that parses again, after which the
    // list is no longer empty.
    EXPECT_EQ(Text(list), before);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_TRUE(list.GetProperty(L"a") == _value_t(1));
    EXPECT_FALSE(list.IsEmpty());
    TXmlPropertyList untouched;
    untouched.Flush();
    EXPECT_EQ(Text(untouched), L"");
}

TEST(PropertyList, NewTextTakesEffectAlsoOnALoadedList)
{
    TXmlPropertyList list;
    list.PutProperty(L"old", 1);
    list.SetPropertiesXml(L"<root xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><new dt:dt=\"int\">2</new></root>");
    // The new text discards the loaded document at once, so the old property cannot be found or
    // written back later.
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.ExistProperty(L"old"));
    EXPECT_TRUE(list.GetProperty(L"new") == _value_t(2));
    list.SetPropertiesXml(L"");
    EXPECT_EQ(Text(list), L"");
    EXPECT_EQ(list.GetPropertiesCount(), 0);
}

TEST(PropertyList, NamesAreXmlNamesNotExpressions)
{
    TXmlPropertyList list;
    // The content is chosen so that a name evaluated as an expression would find something: "a/b"
    // would reach the nested element, "c/@k" the attribute and "text()" a text node. A refusal
    // therefore cannot be mistaken for a missing property.
    list.SetPropertiesXml(L"<root><a><b>nested</b></a><c k='v'>1</c><text>t</text></root>");
    // Words with a meaning in expressions, such as "text", "and" and "div", are still good element
    // names, as are a dot, a hyphen, a leading underscore and a letter outside ASCII.
    for (wchar_t const* good : {L"Name", L"xml.errorCode", L"_x", L"a-b", L"text", L"and", L"div", L"\u00dcber"}) {
        SCOPED_TRACE(testing::Message() << "name " << std::string(good, good + std::wcslen(good)));
        EXPECT_NO_THROW(list.ExistProperty(good));
    }
    EXPECT_TRUE(list.GetProperty(L"text") == _value_t(_bstr_t(L"t")));
    for (wchar_t const* bad : {L"a/b", L"c/@k", L"a[1]", L"..", L"*", L"@k", L"a b", L"", L"1a", L"x:y", L"a|c",
                               L"text()", L"count(a)", L"//b", L"a\nb"}) {
        SCOPED_TRACE(testing::Message() << "name " << std::string(bad, bad + std::wcslen(bad)));
        // Each bad name goes through all four operations, as each has to check the name itself. A
        // missing exception is recorded without stopping, so one run shows every name and
        // operation that fails.
        for (int operation = 0; operation < 4; ++operation) {
            try {
                switch (operation) {
                case 0: list.GetProperty(bad); break;
                case 1: list.PutProperty(bad, 1); break;
                case 2: list.RemoveProperty(bad); break;
                default: list.ExistProperty(bad); break;
                }
                ADD_FAILURE() << "operation " << operation << " took the name";
            } catch (EXmlException const& e) {
                // The exception carries the refused name, so a caller can report which one it was.
                EXPECT_EQ(e.get_value("Node").as_wstring(), bad);
                EXPECT_FALSE(e.get_value("Text").as_string().empty());
            }
        }
    }
    // Nothing changed through a refused name.
    EXPECT_EQ(Text(list), L"<root><a><b>nested</b></a><c k=\"v\">1</c><text>t</text></root>");
}

TEST(PropertyList, AValueThatCannotBeWrittenLeavesNoProperty)
{
    TXmlPropertyList list;
    list.PutProperty(L"a", 1);
    // The character 0x01 is not allowed in XML, so the value fails during the write. The element
    // for "b" must not stay behind half made, and "a" is untouched.
    EXPECT_THROW(list.PutProperty(L"b", _bstr_t(L"bad\x01")), EComException);
    EXPECT_FALSE(list.ExistProperty(L"b"));
    EXPECT_EQ(list.GetPropertiesCount(), 1);
}

TEST(PropertyList, StoragePropertyTakesTheOtherPropertysPlace)
{
    xml::factory_callback const previous = xml::xml_current_factory();
    // The factory is one setting for the process, so the former one is kept and registered again
    // at the end. The typeid content is read back here as a storage object.
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    TXmlPropertyList list;
    list.SetPropertiesXml(L"<root xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"
                          L"<Blob typeid=\"class TXmlStorage\"><any a=\"1\">x</any></Blob><Other/></root>");
    _value_t const blob = list.GetProperty(L"Blob");
    ASSERT_TRUE(value_cast<SmartPtr<TXmlStorage>>(blob));
    // A storage value brings its own element along: it takes the position of Other but keeps the
    // name Blob, so the markup ends with two Blob elements and no Other.
    list.PutProperty(L"Other", blob);
    EXPECT_EQ(Text(list), L"<root xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"
                          L"<Blob typeid=\"class TXmlStorage\"><any a=\"1\">x</any></Blob>"
                          L"<Blob typeid=\"class TXmlStorage\"><any a=\"1\">x</any></Blob></root>");
    xml::xml_register_factory(previous);
}

} // namespace
