// Document state, handle counting, text conversion and tree edits.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>

#include "ko/value_convert.h"
#include "platform/com.h"
#include "xml_internal.h"

namespace xml::detail {

namespace {

// Run by the document_state constructor before it makes its document. The once-flag lets documents
// be created on several threads at the same time, while the parser's global setup happens a single
// time and later callers wait for it to finish.
void InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// The number of handles on a node is kept in its _private field as a plain integer, not as a
// pointer, so nothing may follow it as an address or store other data there. A null field reads as
// zero handles.
std::intptr_t Count(xmlNodePtr node) noexcept { return reinterpret_cast<std::intptr_t>(node->_private); }
void SetCount(xmlNodePtr node, std::intptr_t n) noexcept { node->_private = reinterpret_cast<void*>(n); }

// True when a handle is held on the node, on one of its attributes or anywhere below it. One
// handle deep inside is enough to keep a whole detached tree, since freeing the top would free
// that node too.
bool Referenced(xmlNodePtr node) noexcept
{
    if (Count(node) != 0)
        return true;
    if (node->type == XML_ELEMENT_NODE) {
        for (xmlAttrPtr a = node->properties; a; a = a->next) {
            if (Referenced(reinterpret_cast<xmlNodePtr>(a)))
                return true;
        }
    }
    if (node->type == XML_ENTITY_REF_NODE)
        return false; // its children are the entity's, not ours
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (Referenced(c))
            return true;
    }
    return false;
}

// The node must be unlinked already and no handle may be left on it or below it. Attributes are a
// different libxml2 structure and have their own function for release.
void FreeTree(xmlNodePtr node) noexcept
{
    if (node->type == XML_ATTRIBUTE_NODE)
        xmlFreeProp(reinterpret_cast<xmlAttrPtr>(node));
    else
        xmlFreeNode(node);
}

// The walk passes from an attribute to its element as well. It ends at the document for a node
// still in place, and at the detached root for one that was cut off.
xmlNodePtr Top(xmlNodePtr node) noexcept
{
    while (node->parent)
        node = node->parent;
    return node;
}

void Unlink(xmlNodePtr node) { xmlUnlinkNode(node); }

} // namespace

