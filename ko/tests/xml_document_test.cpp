/*
 * Checks the XML wrapper in namespace xml: parsing, building trees with the << operators, XPath
 * selection, namespaces, moving and copying nodes, and the markup written back. Most tests make a
 * document from text or step by step, then compare its markup or single nodes with fixed results.
 * Handles refer to shared nodes, so several tests change the tree through one handle and look at
 * it through another. Failures come in two kinds, EComException for refused operations and
 * EXmlException for checked selections that find nothing. The final test holds the UTF-16LE
 * functions against their wide counterparts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_exception.h"
#include "node_xml.h"
#include "platform/types.h"
#include "platform/utf16.h"

namespace {

using ko_test::Xml;

std::string Value(EGeneric const& e, char const* name)
{
    _value_t const v = e.get_value(name);
    return v.has_value() ? v.as_string() : std::string("<none>");
}

TEST(XmlDocument, EmptyTextGivesValidDocumentWithoutRoot)
{
    // Empty text still makes a document, with a parse error and no root. A null pointer, tried at
    // the end, makes no document at all.
    xml::pdocument doc(L"");
    EXPECT_TRUE(doc.valid());
    EXPECT_FALSE(doc.get_root().valid());
    // Must do nothing and raise nothing when there is no root to lay out.
    doc.normalize_text();
    EXPECT_EQ(Xml(doc), L"");
    EXPECT_NE(doc.get_parse_error().errorCode, 0);

    xml::pdocument none(nullptr);
    EXPECT_FALSE(none.valid());
}

TEST(XmlDocument, RootCarriesDatatypesAndCopiesShareTheDocument)
{
    xml::pdocument doc;
    // An element created as the root receives the declaration of the dt prefix by itself, as the
    // expected markup shows. Parsed documents in the other tests get no such addition.
    xml::pnode root = doc << xml::element(L"root");
    // Copied before the child is added, so the child can show up in the copy only if both handles
    // share one document.
    xml::pdocument copy = doc;
    root << xml::element(L"child");
    EXPECT_EQ(Xml(copy), L"<root xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><child/></root>");
    // A document has one root element, and a second is refused instead of replacing the first.
    EXPECT_THROW(doc << xml::element(L"second"), EComException);
    EXPECT_EQ(root.get_name(), _bstr_t(L"root"));
    EXPECT_EQ(doc.get_name(), _bstr_t(L"#document"));
    EXPECT_FALSE(doc.get_parent().valid());
    EXPECT_EQ(root.get_parent(), doc);
}

TEST(XmlDocument, NamesInTheXmlNamespaceOutliveTheParse)
{
    // xml:lang and xml:space belong to the XML namespace, which each parse
    // makes anew; read after the parse and after a second one, with a handle
    // from the first still held.
    xml::pdocument doc;
    ASSERT_TRUE(doc.put_xml(L"<v xml:lang=\"en\"><w xml:space=\"preserve\"> </w></v>"));
    xml::pnode const first = doc.get_root().get_attribute(L"xml:lang");
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(first.get_name(), _bstr_t(L"xml:lang"));
    EXPECT_EQ(Xml(doc.get_root()), L"<v xml:lang=\"en\"><w xml:space=\"preserve\"> </w></v>");

    // Replaces the tree of the first text, while first still refers to an attribute of it.
    ASSERT_TRUE(doc.put_xml(L"<u xml:lang=\"de\"/>"));
    EXPECT_EQ(doc.get_root().get_attribute(L"xml:lang").get_text(), _bstr_t(L"de"));
    EXPECT_EQ(Xml(doc), L"<u xml:lang=\"de\"/>");
    EXPECT_EQ(first.get_name(), _bstr_t(L"xml:lang")) << "a node of the first text, out of the tree now";
}

TEST(XmlDocument, DeclarationIsTheInstructionXml)
{
    xml::pdocument doc;
    // An instruction named xml is written as the XML declaration at the head of the document,
    // followed by CR LF.
    doc << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-16\"");
    doc << xml::element(L"a");
    EXPECT_EQ(Xml(doc), L"<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n<a xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"/>");
    // It must come first.
    EXPECT_THROW(doc << xml::instruction(L"xml", L"version=\"1.0\""), EComException);

    // A parsed declaration stays, whatever encoding it names: the text is characters.
    xml::pdocument parsed(L"<?xml version='1.0' encoding='utf-16'?>\n<a>\u00e9</a>");
    ASSERT_TRUE(parsed.get_root().valid());
    // The single quotes stay as they were parsed, while the line feed after the declaration is
    // written as CR LF.
    EXPECT_EQ(Xml(parsed), L"<?xml version='1.0' encoding='utf-16'?>\r\n<a>\u00e9</a>");
    EXPECT_EQ(parsed.get_root().get_text(), _bstr_t(L"\u00e9"));
}

TEST(XmlDocument, MarkupEscapesWhatItMust)
{
    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"r");
    (root << xml::attribute(L"a")) << std::wstring(L"<&\">\t\n\r'");
    // Text and attribute values are escaped differently. In the attribute the double quote, tab,
    // line feed and carriage return must be written as references, since a parser would otherwise
    // turn the white space into blanks. In text ">" is escaped, quotes stay, and just the carriage
    // return needs a reference, because a parser reads a bare CR LF as a single line feed. Writing
    // a wide string also marks the element with dt:dt="string".
    root << std::wstring(L"<&>\"' \u20ac\r\n");
    std::wstring const markup = Xml(root);
    EXPECT_EQ(markup, L"<r xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" a=\"&lt;&amp;&quot;>&#x9;&#xA;&#xD;'\" "
                      L"dt:dt=\"string\">&lt;&amp;&gt;\"' \u20ac&#xD;\n</r>");
    // Parsing the markup again must give both texts back unchanged, which is what the escapes are
    // there for.
    xml::pdocument back(markup.c_str());
    EXPECT_EQ(back.get_root().get_attribute(L"a").get_text(), _bstr_t(L"<&\">\t\n\r'"));
    EXPECT_EQ(back.get_root().get_text(), _bstr_t(L"<&>\"' \u20ac\r\n"));
    // Characters XML cannot carry are refused rather than written.
    EXPECT_THROW(root << std::wstring(L"a\x01"), EComException);
    // The explicit length 3 carries the null character into the string; without it the string
    // would end after "a" and be accepted.
    EXPECT_THROW(root << std::wstring(L"a\0b", 3), EComException);
}

TEST(XmlDocument, LayoutBetweenElementsIsDroppedContentWhitespaceKept)
{
    xml::pdocument doc(L"<r>\n  <a>  x  </a>\n  <b> </b>\n  <c xml:space='preserve'>\n <d/>\n</c>\n</r>");
    xml::pnode root = doc.get_root();
    // The white space around a, b and c would otherwise count as text nodes, and the length would
    // be 7.
    EXPECT_EQ(root.children().length(), 3);
    EXPECT_EQ(root.get_node(L"a").get_text(), _bstr_t(L"  x  "));
    // A blank that is the sole content of an element is data and stays.
    EXPECT_EQ(root.get_node(L"b").get_text(), _bstr_t(L" "));
    // xml:space='preserve' keeps the white space inside c: a text, the element d and another text.
    EXPECT_EQ(root.get_node(L"c").children().length(), 3);
}

TEST(XmlDocument, NormalizeTextLaysOutOneElementPerLine)
{
    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"root");
    // The first << returns the new child, so the text goes into the child and not into root.
    root << xml::element(L"child") << std::wstring(L"text");
    doc.normalize_text();
    // Lines end in CR LF and are indented by one blank per level; an element holding just text
    // stays on one line.
    EXPECT_EQ(Xml(doc), L"<root xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">\r\n"
                        L" <child dt:dt=\"string\">text</child>\r\n</root>");

    // Elements that contain both text and elements lose the text: "one", "two", "three" and "four"
    // are gone from the result, while "five" stays in d, which has no child elements.
    xml::pdocument mixed(L"<a>one<b>two<c/>three</b>four<d>five</d></a>");
    xml::pnode a = mixed.get_root();
    // Adjacent texts are merged first.
    xml::pnode d = a.get_node(L"d");
    // Gives d a second text node, taken from a temporary document, so that "five" and "six" stand
    // side by side until they are merged.
    d << xml::pnode(xml::pdocument(L"<x>six</x>").get_root().children().item(0));
    mixed.normalize_text();
    EXPECT_EQ(Xml(mixed), L"<a>\r\n <b>\r\n  <c/>\r\n </b>\r\n <d>fivesix</d>\r\n</a>");
    EXPECT_EQ(d.children().length(), 1);
}

TEST(XmlDocument, NodePaths)
{
    xml::pdocument doc(L"<root><child><leaf a='1'/></child></root>");
    xml::pnode leaf = doc.get_node(L"root/child/leaf");
    // The path is built from the node upwards through its parents, so it starts with "#document"
    // for a node that hangs in the tree.
    EXPECT_EQ(leaf.get_path(), "#document/root/child/leaf");
    EXPECT_EQ(doc.get_path(), "#document");
    // An attribute has no parent in the DOM.
    EXPECT_EQ(leaf.get_attribute(L"a").get_path(), "a");
    EXPECT_EQ(leaf.get_attribute(L"a").get_parent().valid(), false);
    xml::pdocument empty;
    // A clone has no parent, so its path is its own name and lacks "#document".
    xml::pnode loose = (empty << xml::element(L"r")).clone(true);
    EXPECT_EQ(loose.get_path(), "r");
}

TEST(XmlDocument, CheckedSelectorsRaiseWithTheirValues)
{
    xml::pdocument doc(L"<root><child a='1'>t</child></root>");
    xml::pnode root = doc.get_root();
    try {
        root.get_checked_node(L"missing");
        // FAIL leaves the test when no exception came; the handler below is for the expected case.
        FAIL();
    } catch (EXmlException const& e) {
        // ParentNode is the path of the node the selection started from, and Node is the name or
        // path that was asked for.
        EXPECT_EQ(Value(e, "ParentNode"), "#document/root");
        EXPECT_EQ(Value(e, "Node"), "missing");
        EXPECT_EQ(Value(e, "Text"), "The XML node was not found.");
    }
    xml::pnode child = root.get_checked_node(L"child");
    EXPECT_EQ(child.get_checked_attribute(L"a").get_text(), _bstr_t(L"1"));
    try {
        child.get_checked_attribute(L"b");
        FAIL();
    } catch (EXmlException const& e) {
        EXPECT_EQ(Value(e, "Node"), "b");
        EXPECT_EQ(Value(e, "ParentNode"), "#document/root/child");
    }
    try {
        child.children().item(0).get_checked_attribute(L"a"); // a text node has no attributes
        FAIL();
    } catch (EXmlException const& e) {
        EXPECT_EQ(Value(e, "ParentNode"), "#document/root/child/#text");
        // On a node that cannot have attributes, the exception carries no Node value, though
        // ParentNode is still there.
        EXPECT_EQ(Value(e, "Node"), "<none>");
    }
    EXPECT_TRUE(root.exist_node(L"child"));
    // exist_node takes a path as well and answers false without raising.
    EXPECT_FALSE(root.exist_node(L"child/x"));
    EXPECT_TRUE(child.exist_attribute(L"a"));
    // An empty handle raises the COM error and not EXmlException, which is kept for selections
    // that find nothing.
    EXPECT_THROW(xml::pnode().get_name(), EComException);
}

// An empty handle answers only valid; everything else is the COM error E_POINTER.
TEST(XmlDocument, EmptyHandleRaisesEPointer)
{
    xml::pnode const empty;
    EXPECT_FALSE(empty.valid());
    // Wrapped one by one, so that each operation has to raise by itself.
    std::function<void()> const operations[] = {
        [&] { empty.get_type(); },
        [&] { empty.get_name(); },
        [&] { empty.get_text(); },
        [&] { empty.get_xml(); },
        [&] { empty.get_parent(); },
        [&] { empty.children(); },
        [&] { empty >> xml::node(L"a"); },
        [&] { empty.get_attribute(L"a"); },
        [&] { empty.get_value(); },
    };
    for (std::size_t i = 0; i < std::size(operations); ++i) {
        SCOPED_TRACE(i);
        try {
            operations[i]();
            // ADD_FAILURE does not leave the test, so the remaining operations are still tried.
            ADD_FAILURE() << "no error";
        } catch (EComException const& e) {
            EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(E_POINTER));
        }
    }
}

TEST(XmlDocument, ParseErrorsAndTheirNamedValues)
{
    struct Case {
        wchar_t const* text;
        LONG line;
        wchar_t const* srcText;
    } const cases[] = {
        {L"<a><b></a>", 1, L"<a><b></a>"},
        {L"<a>\r\n<b>\n</c>\n</a>", 3, L"</c>"},
        {L"<a dt:dt='int'>1</a>", 1, L"<a dt:dt='int'>1</a>"},   // undeclared prefix
        {L"<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>", 1, nullptr}, // no document types
        {L"<a>\xD800</a>", 1, nullptr},                          // a lone surrogate
        {L"plain text", 1, L"plain text"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        xml::pdocument doc;
        // Gives the document a root first, to show that a failed parse discards the old tree as
        // well.
        doc << xml::element(L"old");
        EXPECT_FALSE(doc.put_xml(c.text));
        EXPECT_FALSE(doc.get_root().valid()); // the document is left empty
        xml::parse_error const error = doc.get_parse_error();
        EXPECT_NE(error.errorCode, 0);
        EXPECT_EQ(error.line, c.line);
        EXPECT_GT(error.linepos, 0);
        EXPECT_FALSE(error.reason.empty());
        if (c.srcText) {
            EXPECT_EQ(error.srcText, c.srcText);
        }
        try {
            // A checked selection on a document whose parse failed adds the parse error to its
            // exception, under names beginning with "xml.".
            doc.get_checked_node(L"a");
            FAIL();
        } catch (EXmlException const& e) {
            EXPECT_EQ(static_cast<int>(e.get_value("xml.errorCode")), error.errorCode);
            EXPECT_EQ(static_cast<int>(e.get_value("xml.line")), error.line);
            EXPECT_EQ(static_cast<int>(e.get_value("xml.linepos")), error.linepos);
            EXPECT_FALSE(Value(e, "xml.reason").empty());
            if (c.srcText) {
                EXPECT_EQ(e.get_value("xml.srcText").as_wstring(), c.srcText);
            }
        }
    }
    // A document type is refused even when it declares nothing.
    xml::pdocument doctype(L"<!DOCTYPE a><a/>");
    EXPECT_EQ(doctype.get_parse_error().reason, L"DTD is prohibited.");

    xml::pdocument lines(L"<a>\n<b>\n</c>");
    // filepos counts from 0 over the whole text, linepos from 1 within the line. Two lines of 4
    // characters precede the error line, so filepos = 8 + linepos - 1.
    EXPECT_EQ(lines.get_parse_error().filepos, 7 + lines.get_parse_error().linepos);

    // A good parse clears the error; exceptions then carry no xml values.
    xml::pdocument good(L"<a/>");
    EXPECT_EQ(good.get_parse_error().errorCode, 0);
    try {
        good.get_checked_node(L"b");
        FAIL();
    } catch (EXmlException const& e) {
        // The names are absent altogether, not present with a zero or an empty text.
        EXPECT_FALSE(e.get_value("xml.errorCode").has_value());
        EXPECT_FALSE(e.get_value("xml.reason").has_value());
    }
}

TEST(XmlDocument, XPathSelectionsWithNamespaces)
{
    // Holds three kinds of child: in a prefixed namespace, in none, and in a default namespace
    // (y).
    xml::pdocument doc(L"<r xmlns:dt='urn:schemas-microsoft-com:datatypes' xmlns:a='urn:a'>"
                       L"<a:x>1</a:x><x>2</x><i dt:dt='int'>3</i><y xmlns='urn:d'>4</y></r>");
    xml::pnode root = doc.get_root();
    // From an element, the prefixes in scope there resolve.
    EXPECT_EQ(root.get_node(L"a:x").get_text(), _bstr_t(L"1"));
    EXPECT_EQ(root.get_node(L"x").get_text(), _bstr_t(L"2"));
    EXPECT_EQ(root.get_node(L"*[@dt:dt='int']").get_text(), _bstr_t(L"3"));
    // An unprefixed name never means the default namespace.
    EXPECT_FALSE(root.get_node(L"y").valid());
    // From the document node nothing is in scope until declared.
    EXPECT_THROW(doc.get_node(L"r/a:x"), EComException);
    // b is a prefix the document itself does not use. It still finds a:x, because names are
    // matched by namespace URI and not by prefix.
    doc.set_selection_namespaces(L"xmlns:b='urn:a' xmlns:d=\"urn:d\"");
    EXPECT_EQ(doc.get_node(L"r/b:x").get_text(), _bstr_t(L"1"));
    EXPECT_EQ(doc.get_node(L"r/d:y").get_text(), _bstr_t(L"4"));
    // A declaration without a value is refused with an error.
    EXPECT_THROW(doc.set_selection_namespaces(L"xmlns:b="), EComException);

    // The expression names x first, yet the list follows the order in the document, where a:x
    // comes before x.
    xml::pnodelist list = root >> xml::nodelist(L"x | a:x | i");
    ASSERT_EQ(list.length(), 3);
    EXPECT_EQ(list.nextnode().get_name(), _bstr_t(L"a:x")); // document order
    EXPECT_EQ(list.nextnode().get_name(), _bstr_t(L"x"));
    EXPECT_EQ(list.nextnode().get_name(), _bstr_t(L"i"));
    EXPECT_FALSE(list.nextnode().valid());
    EXPECT_FALSE(list.item(3).valid());
    // The root carries two xmlns declarations and no other attribute, hence the 0.
    EXPECT_EQ((root >> xml::nodelist(L"@*")).length(), 0); // declarations are no attributes

    // "count(x)" is valid XPath but yields a number; a selection needs nodes, so it is refused
    // like the malformed ones.
    for (wchar_t const* bad : {L"a[", L"count(x)", L"", L"undeclared:x"}) {
        SCOPED_TRACE(testing::Message() << "expression " << std::string(bad, bad + std::wcslen(bad)));
        try {
            root.get_node(bad);
            FAIL();
        } catch (EComException const& e) {
            // The error is E_FAIL, and its description quotes the expression so that a caller can
            // tell which one failed.
            EXPECT_EQ(static_cast<int>(e.get_value("Code")), E_FAIL);
            EXPECT_NE(e.get_value("Description").as_wstring().find(bad), std::wstring::npos);
        }
    }
}

TEST(XmlDocument, NodeListStaysAtItsEnd)
{
    xml::pdocument doc(L"<r><a/><b/></r>");
    xml::pnodelist list = doc >> xml::nodelist(L"r/*");
    EXPECT_EQ(list.nextnode().get_name(), _bstr_t(L"a"));
    EXPECT_EQ(list.nextnode().get_name(), _bstr_t(L"b"));
    // Asking again past the end keeps giving an empty handle; the list does not start over by
    // itself.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(list.nextnode().valid());
    // An index below 0 gives an empty handle, as one past the end does, and raises nothing.
    EXPECT_FALSE(list.item(-1).valid());
    // Puts the position back before the first node.
    list.reset();
    EXPECT_EQ(list.nextnode().get_name(), _bstr_t(L"a"));
    xml::pnodelist none = doc >> xml::nodelist(L"r/missing");
    EXPECT_EQ(none.length(), 0);
    EXPECT_FALSE(none.nextnode().valid());
    EXPECT_FALSE(none.nextnode().valid());
}

// "/" and "//" start at the document whatever node the selection is made from.
TEST(XmlDocument, AbsolutePathsSearchTheWholeDocument)
{
    xml::pdocument doc(L"<r k='0'><a><b k='1'><c>deep</c></b></a><x n='1'/><a><x n='2'/></a></r>");
    xml::pnode const deep = doc.get_node(L"r/a/b/c");
    ASSERT_TRUE(deep.valid());
    // Five starting points of different kinds: document, root, inner element, text node and
    // attribute. Each must find the same nodes.
    xml::pnode const contexts[] = {doc, doc.get_root(), deep, deep.children().item(0), doc.get_node(L"r/a/b/@k")};
    struct Case {
        wchar_t const* expression;
        wchar_t const* name; // of the first match; null: none
        // "//a/x/@n" finds one attribute, since just the second x lies inside an a; the first is a
        // child of r. "//@k" finds two, on r and on b.
        LONG count;
    } const cases[] = {
        {L"/", L"#document", 1},
        {L"/r", L"r", 1},
        {L"/r/a/b/c", L"c", 1},
        {L"//x", L"x", 2},
        {L"//a/x/@n", L"n", 1},
        {L"//@k", L"k", 2},
        {L"/a", nullptr, 0}, // a is not the document element
        {L"//missing", nullptr, 0},
    };
    for (std::size_t i = 0; i < std::size(contexts); ++i) {
        for (Case const& c : cases) {
            SCOPED_TRACE(testing::Message() << "context " << i << ", case " << (&c - cases));
            // The single selection must agree with the list: a valid first node where the count is
            // above 0, an empty handle where it is 0.
            xml::pnode const first = contexts[i] >> xml::node(c.expression);
            EXPECT_EQ(first.valid(), c.name != nullptr);
            if (c.name) {
                EXPECT_EQ(first.get_name(), _bstr_t(c.name));
            }
            EXPECT_EQ((contexts[i] >> xml::nodelist(c.expression)).length(), c.count);
        }
    }
    xml::pnodelist xs = deep >> xml::nodelist(L"//x");
    EXPECT_EQ(xs.nextnode().get_attribute(L"n").get_text(), _bstr_t(L"1")); // document order
    EXPECT_EQ(xs.nextnode().get_attribute(L"n").get_text(), _bstr_t(L"2"));
    EXPECT_EQ(deep.get_checked_node(L"/r/x").get_attribute(L"n").get_text(), _bstr_t(L"1"));
    // c exists deeper in the tree but is no child of r, so the checked form raises.
    EXPECT_THROW(deep.get_checked_node(L"/r/c"), EXmlException);
}

// Callers refuse incomplete input by catching the general family.
TEST(XmlDocument, CheckedSelectorsRaiseTheGeneralFamily)
{
    xml::pdocument doc(L"<r a='1'/>");
    xml::pnode const root = doc.get_root();
    // EGeneric is the base type here; the same calls raise the more special EXmlException
    // elsewhere in these tests.
    EXPECT_THROW(root.get_checked_node(L"missing"), EGeneric);
    EXPECT_THROW(root.get_checked_node(L"//missing"), EGeneric);
    EXPECT_THROW(root.get_checked_attribute(L"b"), EGeneric);
    EXPECT_THROW(doc.get_checked_attribute(L"a"), EGeneric); // the document has no attributes
    EXPECT_NO_THROW(root.get_checked_attribute(L"a"));
}

TEST(XmlDocument, AppendCopiesANodeOfAnotherDocument)
{
    xml::pdocument target(L"<t xmlns:dt='urn:schemas-microsoft-com:datatypes'><slot/></t>");
    xml::pnode slot = target.get_node(L"t/slot");
    // The copy must declare p and q itself, since the target knows neither. dt is not repeated,
    // because the target's root already declares it.
    std::wstring const expected =
        L"<p:item xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" xml:lang=\"en\" q:k=\"v\">"
        L"<n dt:dt=\"int\">5</n><p:sub>text<![CDATA[<c>]]><!--note--></p:sub></p:item>";
    xml::pnode copy;
    {
        xml::pdocument source(L"<s xmlns:dt='urn:schemas-microsoft-com:datatypes' xmlns:p='urn:p' xmlns:q='urn:q'>"
                              L"<p:item xml:lang='en' q:k='v'><n dt:dt='int'>5</n>"
                              L"<p:sub>text<![CDATA[<c>]]><!--note--></p:sub></p:item></s>");
        // Kept to prove later that working on the copy did not touch the source.
        std::wstring const sourceBefore = Xml(source);
        xml::pnode const item = source.get_root().children().item(0);
        copy = slot.append(item);
        ASSERT_TRUE(copy.valid());
        EXPECT_NE(copy, item);
        EXPECT_EQ(copy.get_parent(), slot);
        // The copy is the target's own: changing it leaves the source as it was.
        copy << xml::element(L"added");
        copy.remove(copy.get_attribute(L"q:k"));
        EXPECT_EQ(Xml(source), sourceBefore);
        EXPECT_EQ(item.children().length(), 2);
        // Takes back both changes, so that this copy and the one made by the operator below can be
        // compared with the same expected markup.
        copy.remove(copy.get_node(L"added"));
        (copy << xml::attribute(L"q:k")) << std::wstring(L"v");
        slot << item; // the operator form makes the same copy
    } // the source document goes here
    // By now the source is destroyed, so names, namespaces and texts of the copies cannot depend
    // on it.
    EXPECT_EQ(Xml(slot), L"<slot>" + expected + expected + L"</slot>");
    // dt:dt="int" came along with the copy, so the value is still read as a number.
    EXPECT_EQ(static_cast<int>(copy.get_node(L"n").get_value()), 5);
    // The text joins the plain text and the CDATA section and leaves the comment out: "text" +
    // "<c>".
    EXPECT_EQ(copy.get_node(L"p:sub").get_text(), _bstr_t(L"text<c>"));
    EXPECT_EQ(copy.get_attribute(L"xml:lang").get_namespaceURI(), _bstr_t(L"http://www.w3.org/XML/1998/namespace"));
    EXPECT_EQ(copy.get_attribute(L"q:k").get_namespaceURI(), _bstr_t(L"urn:q"));
    // The markup stands on its own.
    xml::pdocument reparsed(target.get_xml());
    // Writing, parsing and writing again must give the same markup, so no declaration may be
    // missing.
    EXPECT_EQ(Xml(reparsed), Xml(target));

    // A document itself cannot be appended, nor an attribute.
    xml::pdocument other(L"<o a='1'/>");
    EXPECT_THROW(slot.append(other), EComException);
    EXPECT_THROW(slot.append(other.get_root().get_attribute(L"a")), EComException);
    EXPECT_THROW(xml::pnode().append(other.get_root()), EComException);
    // The refused calls have added nothing; the two copies from above are still the only children.
    EXPECT_EQ(slot.children().length(), 2);

    // Each copied element keeps its namespace in its new place's scope.
    xml::pdocument scoped(L"<t xmlns='urn:t'><slot/></t>");
    xml::pdocument plain(L"<s><item><c/><d xmlns='urn:t'/></item></s>");
    xml::pnode const placed = scoped.get_root().children().item(0).append(plain.get_root().children().item(0));
    EXPECT_EQ(Xml(placed), L"<item xmlns=\"\"><c/><d xmlns=\"urn:t\"/></item>");
    xml::pdocument reread(scoped.get_xml());
    // In the path "*" stands for slot, and the unprefixed item matches an element in no namespace.
    // Had the copy slipped into urn:t, nothing would be found.
    EXPECT_EQ(reread.get_root().get_node(L"*/item").get_namespaceURI(), _bstr_t(L""));
    EXPECT_EQ(reread.get_root().get_node(L"*/item/c").get_namespaceURI(), _bstr_t(L""));
    // The new node comes first and the one to be replaced second. A replacement by a foreign node
    // follows the same namespace rules as append.
    xml::pnode const replaced = scoped.get_root().replace_child(plain.get_root().children().item(0),
                                                                scoped.get_root().children().item(0));
    EXPECT_EQ(Xml(replaced), L"<item xmlns=\"\"><c/><d xmlns=\"urn:t\"/></item>");
    xml::pdocument same(L"<t xmlns='urn:t'><slot/></t>");
    xml::pdocument inT(L"<s xmlns='urn:t'><item/></s>");
    // Here both sides are in urn:t, so the copied item needs no declaration of its own.
    same.get_root().children().item(0).append(inT.get_root().children().item(0));
    EXPECT_EQ(Xml(same), L"<t xmlns=\"urn:t\"><slot><item/></slot></t>");
}

