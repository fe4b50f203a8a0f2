// The DOM document over libxml2's tree and XPath. Load options keep the
// reader's promise: no network, no DTD loaded, no entity substituted, and a
// document that declares a document type is refused outright, since the
// texts come from consoles.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "com_object.h"
#include "platform/bstr.h"
#include "platform/catch_all.h"
#include "platform/msxml.h"
#include "platform/utf16.h"
#include "xml_text.h"

namespace {

using platform::msxml_detail::RefCounted;

// Lets the shared pointer release the tree through xmlFreeDoc. The document, its lists and its
// elements share that pointer, so the tree lives until the last of them is gone.
struct DomDocFree {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using DomDocPtr = std::shared_ptr<xmlDoc>;

// Makes a copy, so the caller may free the libxml2 text straight afterwards. Null gives an empty
// string.
std::wstring DomWide(xmlChar const* utf8)
{
    std::wstring out;
    if (utf8) {
        char const* text = reinterpret_cast<char const*>(utf8);
        platform::msxml_detail::AssignWide(text, std::char_traits<char>::length(text), out);
    }
    return out;
}

// An element of a loaded document; it keeps the document alive.
class DomElement final : public MSXML2_VELIX::IXMLDOMElement, public RefCounted {
public:
    DomElement(DomDocPtr doc, xmlNode* node) : m_doc(std::move(doc)), m_node(node) {}
    PLATFORM_MSXML_UNKNOWN

    HRESULT getAttribute(wchar_t const* name, VARIANT* value) override
    {
        if (!name || !value)
            return E_INVALIDARG;
        // The variant is VT_EMPTY from here on, and VT_BSTR is set after the allocation has
        // worked, so a failing return leaves no type that claims a string.
        VariantInit(value);
        std::string utf8;
        if (!platform::msxml_detail::AppendXmlUtf8(name, utf8))
            return E_INVALIDARG;
        // xmlGetProp returns a copy that belongs to this method, hence the xmlFree once it is
        // converted. Null means that the attribute is absent.
        xmlChar* const found = xmlGetProp(m_node, reinterpret_cast<xmlChar const*>(utf8.c_str()));
        if (!found) {
            value->vt = VT_NULL;
            return S_FALSE;
        }
        std::u16string const text = platform::ToUtf16(DomWide(found));
        xmlFree(found);
        // The length counts UTF-16 units, not characters, so it is taken after the conversion: a
        // character above U+FFFF counts as two.
        value->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!value->bstrVal)
            return E_OUTOFMEMORY;
        value->vt = VT_BSTR;
        return S_OK;
    }

    HRESULT get_text(BSTR* text) override
    {
        if (!text)
            return E_INVALIDARG;
        *text = nullptr;
        // Gathers the text of the whole subtree into a new buffer, which is freed below as soon as
        // the wide copy exists.
        xmlChar* const content = xmlNodeGetContent(m_node);
        std::wstring wide = DomWide(content);
        if (content)
            xmlFree(content);
        auto const blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
        // Narrows [begin, end) from both sides. For two spaces, "ab" and one space, begin stops at
        // 2 and end at 4, leaving 2 characters. For text that is all blank, begin reaches end, the
        // second loop does not run, and the result is an empty BSTR rather than null.
        std::size_t begin = 0, end = wide.size();
        while (begin < end && blank(wide[begin]))
            ++begin;
        while (end > begin && blank(wide[end - 1]))
            --end;
        std::u16string const units = platform::ToUtf16(wide.substr(begin, end - begin));
        *text = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
        return *text ? S_OK : E_OUTOFMEMORY;
    }

private:
    void* Find(REFIID iid)
    {
        if (iid == IID_IUnknown || iid == MSXML2_VELIX::IID_IXMLDOMNode || iid == MSXML2_VELIX::IID_IXMLDOMElement)
            return static_cast<MSXML2_VELIX::IXMLDOMElement*>(this);
        return nullptr;
    }

    DomDocPtr m_doc;
    // Borrowed from the tree that m_doc keeps alive; it is not freed on its own.
    xmlNode* m_node;
};

// Holds the selection as it was when selectNodes ran. A later loadXML on the document does not
// disturb it, because the list shares ownership of the old tree.
class DomNodeList final : public MSXML2_VELIX::IXMLDOMNodeList, public RefCounted {
public:
    DomNodeList(DomDocPtr doc, std::vector<xmlNode*> nodes) : m_doc(std::move(doc)), m_nodes(std::move(nodes)) {}
    PLATFORM_MSXML_UNKNOWN

    HRESULT get_length(long* length) override
    {
        if (!length)
            return E_INVALIDARG;
        *length = static_cast<long>(m_nodes.size());
        return S_OK;
    }