namespace {

// The UTF-8 form of one character as utf8 writes it; returns the end.
char* PutUtf8(char* out, std::uint32_t c)
{
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Lone surrogates come out as their three-byte form, which the
        // parser refuses: a text holding one does not parse.
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        if (c > 0x10FFFF)
            c = 0xFFFD;
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Reads the character at i of UTF-8 text as wide does: a byte that starts no
// valid sequence stands for itself. Returns the character and moves i on.
std::uint32_t NextUtf8(std::string_view text, std::size_t& i)
{
    auto const b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    auto const* const p = reinterpret_cast<xmlChar const*>(text.data() + i);
    // The decoder is told how many bytes are left, so that a sequence cut off at the end of the
    // view is not read past it. It hands back in len the number it used.
    int len = static_cast<int>(std::min<std::size_t>(text.size() - i, 4));
    int const c = xmlGetUTF8Char(p, &len);
    if (c < 0 || len <= 0) {
        ++i;
        return b;
    }
    i += static_cast<std::size_t>(len);
    return static_cast<std::uint32_t>(c);
}

} // namespace

std::string utf8(std::wstring_view text)
{
    // Sized first and filled in place: bodies of megabytes come this way.
    std::size_t size = 0;
    // These limits have to match the branches of PutUtf8, which writes into the buffer without
    // checking: a size counted too small here would be overrun below.
    for (wchar_t const w : text) {
        auto const c = static_cast<std::uint32_t>(w);
        size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    std::string out(size, '\0');
    char* to = out.data();
    for (wchar_t const w : text)
        to = PutUtf8(to, static_cast<std::uint32_t>(w));
    return out;
}

std::string utf8(_bstr_t const& text) { return utf8(text.wstr()); }

std::wstring wide(std::string_view text)
{
    // Text from the tree is well-formed UTF-8; anything else (a file being
    // quoted in an error) reads byte by byte. No character takes less than
    // a byte, so the text's size bounds the result.
    std::wstring out(text.size(), L'\0');
    // Each character becomes one wchar_t, so C3 A9 fills one place of the two reserved, and the
    // resize cuts off the rest.
    wchar_t* to = out.data();
    for (std::size_t i = 0; i < text.size();)
        *to++ = static_cast<wchar_t>(NextUtf8(text, i));
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

namespace {

// Each UTF-16 unit of the wide text of UTF-8 text, as platform::ToUtf16
// would give it, without that text.
template <typename Put>
void EachUtf16Unit(std::string_view text, Put&& put)
{
    // Characters beyond U+FFFF become a pair. U+1F600 less 0x10000 is 0xF600; its upper ten bits
    // are 0x3D and its lower ten 0x200, which gives D83D and DE00.
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t c = NextUtf8(text, i);
        if (c <= 0xFFFF) {
            put(c);
        } else if (c <= 0x10FFFF) {
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(0xFFFD);
        }
    }
}

} // namespace

std::vector<std::uint8_t> utf16le(std::string_view text)
{
    // No character takes less than a byte, nor more than two units per
    // byte of UTF-8.
    std::vector<std::uint8_t> out(text.size() * 2);
    std::uint8_t* to = out.data();
    EachUtf16Unit(text, [&to](std::uint32_t unit) {
        *to++ = static_cast<std::uint8_t>(unit & 0xFF);
        *to++ = static_cast<std::uint8_t>(unit >> 8);
    });
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

std::string utf8_of_utf16le(std::uint8_t const* data, std::size_t size)
{
    // Three bytes at most for a unit, four for a pair of them.
    std::size_t const units = size / 2;
    std::string out(units * 3, '\0');
    char* to = out.data();
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t const c = static_cast<std::uint32_t>(data[2 * i] | (data[2 * i + 1] << 8));
        // A high surrogate is joined only with a low one right after it: D83D and DE00 give
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step skips the second unit. A
        // surrogate without its partner goes to PutUtf8 alone, as three bytes.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            std::uint32_t const low = static_cast<std::uint32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                to = PutUtf8(to, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        to = PutUtf8(to, c);
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

std::wstring wide(xmlChar const* text) { return text ? wide(std::string_view(C(text))) : std::wstring(); }

_bstr_t bstr(std::string_view text)
{
    // Straight into UTF-16: texts of megabytes are read from trees this way.
    std::u16string units(text.size(), u'\0');
    char16_t* to = units.data();
    EachUtf16Unit(text, [&to](std::uint32_t unit) { *to++ = static_cast<char16_t>(unit); });
    // The length is passed on, so a zero character inside the text does not end it.
    BSTR const b = SysAllocStringLen(units.data(), static_cast<UINT>(to - units.data()));
    if (!b)
        throw std::bad_alloc();
    // With false the _bstr_t takes over the string just allocated instead of copying it, and frees
    // it later.
    return _bstr_t(b, false);
}

_bstr_t bstr_of(xmlChar const* text) { return text ? bstr(C(text)) : _bstr_t(L""); }

bool is_xml_char(char32_t c)
{
    if (c >= 0x20 && c <= 0xD7FF)
        return true;
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Judges each wchar_t as a whole character, so a surrogate is refused too. The first bad one ends
// the check with an exception that names it, U+0001 for example; an empty text passes.
void check_text(std::wstring_view text)
{
    for (wchar_t const w : text) {
        auto const c = static_cast<char32_t>(w);
        if (!is_xml_char(c)) {
            wchar_t code[16];
            std::swprintf(code, 16, L"U+%04X", static_cast<unsigned>(c));
            throw_dom(E_INVALIDARG, std::wstring(L"The text holds the character ") + code +
                                        L", which an XML document cannot carry.");
        }
    }
}

void throw_dom(HRESULT hr, std::wstring const& description)
{
    IErrorInfo* const info = platform::CreateErrorInfoObject(description, L"msxml6.dll");
    // Gives back the reference to the error object when the throw leaves this scope, by which time
    // the exception has been built from it. A null object is passed over.
    struct Release {
        IErrorInfo* p;
        ~Release()
        {
            if (p)
                p->Release();
        }
    } const owned{info};
    throw EComException(hr, info);
}

// ---- document state ----

document_state::document_state()
{
    InitLibrary();
    m_doc = xmlNewDoc(X("1.0"));
    if (!m_doc)
        throw_dom(E_OUTOFMEMORY, L"Out of memory.");
}

document_state::~document_state()
{
    // Detached trees go first, while the document they belong to still exists: libxml2 looks at a
    // node's document, for its string dictionary, when it frees the node. The namespaces kept for
    // detached attributes follow once no orphan points at them.
    for (xmlNodePtr n : m_orphans)
        FreeTree(n);
    for (xmlNsPtr ns : m_namespaces)
        xmlFreeNs(ns);
    xmlFreeDoc(m_doc);
}

// Takes a node that has just been unlinked and settles who owns it. With no handle on it or below
// it, it is freed at once; otherwise it joins the orphans, and node_released frees it when the
// last of those handles goes.
void document_state::discard(xmlNodePtr node)
{
    if (Referenced(node)) {
        // The tree may still point at namespace declarations on its former ancestors, which can be
        // freed before it is.
        localize_namespaces(node);
        m_orphans.push_back(node);
    } else {
        FreeTree(node);
    }
}

namespace {

// Looks for this very declaration, by address, on the elements from node up to and including top.
// An equal one elsewhere does not count, because what matters is whether the pointer stays valid
// when top is cut off.
bool DeclaredWithin(xmlNodePtr node, xmlNsPtr ns, xmlNodePtr top)
{
    if (ns->href && xmlStrEqual(ns->href, XML_XML_NAMESPACE))
        return true; // the document's own declaration of xml:
    for (xmlNodePtr n = node; n; n = n->parent) {
        if (n->type == XML_ELEMENT_NODE) {
            for (xmlNsPtr d = n->nsDef; d; d = d->next) {
                if (d == ns)
                    return true;
            }
        }
        if (n == top)
            break;
    }
    return false;
}

// A declaration on top equal to ns, made when there is none.
xmlNsPtr Redeclare(xmlNodePtr top, xmlNsPtr ns)
{
    for (xmlNsPtr d = top->nsDef; d; d = d->next) {
        if (xmlStrEqual(d->prefix, ns->prefix) && xmlStrEqual(d->href, ns->href))
            return d;
    }
    // xmlNewNs gives null when top already declares this prefix, here with another address, since
    // an equal declaration was returned above.
    if (xmlNsPtr const made = xmlNewNs(top, ns->href, ns->prefix))
        return made;
    // The prefix means something else on top: take a free one.
    std::string const base = ns->prefix ? C(ns->prefix) : "ns";
    // A prefix p that is taken is tried as p1, p2 and so on, and an unprefixed namespace as ns1,
    // ns2; each taken name makes xmlNewNs fail and moves the loop on.
    for (int i = 1; i < 1000; ++i) {
        std::string const prefix = base + std::to_string(i);
        if (xmlNsPtr const made = xmlNewNs(top, ns->href, X(prefix.c_str())))
            return made;
    }
    return nullptr;
}

// Goes through the tree and replaces each namespace pointer that leads outside it by a declaration
// on top. Top stays the same through the recursion, so that nodes sharing a namespace share the
// new declaration.
void Localize(xmlNodePtr node, xmlNodePtr top)
{
    if (node->type != XML_ELEMENT_NODE)
        return;
    if (node->ns && !DeclaredWithin(node, node->ns, top))
        node->ns = Redeclare(top, node->ns);
    for (xmlAttrPtr a = node->properties; a; a = a->next) {
        if (a->ns && !DeclaredWithin(node, a->ns, top))
            a->ns = Redeclare(top, a->ns);
    }
    for (xmlNodePtr c = node->children; c; c = c->next)
        Localize(c, top);
}

} // namespace

void document_state::localize_namespaces(xmlNodePtr top)
{
    if (top->type == XML_ELEMENT_NODE) {
        Localize(top, top);
    } else if (top->type == XML_ATTRIBUTE_NODE && top->ns) {
        // An attribute has no place for declarations of its own, so its copy belongs to the
        // document and lives until the destructor frees it.
        xmlNsPtr const copy = xmlNewNs(nullptr, top->ns->href, top->ns->prefix);
        if (copy)
            m_namespaces.push_back(copy);
        top->ns = copy;
    }
}

// Hands a detached node to the document, which then frees it. The node must not be listed yet, as
// each entry is freed once by the destructor.
void document_state::keep_detached(xmlNodePtr node) { m_orphans.push_back(node); }

// The counterpart of keep_detached, for a node that is linked into a tree again. If it stayed
// listed, it would be freed both as an orphan and with its new parent. A node that is not listed
// is ignored.
void document_state::adopt(xmlNodePtr node)
{
    auto const it = std::find(m_orphans.begin(), m_orphans.end(), node);
    if (it != m_orphans.end())
        m_orphans.erase(it);
}

namespace {
void Repoint(xmlNodePtr node, xmlNsPtr from, xmlNsPtr to);
}

// Replaces the content of this document by that of a freshly parsed one, and consumes the latter:
// parsed is freed at the end and must not be used by the caller afterwards. Old nodes that still
// have handles live on as orphans.
void document_state::take_children(xmlDocPtr parsed)
{
    remove_children(*this, reinterpret_cast<xmlNodePtr>(m_doc));
    // Names with the xml: prefix (xml:lang, xml:space) point at the XML
    // namespace the parsed document owns and frees with itself: this document
    // takes it over, or the moved nodes are pointed at its own.
    xmlNsPtr const xmlNamespace = parsed->oldNs;
    if (xmlNamespace && !m_doc->oldNs) {
        m_doc->oldNs = xmlNamespace;
        parsed->oldNs = nullptr;
    }
    xmlNodePtr child = parsed->children;
    while (child) {
        // Read before the unlinking, which clears the link to the next sibling.
        xmlNodePtr const next = child->next;
        Unlink(child);
        if (child->type == XML_DTD_NODE) {
            xmlFreeNode(child);
        } else {
            // Points the whole subtree at this document and its string dictionary; those of the
            // parsed document are gone after xmlFreeDoc.
            xmlSetTreeDoc(child, m_doc);
            if (xmlNamespace && xmlNamespace != m_doc->oldNs)
                Repoint(child, xmlNamespace, m_doc->oldNs);
            link_last(reinterpret_cast<xmlNodePtr>(m_doc), child);
        }
        child = next;
    }
    // The DTD was freed in the loop, so the pointer is cleared before xmlFreeDoc could free it
    // again.
    parsed->intSubset = nullptr;
    xmlFreeDoc(parsed);
}

// Takes one handle off a node and frees its tree if nothing needs it any more. With handles on a
// detached root and on its child, dropping the root's frees nothing; dropping the child's then
// frees both.
void document_state::node_released(xmlNodePtr node) noexcept
{
    std::intptr_t const n = Count(node) - 1;
    SetCount(node, n);
    if (n != 0)
        return;
    xmlNodePtr const top = Top(node);
    // A node still in the document belongs to it and stays, with or without handles.
    if (top == reinterpret_cast<xmlNodePtr>(m_doc))
        return;
    auto const it = std::find(m_orphans.begin(), m_orphans.end(), top);
    // A detached tree that is not among the orphans is left alone, and so is one with a handle on
    // any other of its nodes.
    if (it == m_orphans.end() || Referenced(top))
        return;
    m_orphans.erase(it);
    FreeTree(top);
}

// Each handle counts twice, once on the document and once on the node, so a handle on a single
// node keeps the whole document state alive. An empty handle counts on neither, and drop skips it
// in the same way.
void document_state::acquire(document_state* state, void* node) noexcept
{
    if (!node)
        return;
    state->add_ref();
    auto* const n = static_cast<xmlNodePtr>(node);
    SetCount(n, Count(n) + 1);
}

void document_state::drop(document_state* state, void* node) noexcept
{
    if (!node)
        return;
    // The node goes first: node_released works on the document state, which may end with the
    // release that follows.
    state->node_released(static_cast<xmlNodePtr>(node));
    state->release();
}

xmlNodePtr checked(pnode const& p)
{
    xmlNodePtr const n = document_state::node(p);
    if (!n)
        throw_dom(E_POINTER, L"The node is empty.");
    return n;
}

// ---- tree edits ----

void link_last(xmlNodePtr parent, xmlNodePtr child)
{
    child->parent = parent;
    child->next = nullptr;
    if (child->type == XML_ATTRIBUTE_NODE) {
        auto* const a = reinterpret_cast<xmlAttrPtr>(child);
        // An element holds no pointer to its last attribute, so the end of the list has to be
        // walked to.
        xmlAttrPtr last = parent->properties;
        if (!last) {
            parent->properties = a;
            a->prev = nullptr;
            return;
        }
        while (last->next)
            last = last->next;
        last->next = a;
        a->prev = last;
        return;
    }
    child->prev = parent->last;
    if (parent->last)
        parent->last->next = child;
    else
        parent->children = child;
    parent->last = child;
}

void link_first(xmlNodePtr parent, xmlNodePtr child)
{
    if (!parent->children) {
        link_last(parent, child);
        return;
    }
    link_before(parent->children, child);
}

void link_before(xmlNodePtr sibling, xmlNodePtr child)
{
    xmlNodePtr const parent = sibling->parent;
    child->parent = parent;
    child->next = sibling;
    child->prev = sibling->prev;
    // Without a previous sibling the child becomes the first, and the parent's pointer has to
    // follow. The parent's last pointer stays right, as the sibling remains behind the child.
    if (sibling->prev)
        sibling->prev->next = child;
    else if (parent)
        parent->children = child;
    sibling->prev = child;
}

// Sets the handle counts of a whole tree to zero. No handle may exist on it: a later release would
// take the count from 0 to -1, and the node would never be seen as free.
void clear_private(xmlNodePtr tree)
{
    tree->_private = nullptr;
    if (tree->type == XML_ELEMENT_NODE) {
        for (xmlAttrPtr a = tree->properties; a; a = a->next)
            clear_private(reinterpret_cast<xmlNodePtr>(a));
    }
    // What hangs below an entity reference belongs to the entity's declaration and is shared, so
    // it is neither changed here nor removed in remove_children.
    if (tree->type == XML_ENTITY_REF_NODE)
        return;
    for (xmlNodePtr c = tree->children; c; c = c->next)
        clear_private(c);
}

void remove_children(document_state& state, xmlNodePtr node)
{
    if (node->type == XML_ENTITY_REF_NODE)
        return;
    while (xmlNodePtr const child = node->children) {
        // Unlinking comes before discard, which may free the node, and it also moves the next
        // child to the front for the loop.
        Unlink(child);
        state.discard(child);
    }
}

void remove_attribute(document_state& state, xmlAttrPtr attribute)
{
    auto* const n = reinterpret_cast<xmlNodePtr>(attribute);
    Unlink(n);
    state.discard(n);
}

// Elements and attributes lose their children and get one text node; text, comments and the like
// keep their node and change its content. Other types, such as a document, are refused with
// E_FAIL.
void set_text(document_state& state, xmlNodePtr node, std::string const& text)
{
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
        remove_children(state, node);
        // An empty text leaves no child at all, so an element is then written as an empty one,
        // <name/>.
        if (text.empty())
            return;
        xmlNodePtr const t = xmlNewDocTextLen(state.doc(), X(text.c_str()), static_cast<int>(text.size()));
        if (!t)
            throw_dom(E_OUTOFMEMORY, L"Out of memory.");
        link_last(node, t);
        return;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        xmlNodeSetContentLen(node, X(text.c_str()), static_cast<int>(text.size()));
        return;
    default:
        throw_dom(E_FAIL, L"This operation cannot be performed with a node of type " + node_name(node) + L".");
    }
}

namespace {

// Compares by address, so only users of exactly this declaration change. It has to run before the
// old declaration is freed.
void Repoint(xmlNodePtr node, xmlNsPtr from, xmlNsPtr to)
{
    if (node->type != XML_ELEMENT_NODE)
        return;
    if (node->ns == from)
        node->ns = to;
    for (xmlAttrPtr a = node->properties; a; a = a->next) {
        if (a->ns == from)
            a->ns = to;
    }
    for (xmlNodePtr c = node->children; c; c = c->next)
        Repoint(c, from, to);
}

} // namespace

// Removes declarations that repeat what the surroundings say. Inside an element with xmlns:x="u",
// a child's own xmlns:x="u" goes and its users move to the outer one; with another address it
// stays.
void tidy_namespaces(xmlNodePtr node)
{
    if (node->type != XML_ELEMENT_NODE)
        return;
    xmlNodePtr const parent = node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
    // Points at the link that leads to the current declaration, so the first one and later ones
    // are taken out in the same way.
    xmlNsPtr* link = &node->nsDef;
    while (xmlNsPtr const d = *link) {
        // The search starts at the parent, since from the node itself it would find the very
        // declaration being judged.
        xmlNsPtr const outer = parent ? xmlSearchNs(node->doc, parent, d->prefix) : nullptr;
        bool const same = outer ? xmlStrEqual(outer->href, d->href) != 0 : (!d->prefix && d->href && !*d->href);
        if (!same) {
            link = &d->next;
            continue;
        }
        // The parent already says this: the copy's own declaration goes.
        if (outer)
            Repoint(node, d, outer);
        else if (node->ns == d)
            node->ns = nullptr;
        *link = d->next;
        d->next = nullptr;
        xmlFreeNs(d);
    }
    // An element in no namespace that lands in the scope of a default
    // namespace says so, or its markup would put it into that namespace.
    if (!node->ns) {
        xmlNsPtr const def = xmlSearchNs(node->doc, node, nullptr);
        if (def && def->href && *def->href)
            xmlNewNs(node, X(""), nullptr);
    }
    // Children come last, so that they are compared with the declarations that remain here.
    for (xmlNodePtr c = node->children; c; c = c->next)
        tidy_namespaces(c);
}

// ---- names and texts ----

std::string qualified_name(xmlNodePtr node)
{
    std::string name;
    if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) && node->ns && node->ns->prefix) {
        name = C(node->ns->prefix);
        name += ':';
    }
    if (node->name)
        name += C(node->name);
    return name;
}

std::wstring node_name(xmlNodePtr node)
{
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_PI_NODE:
    case XML_ENTITY_REF_NODE:
    case XML_ENTITY_NODE:
    case XML_DTD_NODE:
    case XML_NOTATION_NODE: return wide(qualified_name(node));
    case XML_TEXT_NODE: return L"#text";
    case XML_CDATA_SECTION_NODE: return L"#cdata-section";
    case XML_COMMENT_NODE: return L"#comment";
    case XML_DOCUMENT_NODE: return L"#document";
    case XML_DOCUMENT_FRAG_NODE: return L"#document-fragment";
    default: return L"#node";
    }
}

// Compares the name as written, prefix included, and not the namespace address: x:id is not found
// as id, nor under another prefix for the same namespace. A null element or another node type
// gives null.
xmlAttrPtr find_attribute(xmlNodePtr element, std::string const& name)
{
    if (!element || element->type != XML_ELEMENT_NODE)
        return nullptr;
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        if (qualified_name(reinterpret_cast<xmlNodePtr>(a)) == name)
            return a;
    }
    return nullptr;
}