TEST(XmlDocument, NamespaceUrisOfElementsAndAttributes)
{
    xml::pdocument doc(L"<r xmlns:dt='urn:schemas-microsoft-com:datatypes' xmlns:a='urn:a' k='1' a:k='2'>"
                       L"<a:x/><y xmlns='urn:d'><z/><w xmlns=''/></y><!--c-->text</r>");
    xml::pnode const root = doc.get_root();
    xml::pnodelist const rootChildren = root.children();
    xml::pnode const y = rootChildren.item(1);
    xml::pnodelist const yChildren = y.children();
    // Pairs a node with the namespace expected for it. An attribute without a prefix is in no
    // namespace, whatever default its element has, and a:k takes the one bound to its prefix.
    struct Case {
        xml::pnode node;
        wchar_t const* uri;
    } const cases[] = {
        {root, L""},
        {rootChildren.item(0), L"urn:a"},
        {y, L"urn:d"},
        // The default namespace reaches the children, and xmlns='' ends it.
        {yChildren.item(0), L"urn:d"},
        {yChildren.item(1), L""},
        {root.get_attribute(L"k"), L""},
        {root.get_attribute(L"a:k"), L"urn:a"},
        // Comments, texts and the document are in no namespace.
        {rootChildren.item(2), L""},
        {rootChildren.item(3), L""},
        {doc, L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        ASSERT_TRUE(c.node.valid());
        EXPECT_EQ(c.uri, c.node.get_namespaceURI().wstr());
    }
    // Elements made in a namespace tell it too.
    xml::pdocument made;
    xml::pnode const top = made << xml::element(L"top");
    // Here the namespace comes from the second argument of element and not from parsed markup.
    EXPECT_EQ(L"urn:p", (xml::pnode(top) << xml::element(L"p:e", L"urn:p")).get_namespaceURI().wstr());
    EXPECT_THROW(xml::pnode().get_namespaceURI(), EComException);
}

TEST(XmlDocument, CreatingElementsAndAttributesInNamespaces)
{
    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"root");
    // p is declared where it is first needed; p:b inside asks for the same namespace and gets no
    // second declaration.
    xml::pnode a = root << xml::element(L"p:a", L"urn:p");
    a << xml::element(L"p:b", L"urn:p");
    xml::pnode d = root << xml::element(L"d", L"urn:default");
    // plain has no namespace but stands inside a default one, so its markup must carry xmlns="".
    d << xml::element(L"plain");
    (a << xml::attribute(L"q:at", L"urn:q")) << 5;
    // The attribute with a new prefix puts the declaration of q on its element. A number written
    // to an attribute adds no dt:dt type.
    EXPECT_EQ(Xml(root), L"<root xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><p:a xmlns:p=\"urn:p\" "
                         L"xmlns:q=\"urn:q\" q:at=\"5\"><p:b/></p:a><d xmlns=\"urn:default\"><plain "
                         L"xmlns=\"\"/></d></root>");
    // Refused in turn: a prefix with no namespace given or in scope, a character that names cannot
    // contain, and a namespace declaration passed off as an attribute.
    EXPECT_THROW(root << xml::element(L"x:y"), EComException);
    EXPECT_THROW(root << xml::element(L"a/b"), EComException);
    EXPECT_THROW(root << xml::attribute(L"xmlns:z"), EComException);
    // The same attribute again is replaced in place.
    (root << xml::attribute(L"k")) << 1;
    (root << xml::attribute(L"m")) << 2;
    (root << xml::attribute(L"k")) << 3;
    EXPECT_EQ(root.get_attribute(L"k").get_text(), _bstr_t(L"3"));
    // k still stands before m, so writing it again changed the value without moving the attribute
    // to the end.
    EXPECT_EQ(Xml(doc).find(L"k=\"3\" m=\"2\"") != std::wstring::npos, true);
}