    HRESULT get_item(long index, MSXML2_VELIX::IXMLDOMNode** node) override
    {
        if (!node)
            return E_INVALIDARG;
        *node = nullptr;
        if (index < 0 || static_cast<std::size_t>(index) >= m_nodes.size())
            return S_FALSE;
        // Each call makes a fresh element object with one reference, which goes to the caller, so
        // asking twice for the same index gives two objects over one node. The element takes its
        // own share of the tree and may outlive the list.
        auto* const made = new (std::nothrow) DomElement(m_doc, m_nodes[static_cast<std::size_t>(index)]);
        if (!made)
            return E_OUTOFMEMORY;
        *node = made;
        return S_OK;
    }

private:
    void* Find(REFIID iid)
    {
        if (iid == IID_IUnknown || iid == MSXML2_VELIX::IID_IXMLDOMNodeList)
            return static_cast<MSXML2_VELIX::IXMLDOMNodeList*>(this);
        return nullptr;
    }

    DomDocPtr m_doc;
    std::vector<xmlNode*> m_nodes;
};

class DomDocument final : public MSXML2_VELIX::IXMLDOMDocument, public RefCounted {
public:
    PLATFORM_MSXML_UNKNOWN

    HRESULT loadXML(wchar_t const* xml, VARIANT_BOOL* succeeded) override
    {
        if (succeeded)
            *succeeded = VARIANT_FALSE;
        // Dropped before parsing, so that every failing return below leaves the document empty.
        // Lists and elements handed out earlier keep the old tree through their own shares.
        m_doc.reset();
        std::string utf8;
        if (!xml || !platform::msxml_detail::AppendXmlUtf8(xml, utf8))
            return S_FALSE;
        int const options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
        // The text has just been converted, so "UTF-8" is passed to override whatever encoding its
        // declaration names. The NOCDATA option turns CDATA sections into plain text nodes.
        xmlDoc* const doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", options);
        if (!doc)
            return S_FALSE;
        DomDocPtr owned(doc, DomDocFree());
        // A document type declaration leaves a subset on the parsed tree. The tree is still held
        // by owned alone, so returning here frees it and m_doc stays empty.
        if (doc->intSubset || doc->extSubset)
            return S_FALSE;
        m_doc = std::move(owned);
        if (succeeded)
            *succeeded = VARIANT_TRUE;
        return S_OK;
    }

    HRESULT selectNodes(wchar_t const* expression, MSXML2_VELIX::IXMLDOMNodeList** list) override
    {
        if (!expression || !list)
            return E_INVALIDARG;
        *list = nullptr;
        std::string utf8;
        if (!m_doc || !platform::msxml_detail::AppendXmlUtf8(expression, utf8))
            return E_FAIL;
        std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContext*)> context(xmlXPathNewContext(m_doc.get()),
                                                                             xmlXPathFreeContext);
        if (!context)
            return E_OUTOFMEMORY;
        // Declared after the context, so it is destroyed first. Freeing it drops the node set but
        // not the tree's elements, which is why the pointers collected below remain usable.
        std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObject*)> result(
            xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(utf8.c_str()), context.get()),
            xmlXPathFreeObject);
        // Null means the expression did not compile or evaluate; a valid one may still give a
        // number, string or boolean, as count(//a) does, and that fails too.
        if (!result || result->type != XPATH_NODESET)
            return E_FAIL;
        std::vector<xmlNode*> nodes;
        // An empty selection may come without a node set; it ends as a list of length 0 with S_OK.
        if (result->nodesetval)
            for (int i = 0; i < result->nodesetval->nodeNr; ++i)
                if (result->nodesetval->nodeTab[i]->type == XML_ELEMENT_NODE)
                    nodes.push_back(result->nodesetval->nodeTab[i]);
        auto* const made = new (std::nothrow) DomNodeList(m_doc, std::move(nodes));
        if (!made)
            return E_OUTOFMEMORY;
        *list = made;
        return S_OK;
    }

private:
    void* Find(REFIID iid)
    {
        if (iid == IID_IUnknown || iid == MSXML2_VELIX::IID_IXMLDOMDocument)
            return static_cast<MSXML2_VELIX::IXMLDOMDocument*>(this);
        return nullptr;
    }

    // Null until a loadXML succeeds and again after one fails; selectNodes answers E_FAIL in that
    // state.
    DomDocPtr m_doc;
};

} // namespace

namespace platform::msxml_detail {

IUnknown* CreateDomDocument()
{
    // The cast settles which base the IUnknown pointer comes from, and a null from the failed
    // allocation stays null.
    return static_cast<MSXML2_VELIX::IXMLDOMDocument*>(new (std::nothrow) DomDocument);
}

} // namespace platform::msxml_detail