bool is_text_like(xmlNodePtr node) { return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE; }

namespace {

// Joins the texts in document order and leaves out comments and instructions:
// <a>x<!--c--><b>y</b></a> gives xy.
void CollectText(xmlNodePtr node, std::string& out)
{
    for (xmlNodePtr c = node->children; c; c = c->next) {
        switch (c->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            if (c->content)
                out += C(c->content);
            break;
        case XML_ELEMENT_NODE:
        case XML_ENTITY_REF_NODE: CollectText(c, out); break;
        default: break;
        }
    }
}

} // namespace

std::string text_content(xmlNodePtr node)
{
    switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: return node->content ? C(node->content) : "";
    default: {
        std::string out;
        CollectText(node, out);
        return out;
    }
    }
}

std::string node_path(xmlNodePtr node)
{
    std::vector<std::wstring> names;
    // Collected from the node upwards and joined in reverse, as in #document/a/b. An attribute
    // ends the walk at once, so its path is its own name.
    for (xmlNodePtr n = node; n; n = n->type == XML_ATTRIBUTE_NODE ? nullptr : n->parent)
        names.push_back(node_name(n));
    std::wstring path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty())
            path += L'/';
        path += *it;
    }
    return ko::wstring_to_string(path);
}

void add_parse_error(EGeneric& e, document_state const& state)
{
    // Only details that were set are added, zero and empty meaning unset. Line and position go
    // together: if either is known, both are given.
    parse_error const& p = state.error;
    if (p.errorCode != 0)
        e.put_value("xml.errorCode", static_cast<int>(p.errorCode));
    if (p.filepos != 0)
        e.put_value("xml.filepos", static_cast<int>(p.filepos));
    if (p.line != 0 || p.linepos != 0) {
        e.put_value("xml.line", static_cast<int>(p.line));
        e.put_value("xml.linepos", static_cast<int>(p.linepos));
    }
    if (!p.reason.empty())
        e.put_value("xml.reason", ko::wstring_to_string(p.reason));
    if (!p.srcText.empty())
        e.put_value("xml.srcText", ko::wstring_to_string(p.srcText));
}

} // namespace xml::detail