TEST(XmlDocument, RemoveReplaceCloneKeepHandlesAlive)
{
    xml::pdocument doc(L"<r xmlns:dt='urn:schemas-microsoft-com:datatypes'><a dt:dt='int' k='1'>1</a><b/></r>");
    xml::pnode a = doc.get_node(L"r/a");
    // A handle to an attribute of a, to be read once a has left the tree.
    xml::pnode type = a.get_attribute(L"dt:dt");
    {
        // The block ends the life of this root handle, so nothing in the test holds the old root
        // when the document is parsed anew.
        xml::pnode root = doc.get_root();
        root.remove(a);
        EXPECT_EQ(root.children().length(), 1);
    }
    // The removed node lives on with its namespace, even once the root is gone.
    EXPECT_TRUE(doc.put_xml(L"<other/>"));
    // The dt declaration stood on the old root; the removed element now carries it itself, and its
    // typed value still reads as 1.
    EXPECT_EQ(Xml(a), L"<a xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"int\" k=\"1\">1</a>");
    EXPECT_EQ(static_cast<int>(a.get_value()), 1);
    EXPECT_EQ(type.get_text(), _bstr_t(L"int"));
    a.remove(a.get_attribute(L"k"));
    EXPECT_FALSE(a.exist_attribute(L"k"));

    xml::pnode other = doc.get_root();
    // a is a node of this same document, so the node itself is placed and not a copy: the returned
    // handle equals a.
    xml::pnode placed = doc.replace_child(a, other);
    EXPECT_EQ(placed, a);
    EXPECT_EQ(Xml(doc), L"<a xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"int\">1</a>");
    EXPECT_FALSE(other.get_parent().valid());
    // A node can be removed only through its own parent.
    EXPECT_THROW(other.remove(a), EComException);

    xml::pnode copy = a.clone(true);
    EXPECT_FALSE(copy.get_parent().valid());
    // The clone is independent, so adding to it must leave the children of a alone.
    copy << xml::element(L"extra");
    EXPECT_EQ(a.children().length(), 1);
    EXPECT_THROW(a.replace_child(a, a.children().item(0)), EComException); // a node inside itself

    // A node of another document is copied in, its redundant declaration dropped.
    xml::pdocument target(L"<t xmlns:dt='urn:schemas-microsoft-com:datatypes'><slot/></t>");
    xml::pnode slot = target.get_root().get_node(L"slot");
    // a belongs to another document, so a copy takes the place of slot, and a stays where it was,
    // as the last check shows.
    target.get_root().replace_child(a, slot);
    EXPECT_EQ(Xml(target), L"<t xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><a dt:dt=\"int\">1</a></t>");
    EXPECT_EQ(Xml(doc), L"<a xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"int\">1</a>");
}

} // namespace

