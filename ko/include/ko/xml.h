#pragma once
// The XML document layer: small value classes over a DOM document
// (xml::pdocument, xml::pnode, xml::pnodelist), the selectors that name what
// to find or create (xml::node, xml::element, xml::attribute, xml::nodelist,
// xml::instruction), and the typed-value layer that keeps a _value_t in a node
// with the data types of "urn:schemas-microsoft-com:datatypes" (prefix dt).
//
// Nodes are shared handles: copies refer to the same node, and any handle
// keeps its whole document alive, also after the node left the tree.
// Documents and their nodes are used by one thread at a time.
//
// DOM failures raise EComException (E_FAIL or E_INVALIDARG with the DOM's
// description); missing nodes of the checked selectors raise EXmlException.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ko/time.h"
#include "ko/value.h"
#include "platform/bstr.h"
#include "platform/types.h"

namespace xml {

inline constexpr wchar_t datatypes_namespace[] = L"urn:schemas-microsoft-com:datatypes";

// DOM node types.
enum node_type : int {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12,
};

// Selectors: plain values naming what to select or create.
struct node {
    node(_bstr_t const& name, _bstr_t const& namespaceUri = _bstr_t()) : node(NODE_INVALID, name, namespaceUri) {}

    int type;
    _bstr_t name;
    _bstr_t namespace_uri;

protected:
    node(int nodeType, _bstr_t const& nodeName, _bstr_t const& namespaceUri)
        : type(nodeType), name(nodeName), namespace_uri(namespaceUri)
    {
    }
};

struct element : node {
    element(_bstr_t const& name, _bstr_t const& namespaceUri = _bstr_t()) : node(NODE_ELEMENT, name, namespaceUri) {}
};

struct attribute : node {
    attribute(_bstr_t const& name, _bstr_t const& namespaceUri = _bstr_t()) : node(NODE_ATTRIBUTE, name, namespaceUri)
    {
    }
};

struct nodelist {
    explicit nodelist(_bstr_t const& selection) : expression(selection) {}
    _bstr_t expression;
};

// A processing instruction: the name is its target.
struct instruction : node {
    instruction(_bstr_t const& target, _bstr_t const& instructionData) : node(target), data(instructionData) {}
    _bstr_t data;
};

// The last parse error of a document; all zero and empty after a good parse.
// errorCode is the parser's error number (an HRESULT for a file that could not
// be read); filepos counts characters from the start of the text, line and
// linepos start at 1.
struct parse_error {
    LONG errorCode = 0;
    LONG filepos = 0;
    LONG line = 0;
    LONG linepos = 0;
    std::wstring reason;
    std::wstring srcText;
};

namespace detail {
class document_state;
}

class pnodelist;

class pnode {
public:
    pnode() noexcept = default;
    pnode(pnode const& other) noexcept;
    pnode(pnode&& other) noexcept;
    pnode& operator=(pnode const& other) noexcept;
    pnode& operator=(pnode&& other) noexcept;
    ~pnode();

    bool valid() const noexcept { return m_node != nullptr; }
    // Whether both handles refer to the same node.
    bool operator==(pnode const& other) const noexcept { return m_node == other.m_node; }
    bool operator!=(pnode const& other) const noexcept { return m_node != other.m_node; }

    // The DOM node type (node_type). Like every operation but valid, it
    // raises EComException (E_POINTER) on an empty handle.
    int get_type() const;
    // The qualified name; "#text", "#document", "#comment" ... for unnamed nodes.
    _bstr_t get_name() const;
    // The URI of the element's or attribute's namespace; empty for a node in
    // no namespace and for every other kind of node.
    _bstr_t get_namespaceURI() const;
    // The text content of the node and its descendants.
    _bstr_t get_text() const;
    // The node's markup.
    _bstr_t get_xml() const;
    // The same markup as a wide string, without the round trip through a
    // COM string: for documents of megabytes.
    std::wstring get_xml_text() const;
    // The same markup as UTF-16LE bytes, those of get_xml_text, without the
    // wide text between: for documents that travel as UTF-16.
    std::vector<std::uint8_t> get_xml_utf16le() const;
    // The parent; empty for the document, for attributes and for a node
    // outside the tree.
    pnode get_parent() const;
    // All child nodes, text nodes included, as they are now.
    pnodelist children() const;
    // "#document/root/child": the names from the top down to this node.
    std::string get_path() const;

    // The first node the name selects as an XPath expression relative to this
    // node; empty when nothing matches.
    pnode operator>>(node const& selector) const;
    pnode get_node(_bstr_t const& name) const;
    // As above; a missing node raises EXmlException (2001).
    pnode get_checked_node(_bstr_t const& name) const;
    bool exist_node(_bstr_t const& name) const;
    // The attribute of that qualified name; empty when there is none or the
    // node has no attributes.
    pnode operator>>(attribute const& selector) const;
    pnode get_attribute(_bstr_t const& name) const;
    // As above; a missing attribute raises EXmlException (2002).
    pnode get_checked_attribute(_bstr_t const& name) const;
    bool exist_attribute(_bstr_t const& name) const;
    // Every node the expression selects relative to this node, in document order.
    pnodelist operator>>(nodelist const& selector) const;
    // Each child element as a named value (its qualified name, narrow, and its
    // get_value); a name already in the map gets the new value.
    pnode const& operator>>(std::map<std::string, _value_t>& values) const;

