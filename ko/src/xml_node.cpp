// Node operations: names and texts, XPath selection, creating, copying,
// replacing and removing nodes.

#include <libxml/xpathInternals.h>

#include <memory>

#include "ko/value_convert.h"
#include "ko/xml_exception.h"
#include "platform/com.h"
#include "xml_internal.h"

namespace xml {

using detail::C;
using detail::checked;
using detail::document_state;
using detail::throw_dom;
using detail::X;

namespace detail {

namespace {

// Filled by OnXPathError during one evaluation; select_nodes hands its address to the context as
// user data and reads it once the evaluation returns.
struct XPathCapture {
    bool failed = false;
    std::string message;
};

// The evaluator reports its errors by number only.
char const* XPathMessage(int code)
{
    // Indexed by the distance of the code from XML_XPATH_EXPRESSION_OK, so the order must follow
    // libxml2's own numbering. Code XML_XPATH_EXPRESSION_OK + 7 gives "Invalid expression";
    // inserting a text in the middle would shift the ones after it.
    static char const* const kMessages[] = {
        "Ok", "Number encoding", "Unfinished literal", "Start of literal", "Expected $ for variable reference",
        "Undefined variable", "Invalid predicate", "Invalid expression", "Missing closing curly brace",
        "Unregistered function", "Invalid operand", "Invalid type", "Invalid number of arguments",
        "Invalid context size", "Invalid context position", "Memory allocation error", "Syntax error",
        "Resource error", "Sub resource error", "Undefined namespace prefix", "Encoding error",
        "Char out of XML range", "Invalid or incomplete context", "Stack usage error", "Forbidden variable",
    };
    int const index = code - XML_XPATH_EXPRESSION_OK;
    // Codes outside the table, such as those of another libxml2 domain, get a general text instead
    // of reading past the array.
    if (index < 0 || index >= static_cast<int>(sizeof kMessages / sizeof kMessages[0]))
        return "Invalid expression";
    return kMessages[index];
}

// Called back by libxml2 from C code while it evaluates, so it records the error rather than
// throwing; select_nodes raises the exception afterwards.
void OnXPathError(void* data, xmlErrorPtr error)
{
    auto* const capture = static_cast<XPathCapture*>(data);
    // The first error is kept, since later ones are often just its consequences.
    if (!capture || capture->failed || !error)
        return;
    capture->failed = true;
    capture->message = error->message ? error->message : XPathMessage(error->code);
    // For XPath errors str1 holds the expression and int1 the zero-based offset in its UTF-8
    // bytes, so an offset of 4 is reported as position 5.
    if (error->domain == XML_FROM_XPATH && error->str1)
        capture->message += " at position " + std::to_string(error->int1 + 1);
    while (!capture->message.empty() && (capture->message.back() == '\n' || capture->message.back() == '\r'))
        capture->message.pop_back();
}

// With these two deleters the context and the result are also freed when throw_dom leaves
// select_nodes early.
struct ContextFree {
    void operator()(xmlXPathContextPtr p) const { xmlXPathFreeContext(p); }
};
struct ObjectFree {
    void operator()(xmlXPathObjectPtr p) const { xmlXPathFreeObject(p); }
};

} // namespace

// Evaluates the expression with a context built for this one call. The returned pointers still
// belong to the tree: callers wrap them in handles before anything can edit it.
std::vector<xmlNodePtr> select_nodes(document_state& state, xmlNodePtr context, _bstr_t const& expression)
{
    // The wide text is kept beside the UTF-8 form because the error messages quote the expression.
    std::wstring const text = expression.wstr();
    std::unique_ptr<xmlXPathContext, ContextFree> ctx(xmlXPathNewContext(state.doc()));
    if (!ctx)
        throw_dom(E_OUTOFMEMORY, L"Out of memory.");
    ctx->node = context;
    XPathCapture capture;
    // Without a handler of its own the context would pass errors to libxml2's global one, and the
    // exception would have no reason to show.
    ctx->error = &OnXPathError;
    ctx->userData = &capture;
    // Prefixes in scope of the node selected from, then the document's
    // selection namespaces, which win.
    xmlNodePtr const scope = context->type == XML_ATTRIBUTE_NODE ? context->parent : context;
    if (scope && scope->type == XML_ELEMENT_NODE) {
        if (xmlNsPtr* const list = xmlGetNsList(state.doc(), scope)) {
            for (xmlNsPtr* ns = list; *ns; ++ns) {
                // XPath 1.0 takes an unprefixed name as one in no namespace, so a default
                // namespace has nothing to register. Under a default namespace urn:a, "item" finds
                // nothing; "p:item" does once a selection namespace binds p to urn:a.
                if ((*ns)->prefix)
                    xmlXPathRegisterNs(ctx.get(), (*ns)->prefix, (*ns)->href);
            }
            // The list is an array allocated for the caller, but the declarations in it belong to
            // the tree, so the array alone is freed.
            xmlFree(list);
        }
    }
    // Registering a prefix again replaces its earlier binding; this loop has to stay after the one
    // above for the selection namespaces to take precedence.
    for (auto const& [prefix, uri] : state.selection_namespaces)
        xmlXPathRegisterNs(ctx.get(), X(prefix.c_str()), X(uri.c_str()));

    std::unique_ptr<xmlXPathObject, ObjectFree> result(xmlXPathEval(X(utf8(text).c_str()), ctx.get()));
    // A recorded error counts even if an object came back. A bad expression then reads like "...
    // cannot be evaluated: Invalid expression at position 5."
    if (!result || capture.failed) {
        std::wstring message = wide(capture.message);
        throw_dom(E_FAIL, L"The XPath expression '" + text + L"' cannot be evaluated" +
                              (message.empty() ? std::wstring(L".") : L": " + message + L"."));
    }
    // Expressions yielding a number, string or boolean, such as "count(item)", evaluate well but
    // have no nodes to return.
    if (result->type != XPATH_NODESET)
        throw_dom(E_FAIL, L"The XPath expression '" + text + L"' does not select nodes.");
    std::vector<xmlNodePtr> nodes;
    // libxml2 may leave nodesetval null for an empty selection, which gives an empty vector here
    // and no error.
    if (xmlNodeSetPtr const set = result->nodesetval) {
        // The evaluator does not promise document order, and the single-node selection takes the
        // front of this vector as its answer.
        xmlXPathNodeSetSort(set);
        for (int i = 0; i < set->nodeNr; ++i) {
            // Namespace nodes in a result are copies that are freed with it, and they are xmlNs
            // structures rather than xmlNode; a handle on one would dangle.
            if (set->nodeTab[i]->type != XML_NAMESPACE_DECL)
                nodes.push_back(set->nodeTab[i]);
        }
    }
    return nodes;
}

} // namespace detail

namespace {

// Runs f and adds the document's parse error to an EGeneric on its way out. The bare rethrow keeps
// the exception's dynamic type, and other exceptions pass unchanged. Callers check their handle
// first, because state is dereferenced here.
template <class F>
auto Enriched(document_state* state, F f) -> decltype(f())
{
    try {
        return f();
    } catch (EGeneric& e) {
        detail::add_parse_error(e, *state);
        throw;
    }
}

struct Qualified {
    std::string prefix;
    std::string local;
};

// Splits at the first colon: "p:item" gives "p" and "item", while "item" gives an empty prefix.
// Callers run CheckName beforehand, so a second colon or an empty half does not get this far.
Qualified Split(std::string const& name)
{
    std::size_t const colon = name.find(':');
    if (colon == std::string::npos)
        return {std::string(), name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

std::wstring TypeText(xmlNodePtr node) { return detail::node_name(node); }

[[noreturn]] void WrongType(xmlNodePtr node)
{
    throw_dom(E_FAIL, L"This operation cannot be performed with a node of type " + TypeText(node) + L".");
}

// Climbs from node to the top of its tree. replace_child uses it to refuse a move that would hang
// a node beneath itself and close the parent chain into a loop.
bool IsAncestorOrSelf(xmlNodePtr candidate, xmlNodePtr node)
{
    for (xmlNodePtr n = node; n; n = n->parent) {
        if (n == candidate)
            return true;
    }
    return false;
}

// Whether child may stand under parent; replaced is the node it takes the place of.
void CheckPlace(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr replaced)
{
    // Node kinds that may be a child at all; attributes, documents and fragments are among those
    // refused.
    switch (child->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_ENTITY_REF_NODE: break;
    default: WrongType(child);
    }
    switch (parent->type) {
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE: return;
    case XML_DOCUMENT_NODE:
        if (child->type == XML_COMMENT_NODE || child->type == XML_PI_NODE)
            return;
        if (child->type != XML_ELEMENT_NODE)
            throw_dom(E_FAIL, L"Text cannot stand outside the document element.");
        // The replaced node is passed over so that a document element can be exchanged. Replacing
        // root a with b succeeds, while appending b beside a is refused.
        for (xmlNodePtr c = parent->children; c; c = c->next) {
            if (c->type == XML_ELEMENT_NODE && c != replaced)
                throw_dom(E_FAIL, L"Only one top level element is allowed in an XML document.");
        }
        return;
    default: WrongType(parent);
    }
}

// Depth goes to xmlDocCopyNode: 1 copies attributes, namespaces and children, 2 leaves the
// children out. The copy belongs to the state's document but hangs nowhere, so the caller must
// link it, register it or free it.
xmlNodePtr CopyInto(document_state& state, xmlNodePtr source, int depth)
{
    if (source->type == XML_DOCUMENT_NODE)
        throw_dom(E_FAIL, L"A document cannot be copied into a node.");
    xmlNodePtr const copy = xmlDocCopyNode(source, state.doc(), depth);
    if (!copy)
        throw_dom(E_OUTOFMEMORY, L"The node could not be copied.");
    // Handle counts live in _private; the copy has no handles yet and must start without any.
    detail::clear_private(copy);
    // An attribute copied without an element has nowhere to find its namespace, so it borrows the
    // source's. The source may belong to another document with a shorter life, hence the
    // localizing straight away.
    if (copy->type == XML_ATTRIBUTE_NODE && source->ns && !copy->ns) {
        copy->ns = source->ns; // pointing into the source until localized
        state.localize_namespaces(copy);
    }
    return copy;
}

void CheckName(std::string const& name, wchar_t const* what)
{
    // xmlValidateQName returns 0 for a valid name, and its second argument of 0 refuses
    // surrounding blanks. "a:b" passes; "a:b:c", ":b" and "1a" do not.
    if (name.empty() || xmlValidateQName(X(name.c_str()), 0) != 0)
        throw_dom(E_FAIL, L"'" + detail::wide(name) + L"' is not a valid " + what + L" name.");
}

} // namespace

int pnode::get_type() const { return static_cast<int>(checked(*this)->type); }

_bstr_t pnode::get_name() const { return _bstr_t(std::wstring_view(detail::node_name(checked(*this)))); }

_bstr_t pnode::get_namespaceURI() const
{
    xmlNodePtr const n = checked(*this);
    // The type is tested before ns is read, because a document node is a different structure with
    // no such field at that place.
    bool const named = n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE;
    if (!named || !n->ns || !n->ns->href)
        return detail::bstr(std::string_view());
    return detail::bstr(C(n->ns->href));
}

_bstr_t pnode::get_text() const { return detail::bstr(detail::text_content(checked(*this))); }

_bstr_t pnode::get_xml() const
{
    bool ok = true;
    // The ok flag matters for ASCII-only output; with asciiOnly false it can be ignored.
    return detail::bstr(detail::serialize(checked(*this), false, ok));
}

std::wstring pnode::get_xml_text() const
{
    bool ok = true;
    return detail::wide(detail::serialize(checked(*this), false, ok));
}

std::vector<std::uint8_t> pnode::get_xml_utf16le() const
{
    bool ok = true;
    return detail::utf16le(detail::serialize(checked(*this), false, ok));
}

pnode pnode::get_parent() const
{
    xmlNodePtr const n = checked(*this);
    // libxml2 stores the owning element as an attribute's parent, but callers get an empty handle
    // here, as for a detached node. The parent of the document element is the document node.
    if (n->type == XML_ATTRIBUTE_NODE || !n->parent)
        return pnode();
    return document_state::wrap(m_doc, n->parent);
}

pnodelist pnode::children() const
{
    xmlNodePtr const n = checked(*this);
    std::vector<pnode> nodes;
    // The children pointer of an entity reference leads to the entity's declaration, not to nodes
    // of this tree, so the list stays empty.
    if (n->type != XML_ENTITY_REF_NODE) {
        for (xmlNodePtr c = n->children; c; c = c->next)
            nodes.push_back(document_state::wrap(m_doc, c));
    }
    return pnodelist(std::move(nodes));
}

std::string pnode::get_path() const { return detail::node_path(checked(*this)); }

// Gives the first match in document order, or an empty handle if nothing matches. A malformed
// expression raises instead.
pnode pnode::operator>>(node const& selector) const
{
    xmlNodePtr const n = checked(*this);
    return Enriched(m_doc, [&] {
        std::vector<xmlNodePtr> const found = detail::select_nodes(*m_doc, n, selector.name);
        return found.empty() ? pnode() : document_state::wrap(m_doc, found.front());
    });
}

pnode pnode::get_node(_bstr_t const& name) const { return *this >> node(name); }

pnode pnode::get_checked_node(_bstr_t const& name) const
{
    // An empty handle fails here, before Enriched is given its document state.
    checked(*this);
    return Enriched(m_doc, [&] {
        pnode found = *this >> node(name);
        if (!found.valid())
            throw EXmlException({"Text", detail::xml_text(detail::kTextMissingNode)}, {"ParentNode", get_path()},
                                {"Node", name});
        return found;
    });
}

// False means that nothing matched; an expression that cannot be evaluated still raises.
bool pnode::exist_node(_bstr_t const& name) const { return (*this >> node(name)).valid(); }

// Looks the attribute up by its qualified name without XPath, so the selection namespaces play no
// part.
pnode pnode::operator>>(attribute const& selector) const
{
    xmlNodePtr const n = checked(*this);
    xmlAttrPtr const a = detail::find_attribute(n, detail::utf8(selector.name));
    return a ? document_state::wrap(m_doc, reinterpret_cast<xmlNodePtr>(a)) : pnode();
}

pnode pnode::get_attribute(_bstr_t const& name) const { return *this >> attribute(name); }

pnode pnode::get_checked_attribute(_bstr_t const& name) const
{
    xmlNodePtr const n = checked(*this);
    return Enriched(m_doc, [&] {
        if (n->type != XML_ELEMENT_NODE)
            throw EXmlException({"Text", detail::xml_text(detail::kTextMissingAttribute)}, {"ParentNode", get_path()});
        pnode found = *this >> attribute(name);
        if (!found.valid())
            throw EXmlException({"Text", detail::xml_text(detail::kTextMissingAttribute)}, {"ParentNode", get_path()},
                                {"Node", name});
        return found;
    });
}

bool pnode::exist_attribute(_bstr_t const& name) const { return (*this >> attribute(name)).valid(); }

pnodelist pnode::operator>>(nodelist const& selector) const
{
    xmlNodePtr const n = checked(*this);
    return Enriched(m_doc, [&] {
        std::vector<pnode> nodes;
        for (xmlNodePtr found : detail::select_nodes(*m_doc, n, selector.expression))
            nodes.push_back(document_state::wrap(m_doc, found));
        return pnodelist(std::move(nodes));
    });
}

pnode const& pnode::operator>>(std::map<std::string, _value_t>& values) const
{
    xmlNodePtr const n = checked(*this);
    Enriched(m_doc, [&] {
        // Direct child elements are stored by name; text and comments are skipped. Repeated names
        // overwrite each other, so of two children named a the second one's value remains. Entries
        // already in the map under other names are kept.
        for (xmlNodePtr c = n->children; c; c = c->next) {
            if (c->type == XML_ELEMENT_NODE)
                values[ko::wstring_to_string(detail::node_name(c))] = document_state::wrap(m_doc, c).get_value();
        }
        return 0;
    });
    return *this;
}

pnode pnode::operator<<(element const& selector)
{
    xmlNodePtr const parent = checked(*this);
    std::string const name = detail::utf8(selector.name);
    std::string const uri = detail::utf8(selector.namespace_uri);
    CheckName(name, L"element");
    Qualified const q = Split(name);
    // A parent that is not an element has no declarations to search, so under a document or
    // fragment a prefix given without a URI is refused.
    xmlNodePtr const scope = parent->type == XML_ELEMENT_NODE ? parent : nullptr;
    xmlDocPtr const doc = m_doc->doc();

    // Owns the new element, with any declarations made on it, until link_last takes it; each throw
    // before that frees it.
    std::unique_ptr<xmlNode, void (*)(xmlNodePtr)> created(xmlNewDocNode(doc, nullptr, X(q.local.c_str()), nullptr),
                                                           &xmlFreeNode);
    if (!created)
        throw_dom(E_OUTOFMEMORY, L"Out of memory.");
    xmlNodePtr const el = created.get();
    char const* const prefix = q.prefix.empty() ? nullptr : q.prefix.c_str();
    if (!uri.empty()) {
        // A declaration in scope is reused if it binds the prefix to the same URI. With p bound to
        // urn:a above, p:x in urn:a shares it, while p:x in urn:b gets its own declaration on the
        // new element.
        xmlNsPtr ns = scope ? xmlSearchNs(doc, scope, prefix ? X(prefix) : nullptr) : nullptr;
        if (!ns || !ns->href || uri != C(ns->href))
            ns = xmlNewNs(el, X(uri.c_str()), prefix ? X(prefix) : nullptr);
        if (!ns)
            throw_dom(E_FAIL, L"The namespace of '" + detail::wide(name) + L"' cannot be declared.");
        el->ns = ns;
    } else if (prefix) {
        xmlNsPtr const ns = scope ? xmlSearchNs(doc, scope, X(prefix)) : nullptr;
        if (!ns)
            throw_dom(E_FAIL, L"Reference to undeclared namespace prefix: '" + detail::wide(q.prefix) + L"'.");
        el->ns = ns;
    } else if (scope) {
        // An element without namespace under a default namespace says so.
        xmlNsPtr const def = xmlSearchNs(doc, scope, nullptr);
        if (def && def->href && *def->href)
            xmlNewNs(el, X(""), nullptr);
    }
    // Checked while the smart pointer still owns the element; only then is it released into the
    // tree.
    CheckPlace(parent, el, nullptr);
    detail::link_last(parent, created.release());
    return document_state::wrap(m_doc, el);
}

pnode pnode::operator<<(attribute const& selector)
{
    xmlNodePtr const el = checked(*this);
    if (el->type != XML_ELEMENT_NODE)
        throw_dom(E_FAIL, L"A node of type " + TypeText(el) + L" has no attributes.");
    std::string const name = detail::utf8(selector.name);
    std::string const uri = detail::utf8(selector.namespace_uri);
    CheckName(name, L"attribute");
    Qualified const q = Split(name);
    // libxml2 keeps declarations in a list apart from the attributes, so one added as a plain
    // attribute would bind nothing.
    if (name == "xmlns" || q.prefix == "xmlns")
        throw_dom(E_INVALIDARG, L"Namespace declarations are made through the namespace of an element, not as "
                                L"attribute '" + detail::wide(name) + L"'.");
    xmlDocPtr const doc = m_doc->doc();
    xmlNsPtr ns = nullptr;
    if (!uri.empty()) {
        // The default namespace does not apply to attributes, so an unprefixed one could not
        // express its URI in markup.
        if (q.prefix.empty())
            throw_dom(E_FAIL, L"An attribute in a namespace needs a prefix: '" + detail::wide(name) + L"'.");
        ns = xmlSearchNs(doc, el, X(q.prefix.c_str()));
        if (!ns || !ns->href || uri != C(ns->href))
            ns = xmlNewNs(el, X(uri.c_str()), X(q.prefix.c_str()));
        // xmlNewNs returns null if this element itself already declares the prefix. With p bound
        // to urn:a on it, adding p:x in urn:b ends here.
        if (!ns)
            throw_dom(E_FAIL, L"The namespace of '" + detail::wide(name) + L"' cannot be declared here.");
    } else if (!q.prefix.empty()) {
        ns = xmlSearchNs(doc, el, X(q.prefix.c_str()));
        if (!ns)
            throw_dom(E_FAIL, L"Reference to undeclared namespace prefix: '" + detail::wide(q.prefix) + L"'.");
    }
    // Setting an attribute that exists replaces its value in place.
    for (xmlAttrPtr a = el->properties; a; a = a->next) {
        // Namespaces are compared by URI, not prefix: with p and q both bound to urn:a, p:x and
        // q:x are the same attribute.
        bool const sameNs = a->ns == ns || (a->ns && ns && xmlStrEqual(a->ns->href, ns->href));
        if (sameNs && xmlStrEqual(a->name, X(q.local.c_str()))) {
            // Emptying the attribute instead of recreating it keeps existing handles on it good.
            detail::remove_children(*m_doc, reinterpret_cast<xmlNodePtr>(a));
            return document_state::wrap(m_doc, reinterpret_cast<xmlNodePtr>(a));
        }
    }
    xmlAttrPtr const a = xmlNewNsProp(el, ns, X(q.local.c_str()), nullptr);
    if (!a)
        throw_dom(E_OUTOFMEMORY, L"Out of memory.");
    return document_state::wrap(m_doc, reinterpret_cast<xmlNodePtr>(a));
}

// Returns this node, not the copy, so chained insertions become siblings; append returns the copy.
pnode& pnode::operator<<(pnode const& other)
{
    append(other);
    return *this;
}

// Inserts a deep copy even within one document, so other stays where it was. Copying before
// linking also lets a node be appended to itself without recursion.
pnode pnode::append(pnode const& other)
{
    xmlNodePtr const parent = checked(*this);
    xmlNodePtr const source = checked(other);
    if (source->type == XML_ATTRIBUTE_NODE)
        WrongType(source);
    xmlNodePtr const copy = CopyInto(*m_doc, source, 1);
    try {
        CheckPlace(parent, copy, nullptr);
    } catch (...) {
        // Nothing owns the copy before it is linked, so a refused place has to free it here.
        xmlFreeNode(copy);
        throw;
    }
    detail::link_last(parent, copy);
    // Has to follow the linking, since it compares the copy's declarations with those of its new
    // ancestors.
    detail::tidy_namespaces(copy);
    return document_state::wrap(m_doc, copy);
}

void pnode::remove(pnode const& child)
{
    xmlNodePtr const n = checked(*this);
    xmlNodePtr const c = checked(child);
    if (c->type == XML_ATTRIBUTE_NODE) {
        // The attribute is found by name on this node, so a handle from another element removes
        // the one of the same name here. If there is none, nothing happens.
        if (xmlAttrPtr const a = detail::find_attribute(n, detail::qualified_name(c)))
            detail::remove_attribute(*m_doc, a);
        return;
    }
    if (c->parent != n)
        throw_dom(E_INVALIDARG, L"The node to remove is not a child of this node.");
    xmlUnlinkNode(c);
    // discard expects a node already unlinked; it frees it or keeps it for handles that still
    // refer into it.
    m_doc->discard(c);
}

pnode pnode::replace_child(pnode const& newChild, pnode const& oldChild)
{
    xmlNodePtr const parent = checked(*this);
    xmlNodePtr const old = checked(oldChild);
    xmlNodePtr const fresh = checked(newChild);
    if (old->parent != parent || old->type == XML_ATTRIBUTE_NODE)
        throw_dom(E_INVALIDARG, L"The node to replace is not a child of this node.");
    if (fresh == old)
        return newChild;
    if (fresh->type == XML_ATTRIBUTE_NODE)
        WrongType(fresh);
    xmlNodePtr insert = nullptr;
    // A node from another document is copied and stays in place there, while one of this document
    // is moved. The returned handle refers to the inserted node, which in the first case is not
    // newChild's.
    if (document_state::state(newChild) != m_doc) {
        insert = CopyInto(*m_doc, fresh, 1);
        try {
            CheckPlace(parent, insert, old);
        } catch (...) {
            xmlFreeNode(insert);
            throw;
        }
    } else {
        if (IsAncestorOrSelf(fresh, parent))
            throw_dom(E_FAIL, L"A node cannot be placed inside itself.");
        // Both checks come before the unlinking, so a refused move leaves the tree as it was.
        CheckPlace(parent, fresh, old);
        if (fresh->parent) {
            xmlUnlinkNode(fresh);
        } else {
            // A detached node is registered with the state as an orphan; it must leave that
            // register before the tree owns it, or it could be freed while linked.
            m_doc->adopt(fresh);
        }
        // After unlinking, the subtree may still point at declarations on its former ancestors,
        // which can be freed later. It gets its own here, and tidy_namespaces drops the redundant
        // ones once it is linked.
        m_doc->localize_namespaces(fresh);
        insert = fresh;
    }
    // The old node marks the position, so it is unlinked after the new one stands before it.
    detail::link_before(old, insert);
    xmlUnlinkNode(old);
    m_doc->discard(old);
    detail::tidy_namespaces(insert);
    return document_state::wrap(m_doc, insert);
}

pnode pnode::clone(bool deep) const
{
    xmlNodePtr const n = checked(*this);
    // A shallow clone keeps the attributes and namespaces and drops the children.
    xmlNodePtr const copy = CopyInto(*m_doc, n, deep ? 1 : 2);
    // Registers the parentless copy with the state, which then frees it after its last handle or
    // at the latest with the document.
    m_doc->keep_detached(copy);
    return document_state::wrap(m_doc, copy);
}

} // namespace xml
