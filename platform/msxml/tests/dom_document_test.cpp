// The DOM document's loading and node selection, as the identifier report
// reads its display names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/msxml.h"
#include "platform/utf16.h"

namespace {

// The name attributes of the nodes the expression selects; "<load>" or
// "<select>" when that step fails.
std::vector<std::wstring> DomSelectNames(wchar_t const* xml, wchar_t const* expression)
{
    MSXML2_VELIX::IXMLDOMDocument* document = nullptr;
    if (FAILED(platform::CreateMsxmlInstance(MSXML2_VELIX::CLSID_DOMDocument, nullptr, 0x17,
                                             MSXML2_VELIX::IID_IXMLDOMDocument, reinterpret_cast<void**>(&document))))
        return {L"<create>"};
    std::vector<std::wstring> names;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    MSXML2_VELIX::IXMLDOMNodeList* list = nullptr;
    // Both answers count: the call has to return S_OK and the flag has to say that the document
    // was taken.
    if (document->loadXML(xml, &loaded) != S_OK || loaded != VARIANT_TRUE) {
        names.push_back(L"<load>");
    } else if (FAILED(document->selectNodes(expression, &list))) {
        names.push_back(L"<select>");
    } else {
        long count = 0;
        list->get_length(&count);
        // Runs one step past the end on purpose. For the index equal to count, get_item has to
        // return something other than S_OK and leave the node null; the check on i fails if an
        // item before the end is missing.
        for (long i = 0; i <= count; ++i) {
            MSXML2_VELIX::IXMLDOMNode* node = nullptr;
            if (list->get_item(i, &node) != S_OK) {
                EXPECT_EQ(i, count);
                EXPECT_EQ(node, nullptr);
                continue;
            }
            MSXML2_VELIX::IXMLDOMElement* element = nullptr;
            // The expressions in the table select elements, and the calls below rely on that:
            // getAttribute goes through this pointer.
            EXPECT_EQ(node->QueryInterface(MSXML2_VELIX::IID_IXMLDOMElement, reinterpret_cast<void**>(&element)), S_OK);
            VARIANT value;
            VariantInit(&value);
            // An attribute that is not there is told from an empty one by its type, VT_NULL
            // against VT_BSTR. Anything else shows up as "<bad>" in the comparison.
            if (element->getAttribute(L"name", &value) == S_OK && value.vt == VT_BSTR)
                names.push_back(platform::FromUtf16(value.bstrVal, std::char_traits<char16_t>::length(value.bstrVal)));
            else
                names.push_back(value.vt == VT_NULL ? L"<none>" : L"<bad>");
            // Frees the attribute's string; names already holds its own wide copy.
            VariantClear(&value);
            element->Release();
            node->Release();
        }
        // Released only on this branch, since the two failing branches have no list to give back.
        list->Release();
    }
    document->Release();
    return names;
}

TEST(MsxmlDomDocument, LoadsAndSelects)
{
    using Names = std::vector<std::wstring>;
    struct Case {
        wchar_t const* xml;
        wchar_t const* expression;
        Names names;
    } const cases[] = {
        {L"<Elids><Elid name=\"a\"/><Other name=\"x\"/><Elid name=\"Рутокен &amp; b\"/><Elid/></Elids>",
         L"/Elids/Elid", Names{L"a", L"Рутокен & b", L"<none>"}},
        {L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Elids><Elid name=\"u\"/></Elids>", L"/Elids/Elid",
         Names{L"u"}},
        {L"<Root><Elid name=\"deep\"/></Root>", L"/Elids/Elid", Names{}},
        {L"<Elids>", L"/Elids/Elid", Names{L"<load>"}},
        {L"", L"/Elids/Elid", Names{L"<load>"}},
        {L"<Elids/>", L"/Elids[", Names{L"<select>"}},
        {L"<Elids/>", L"count(/Elids)", Names{L"<select>"}},
        // A document type declaration is refused whatever it declares, so
        // no entity is ever expanded and nothing is fetched.
        {L"<!DOCTYPE Elids [<!ENTITY x \"X\">]><Elids><Elid name=\"&x;\"/></Elids>", L"/Elids/Elid",
         Names{L"<load>"}},
        {L"<!DOCTYPE Elids SYSTEM \"http://127.0.0.1:9/e.dtd\"><Elids/>", L"/Elids", Names{L"<load>"}},
    };
    // The number printed on failure is the length of the row's markup in UTF-16 units, a hint to
    // which row it was; both rows with <Elids/> print 8.
    for (Case const& c : cases)
        EXPECT_EQ(DomSelectNames(c.xml, c.expression), c.names) << platform::ToUtf16(c.xml).size();
}

// An element's text: all the text below it, without the blanks around it.
TEST(MsxmlDomDocument, ElementText)
{
    MSXML2_VELIX::IXMLDOMDocument* document = nullptr;
    ASSERT_EQ(platform::CreateMsxmlInstance(MSXML2_VELIX::CLSID_DOMDocument, nullptr, 0x17,
                                            MSXML2_VELIX::IID_IXMLDOMDocument, reinterpret_cast<void**>(&document)),
              S_OK);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // In A the outer line feed, spaces and tab go but the blank inside "389 x" stays. In B the
    // pieces "o", "ne" and " & two" are joined across the child element.
    ASSERT_EQ(document->loadXML(L"<R><A>\n  389 x \t</A><B>o<i>ne</i> &amp; two</B><C/></R>", &loaded), S_OK);
    std::vector<std::wstring> texts;
    for (wchar_t const* path : {L"/R/A", L"/R/B", L"/R/C"}) {
        MSXML2_VELIX::IXMLDOMNodeList* list = nullptr;
        MSXML2_VELIX::IXMLDOMNode* node = nullptr;
        MSXML2_VELIX::IXMLDOMElement* element = nullptr;
        ASSERT_EQ(document->selectNodes(path, &list), S_OK);
        ASSERT_EQ(list->get_item(0, &node), S_OK);
        ASSERT_EQ(node->QueryInterface(MSXML2_VELIX::IID_IXMLDOMElement, reinterpret_cast<void**>(&element)), S_OK);
        BSTR text = nullptr;
        EXPECT_EQ(element->get_text(&text), S_OK);
        // The length is found by reading up to the terminator, so for the empty element C the text
        // has to be an empty string, not a null pointer.
        texts.push_back(platform::FromUtf16(text, std::char_traits<char16_t>::length(text)));
        // The caller owns the string that get_text hands out.
        SysFreeString(text);
        EXPECT_EQ(element->get_text(nullptr), E_INVALIDARG);
        element->Release();
        node->Release();
        list->Release();
    }
    document->Release();
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"389 x", L"one & two", L""}));
}

} // namespace