    // Creates a child element as the last child and returns it.
    pnode operator<<(element const& selector);
    // Creates or replaces the attribute of that name and returns it.
    pnode operator<<(attribute const& selector);
    // Appends a deep copy of the other node, of this document or another one,
    // as the last child and returns the copy. The copy is this document's own:
    // the source may change or go away afterwards.
    pnode append(pnode const& other);
    // As append, returning this node.
    pnode& operator<<(pnode const& other);
    // An attribute leaves this node's attributes; any other node its children.
    void remove(pnode const& child);
    // Puts the new node where the old child was; a node of another document is
    // copied deeply first. The old child leaves the tree. Returns the node now
    // in the tree.
    pnode replace_child(pnode const& newChild, pnode const& oldChild);
    // A copy of the node in the same document, outside the tree.
    pnode clone(bool deep) const;

    // Typed writers: an element gets the attribute dt:dt with the type name,
    // then its text becomes the value in that type's text form; an attribute
    // only gets the text.
    pnode& operator<<(int value);            // "int"
    pnode& operator<<(ULONG value);          // "ui4"
    pnode& operator<<(long long value);      // "string", the decimal text
    pnode& operator<<(double value);         // "float"
    pnode& operator<<(bool value);           // "boolean"
    pnode& operator<<(_time_t const& value); // "dateTime"
    pnode& operator<<(_bstr_t const& value); // "string"
    pnode& operator<<(std::wstring const& value);
    pnode& operator<<(wchar_t const* value);
    pnode& operator<<(std::string const& value); // widened through the ANSI code page
    pnode& operator<<(char const* value);
    pnode& operator<<(_value_t const& value); // put_value

    // The typed-value layer: containers as "typeid" array with "item"
    // children, objects as "typeid" with their type name and their own state,
    // everything else by its data type.
    void put_value(_value_t const& value);
    _value_t get_value() const;

protected:
    pnode(detail::document_state* doc, void* node) noexcept;

    detail::document_state* m_doc = nullptr;
    void* m_node = nullptr; // the DOM node; its type is private to the library

    friend class detail::document_state;
};

// A snapshot of nodes with its own reading position.
class pnodelist {
public:
    pnodelist() = default;
    explicit pnodelist(std::vector<pnode> nodes) : m_nodes(std::move(nodes)) {}

    LONG length() const noexcept { return static_cast<LONG>(m_nodes.size()); }
    // Empty for an index outside the list.
    pnode item(LONG index) const;
    // The node at the reading position, which then moves on; empty after the last.
    pnode nextnode();
    void reset() noexcept { m_position = 0; }

private:
    std::vector<pnode> m_nodes;
    std::size_t m_position = 0;
};

// A document, seen as its document node. Copies share the document.
class pdocument : public pnode {
public:
    // A new empty document, selecting with XPath.
    pdocument();
    // A new document holding the parsed text; a text that does not parse
    // leaves a valid document without root.
    explicit pdocument(wchar_t const* text);
    explicit pdocument(_bstr_t const& text);
    // No document: an invalid wrapper.
    explicit pdocument(std::nullptr_t) noexcept {}

    // Parses the text into the document; false, with the parse error kept and
    // the document left empty, when it does not parse. A declaration in the
    // text is kept as the processing instruction "xml"; its encoding does not
    // matter, the text is already characters.
    bool put_xml(_bstr_t const& text);
    // As put_xml, from a wide string.
    bool put_xml_text(std::wstring const& text);
    // As put_xml_text, from the text's UTF-16LE bytes (an odd last byte left
    // out), without the wide text between.
    bool put_xml_utf16le(std::uint8_t const* data, std::size_t size);
    // Loads the file; the path is a Windows path (ANSI text) below the machine root.
    bool load_xml(std::string const& path);
    // Writes the markup in the encoding the declaration names (UTF-16 with a
    // byte-order mark for "utf-16", UTF-8 when there is no declaration).
    bool save_xml(std::string const& path) const;

    // The document element; empty when there is none.
    pnode get_root() const;

    using pnode::operator<<;
    // Creates the document element, declaring xmlns:dt on it.
    pnode operator<<(element const& selector);
    // Appends a processing instruction; the target "xml" is the declaration
    // and must come first.
    pnode operator<<(instruction const& selector);

    // Lays the document out for reading: adjacent texts merged, text removed
    // from elements with element children, every element on its own line
    // indented by one blank per level (lines end with CR LF).
    void normalize_text();

    parse_error get_parse_error() const;
    // Prefixes for XPath selections, as "xmlns:a='urn:a' xmlns:b='urn:b'".
    // Without them a prefix resolves through the declarations in scope of the
    // node selected from.
    void set_selection_namespaces(_bstr_t const& declarations);

private:
    explicit pdocument(detail::document_state* doc) noexcept;
};

} // namespace xml