namespace {

// Writes the low byte first, so 0x4E2D becomes 2D 4E. Units are taken as they come, without
// pairing surrogates, so broken sequences can be fed to the parser too.
std::vector<std::uint8_t> Utf16LeOfUnits(std::u16string const& units)
{
    std::vector<std::uint8_t> bytes;
    for (char16_t const u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

} // namespace

// The UTF-16LE forms of parsing and markup are the wide ones without the
// wide text between: the same tree, the same bytes, the same errors.
TEST(XmlDocument, Utf16LeTextsParseAndWriteAsTheWideOnes)
{
    struct Case {
        char const* what;
        std::u16string units;
    };
    // Covers valid texts as well as lone surrogates, an unfinished declaration and malformed
    // markup, because the two ways must also agree when parsing fails. The literal with 0xD800 is
    // split in two so that the following "b" is not read as another hexadecimal digit.
    Case const cases[] = {
        {"ascii", u"<a b=\"c\">d &amp; e</a>"},
        {"declaration", u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n<a>\u00e9</a>"},
        {"byte-order mark and declaration", u"\ufeff<?xml version='1.0'?><a/>"},
        {"instruction other than the declaration", u"<?xmlfoo x?><a/>"},
        {"declaration without end", u"<?xml version='1.0'"},
        {"beyond ASCII", u"<r a=\"\u00fc\u0416\">\u4e2d\u6587 \uffe5 \u00a0&#xD;\n\t</r>"},
        {"pairs of surrogates", u"<r p=\"\U0001F600\">\U00010000\U0010FFFF</r>"},
        {"lone high surrogate", u"<r>a\xd800" u"b</r>"},
        {"lone low surrogate", u"<r>a\xdc00</r>"},
        {"high surrogate last", u"<r/>\xd83d"},
        {"no XML", u"<a><b></a>"},
        {"empty", u""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> const bytes = Utf16LeOfUnits(c.units);
        // The wide text is made from the very same bytes, so a difference below can come only from
        // how the two paths work.
        std::wstring const text = platform::FromUtf16LeBytes(bytes.data(), bytes.size());
        xml::pdocument wide;
        xml::pdocument narrow;
        bool const parsed = wide.put_xml_text(text);
        EXPECT_EQ(narrow.put_xml_utf16le(bytes.data(), bytes.size()), parsed);
        xml::parse_error const a = wide.get_parse_error();
        xml::parse_error const b = narrow.get_parse_error();
        // The error is compared in code, positions and texts, so the byte form must count
        // characters and lines just as the wide one does.
        EXPECT_EQ(a.errorCode, b.errorCode);
        EXPECT_EQ(a.filepos, b.filepos);
        EXPECT_EQ(a.line, b.line);
        EXPECT_EQ(a.linepos, b.linepos);
        EXPECT_TRUE(a.reason == b.reason);
        EXPECT_TRUE(a.srcText == b.srcText);
        // Compared after failed parses as well, when both documents have to be equally empty.
        EXPECT_TRUE(narrow.get_xml_text() == wide.get_xml_text());
        EXPECT_TRUE(narrow.get_xml_utf16le() == platform::ToUtf16LeBytes(wide.get_xml_text()));
        // An odd last byte is no unit.
        std::vector<std::uint8_t> odd = bytes;
        // 0x3C would be the low byte of "<". Without its high byte it must be ignored and change
        // neither the result nor the tree.
        odd.push_back(0x3C);
        xml::pdocument oddDoc;
        EXPECT_EQ(oddDoc.put_xml_utf16le(odd.data(), odd.size()), parsed);
        EXPECT_TRUE(oddDoc.get_xml_text() == wide.get_xml_text());
    }

    // Text written from wide strings, pairs and all, comes out as its UTF-16.
    xml::pdocument doc;
    doc << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-16\"");
    xml::pnode root = doc << xml::element(L"r");
    // U+1F600 lies outside the first 65536 characters and takes two units in UTF-16, D83D DE00.
    // The text also holds markup characters and a CR, so escaping runs in both forms.
    root << std::wstring(L"\U0001F600 <\u00e9> \r\n");
    EXPECT_TRUE(doc.get_xml_utf16le() == platform::ToUtf16LeBytes(doc.get_xml_text()));
}
