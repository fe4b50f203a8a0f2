#pragma once
// What the XML layer's sources share: the document state behind every
// handle, text conversion, tree edits and the serializer. libxml2 stays
// behind this header.
//
// Ownership: one libxml2 document per document state, for the state's whole
// life. Handles count their node in the node's _private field; a node that
// leaves the tree while a handle refers into it becomes an orphan of the
// state and is freed when its last handle goes (or with the state).

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/xml.h"

namespace xml::detail {

inline constexpr char kDatatypesUri[] = "urn:schemas-microsoft-com:datatypes";

// Message ids of this layer's texts.
enum : unsigned {
    kTextMissingNode = 2001,
    kTextMissingAttribute = 2002,
    kTextNoFactory = 2003,
    kTextNotRegistered = 2005,
    kTextBadPropertyName = 2006,
    kTextNullObject = 2007,
    kTextNestedArray = 2008,
};
std::wstring xml_text(unsigned id);

inline xmlChar const* X(char const* text) { return reinterpret_cast<xmlChar const*>(text); }
inline char const* C(xmlChar const* text) { return reinterpret_cast<char const*>(text); }

// UTF-8 as libxml2 keeps it. Encoding never fails; characters XML cannot
// carry are refused by check_text before they reach a tree.
std::string utf8(std::wstring_view text);
std::string utf8(_bstr_t const& text);
std::wstring wide(std::string_view text);
std::wstring wide(xmlChar const* text);
// The UTF-16LE bytes of UTF-8 text, as those of its wide text would be.
std::vector<std::uint8_t> utf16le(std::string_view text);
// The UTF-8 of UTF-16LE bytes (an odd last byte left out), as that of their
// wide text would be.
std::string utf8_of_utf16le(std::uint8_t const* data, std::size_t size);
_bstr_t bstr(std::string_view text);
_bstr_t bstr_of(xmlChar const* text);
bool is_xml_char(char32_t c);
// Raises EComException (E_INVALIDARG) for a character XML 1.0 cannot hold.
void check_text(std::wstring_view text);

[[noreturn]] void throw_dom(HRESULT hr, std::wstring const& description);

class document_state {
public:
    document_state();
    ~document_state();
    document_state(document_state const&) = delete;
    document_state& operator=(document_state const&) = delete;

    void add_ref() noexcept { ++m_refs; }
    void release() noexcept
    {
        if (--m_refs == 0)
            delete this;
    }

    xmlDocPtr doc() const noexcept { return m_doc; }

    // A node that was unlinked from the tree: freed now when no handle refers
    // into it, kept as an orphan otherwise.
    void discard(xmlNodePtr node);
    // A detached node of this document that handles may reach (a clone).
    void keep_detached(xmlNodePtr node);
    // A detached node goes back into the tree.
    void adopt(xmlNodePtr node);
    // Takes the children of a freshly parsed document in place of the current ones.
    void take_children(xmlDocPtr parsed);
    // Makes a detached subtree carry the namespace declarations it uses, so
    // that it no longer points into the tree it came from.
    void localize_namespaces(xmlNodePtr top);

    parse_error error;
    std::vector<std::pair<std::string, std::string>> selection_namespaces;

    // Handle plumbing.
    static xmlNodePtr node(pnode const& p) noexcept { return static_cast<xmlNodePtr>(p.m_node); }
    static document_state* state(pnode const& p) noexcept { return p.m_doc; }
    static pnode wrap(document_state* state, xmlNodePtr node) noexcept { return pnode(state, node); }
    static void acquire(document_state* state, void* node) noexcept;
    static void drop(document_state* state, void* node) noexcept;

private:
    void node_released(xmlNodePtr node) noexcept;

    int m_refs = 0;
    xmlDocPtr m_doc;
    std::vector<xmlNodePtr> m_orphans;
    std::vector<xmlNsPtr> m_namespaces; // declarations for detached attributes
};

// The node of a handle; raises E_POINTER for an empty one.
xmlNodePtr checked(pnode const& p);

// Tree edits that never merge or free behind the handles' back.
void link_last(xmlNodePtr parent, xmlNodePtr child);
void link_first(xmlNodePtr parent, xmlNodePtr child);
void link_before(xmlNodePtr sibling, xmlNodePtr child);
void clear_private(xmlNodePtr tree);
void remove_children(document_state& state, xmlNodePtr node);
void remove_attribute(document_state& state, xmlAttrPtr attribute);
// The children of an element or attribute become one text node (none for an
// empty text); text-like nodes take the text as their content.
void set_text(document_state& state, xmlNodePtr node, std::string const& text);
// For a subtree that just entered the tree: removes declarations that an
// ancestor already makes, and undeclares the default namespace of the new
// place for elements in no namespace.
void tidy_namespaces(xmlNodePtr node);

std::string qualified_name(xmlNodePtr node);
std::wstring node_name(xmlNodePtr node);
// An attribute of the element by qualified name.
xmlAttrPtr find_attribute(xmlNodePtr element, std::string const& name);
std::string text_content(xmlNodePtr node);
std::string node_path(xmlNodePtr node);
bool is_text_like(xmlNodePtr node);

// Markup of a node. With asciiOnly, characters outside ASCII become character
// references; false in ok when a name or comment needs one.
std::string serialize(xmlNodePtr node, bool asciiOnly, bool& ok);

// The nodes an XPath expression selects from the context, in document order.
std::vector<xmlNodePtr> select_nodes(document_state& state, xmlNodePtr context, _bstr_t const& expression);

// Adds the document's parse error to an exception passing through.
void add_parse_error(EGeneric& e, document_state const& state);

} // namespace xml::detail