// ---- handles ----

namespace xml {

using detail::document_state;

pnode::pnode(document_state* doc, void* node) noexcept : m_doc(doc), m_node(node) { document_state::acquire(m_doc, m_node); }

pnode::pnode(pnode const& other) noexcept : m_doc(other.m_doc), m_node(other.m_node)
{
    document_state::acquire(m_doc, m_node);
}

pnode::pnode(pnode&& other) noexcept : m_doc(other.m_doc), m_node(other.m_node)
{
    // The count passes over with the pointers, so the source is emptied and its destructor drops
    // nothing.
    other.m_doc = nullptr;
    other.m_node = nullptr;
}

pnode& pnode::operator=(pnode const& other) noexcept
{
    if (this != &other) {
        // The new node is counted before the old one is let go, so a node or document common to
        // both handles cannot reach zero in between.
        document_state::acquire(other.m_doc, other.m_node);
        document_state::drop(m_doc, m_node);
        m_doc = other.m_doc;
        m_node = other.m_node;
    }
    return *this;
}

pnode& pnode::operator=(pnode&& other) noexcept
{
    if (this != &other) {
        document_state::drop(m_doc, m_node);
        m_doc = other.m_doc;
        m_node = other.m_node;
        other.m_doc = nullptr;
        other.m_node = nullptr;
    }
    return *this;
}

pnode::~pnode() { document_state::drop(m_doc, m_node); }

pnode pnodelist::item(LONG index) const
{
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    // Outside the list the result is an empty handle, not an exception.
    if (index < 0 || static_cast<std::size_t>(index) >= m_nodes.size())
        return pnode();
    return m_nodes[static_cast<std::size_t>(index)];
}

pnode pnodelist::nextnode()
{
    // An empty handle marks the end, and further calls keep giving it because the position no
    // longer moves.
    if (m_position >= m_nodes.size())
        return pnode();
    return m_nodes[m_position++];
}

} // namespace xml
