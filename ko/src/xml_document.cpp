// Documents: parsing text and files, saving, the document element, the
// declaration and the reading layout.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwctype>
#include <memory>

#include "ko/value_convert.h"
#include "platform/com.h"
#include "platform/error_text.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/utf16.h"
#include "xml_internal.h"

namespace xml {

using detail::C;
using detail::checked;
using detail::document_state;
using detail::throw_dom;
using detail::X;

namespace {

// Documents larger than this are refused before they are read.
constexpr long long kMaxDocumentBytes = 64LL * 1024 * 1024;
// The parser's number for a parse we stopped ourselves (a document type).
constexpr int kStoppedByUs = XML_ERR_USER_STOP;

struct Collector {
    bool failed = false;
    int code = 0;
    int line = 0;
    int column = 0;
    std::string message;
};

// Lets the parser's callbacks find the Collector of the parse running on this thread. It is null
// except during the call that reads the document.
thread_local Collector* t_collector = nullptr;

void OnError(void*, xmlErrorPtr error)
{
    Collector* const c = t_collector;
    // The first error wins, since later ones are often just its consequences. Warnings lie below
    // XML_ERR_ERROR and do not fail the document.
    if (!c || c->failed || !error || error->level < XML_ERR_ERROR)
        return;
    c->failed = true;
    c->code = error->code;
    c->line = error->line;
    // libxml2 reports the column of a parser error in int2.
    c->column = error->int2;
    c->message = error->message ? error->message : "The document could not be parsed.";
    // Parser messages end in a line break, which would spoil the reason text.
    while (!c->message.empty() && (c->message.back() == '\n' || c->message.back() == '\r'))
        c->message.pop_back();
}

// A document type (and with it entity declarations) is refused, as the DOM
// refuses them by default: no entity expansion, no outside references.
void OnDoctype(void* context, xmlChar const*, xmlChar const*, xmlChar const*)
{
    auto* const ctxt = static_cast<xmlParserCtxtPtr>(context);
    // The reason is recorded before the parser is stopped, so an error raised by the stop itself
    // finds failed already set and cannot replace it.
    if (Collector* const c = t_collector; c && !c->failed) {
        c->failed = true;
        c->code = kStoppedByUs;
        c->line = ctxt->input ? ctxt->input->line : 0;
        c->column = ctxt->input ? ctxt->input->col : 0;
        c->message = "DTD is prohibited.";
    }
    xmlStopParser(ctxt);
}

struct CtxtFree {
    void operator()(xmlParserCtxtPtr p) const { xmlFreeParserCtxt(p); }
};

// Whitespace between elements is layout, not content; it is dropped unless
// xml:space keeps it. Whitespace that is an element's only text stays.
void StripLayout(xmlNodePtr element, bool preserve)
{
    // The element's own xml:space overrides what it inherited, for itself and its descendants. Any
    // other value leaves the inherited setting. The returned string is a copy that has to be
    // freed.
    if (xmlChar* const space = xmlGetNsProp(element, X("space"), XML_XML_NAMESPACE)) {
        std::string const value = C(space);
        xmlFree(space);
        if (value == "preserve")
            preserve = true;
        else if (value == "default")
            preserve = false;
    }
    // All children are looked at before any is dropped, because a blank text may come before the
    // first element. <a> <b/> </a> loses both blanks, <a> </a> keeps its one.
    bool hasElement = false;
    for (xmlNodePtr c = element->children; c; c = c->next)
        hasElement = hasElement || c->type == XML_ELEMENT_NODE;
    for (xmlNodePtr c = element->children; c;) {
        // Read in advance, because c may be freed before the loop moves on.
        xmlNodePtr const next = c->next;
        if (c->type == XML_ELEMENT_NODE) {
            StripLayout(c, preserve);
        } else if (hasElement && !preserve && c->type == XML_TEXT_NODE && xmlIsBlankNode(c)) {
            // xmlFreeNode does not detach the node, so it is unlinked first. It can be freed
            // directly because the document has not been handed to a document_state yet.
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        }
        c = next;
    }
}

// Cuts blanks at the end and leaves those at the start; a text of nothing but blanks becomes
// empty.
std::wstring Trimmed(std::wstring text)
{
    std::size_t const end = text.find_last_not_of(L" \t\r\n");
    text.erase(end == std::wstring::npos ? 0 : end + 1);
    return text;
}

// The declaration of the source, kept as the instruction "xml".
void KeepDeclaration(xmlDocPtr doc, std::wstring const& source)
{
    // Skips a byte order mark, which is still part of the text when the caller passed one.
    std::size_t at = !source.empty() && source[0] == 0xFEFF ? 1 : 0;
    // The blank after "<?xml" is required, so that an instruction such as <?xml-stylesheet ...?>
    // is not taken for the declaration.
    if (source.compare(at, 5, L"<?xml") != 0 || source.size() <= at + 5 || !std::iswspace(source[at + 5]))
        return;
    std::size_t const end = source.find(L"?>", at + 5);
    if (end == std::wstring::npos)
        return;
    // Takes what lies between "<?xml" and "?>" without the blanks round it: <?xml version="1.0"?>
    // leaves version="1.0".
    std::wstring data = source.substr(at + 5, end - at - 5);
    data.erase(0, data.find_first_not_of(L" \t\r\n"));
    xmlNodePtr const pi = xmlNewDocPI(doc, X("xml"), X(detail::utf8(Trimmed(data)).c_str()));
    // It has to be the first child of the document, since DeclaredEncoding looks nowhere else.
    if (pi)
        detail::link_first(reinterpret_cast<xmlNodePtr>(doc), pi);
}

// Of UTF-16LE text, what KeepDeclaration reads: up to the end of the
// declaration when it opens the text, nothing otherwise.
std::wstring DeclarationPart(std::uint8_t const* data, std::size_t size)
{
    std::size_t const units = size / 2;
    // Puts each unit together from two bytes, low byte first, so the data needs no particular
    // alignment. An odd last byte is not counted in units.
    auto const unit = [data](std::size_t i) { return static_cast<unsigned>(data[2 * i] | (data[2 * i + 1] << 8)); };
    std::size_t const at = units > 0 && unit(0) == 0xFEFF ? 1 : 0;
    if (units < at + 6 || unit(at) != L'<' || unit(at + 1) != L'?')
        return {};
    for (std::size_t i = at + 2; i + 1 < units; ++i) {
        // The count includes the closing "?>" and any byte order mark in front: i is the index of
        // the question mark, so i + 2 units are converted.
        if (unit(i) == L'?' && unit(i + 1) == L'>')
            return platform::FromUtf16LeBytes(data, 2 * (i + 2));
    }
    return {};
}

// Turns the collected error into the form callers see. source must be the text that was parsed, or
// the quoted line will be missing.
parse_error ErrorOf(Collector const& c, std::wstring const& source)
{
    parse_error e;
    e.errorCode = c.code ? c.code : XML_ERR_INTERNAL_ERROR;
    e.line = c.line;
    e.linepos = c.column;
    e.reason = detail::wide(c.message);
    if (c.line > 0) {
        std::size_t start = 0;
        for (int l = 1; l < c.line && start != std::wstring::npos; ++l) {
            start = source.find(L'\n', start);
            if (start != std::wstring::npos)
                ++start;
        }
        if (start != std::wstring::npos) {
            std::size_t end = source.find(L'\n', start);
            if (end == std::wstring::npos)
                end = source.size();
            std::wstring line = source.substr(start, end - start);
            if (!line.empty() && line.back() == L'\r')
                line.pop_back();
            e.srcText = line;
            // Columns count from 1 and filepos from 0: a line starting at offset 4 with column 3
            // gives 6.
            long long const pos = static_cast<long long>(start) + (c.column > 0 ? c.column - 1 : 0);
            e.filepos = static_cast<LONG>(pos > LONG_MAX ? LONG_MAX : pos);
        }
    }
    return e;
}

// Parses the bytes; null with the error filled in when they do not make a document.
xmlDocPtr Parse(std::string const& bytes, bool isText, char const* url, std::wstring const& source, parse_error& error)
{
    Collector collector;
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt)
        throw_dom(E_OUTOFMEMORY, L"Out of memory.");
    ctxt->sax->serror = &OnError;
    // Replaces the parser's own handler for a document type, so no such node is built before
    // OnDoctype stops the parse.
    ctxt->sax->internalSubset = &OnDoctype;
    // NONET forbids network access. NODICT gives nodes their own name strings instead of ones from
    // the context's dictionary, so they do not depend on the context freed at the end of this
    // function.
    int options = XML_PARSE_NONET | XML_PARSE_NODICT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    if (isText)
        options |= XML_PARSE_IGNORE_ENC; // the text is characters already
    xmlDocPtr doc = nullptr;
    // Checked before the parser is called, which also guarantees that the size fits the int it
    // expects.
    if (static_cast<long long>(bytes.size()) > kMaxDocumentBytes) {
        collector.failed = true;
        collector.code = XML_ERR_NO_MEMORY;
        collector.message = "The document is larger than 64 MiB.";
    } else {
        // Set just for the call: collector is a local variable, and the pointer must not outlive
        // it.
        t_collector = &collector;
        doc = xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), url,
                                isText ? "UTF-8" : nullptr, options);
        t_collector = nullptr;
    }
    // A document counts as good only with correct namespaces, a root element and no collected
    // error, even if the parser returned a tree.
    bool const good = doc && ctxt->wellFormed && ctxt->nsWellFormed && !collector.failed && xmlDocGetRootElement(doc);
    if (!good) {
        if (doc)
            xmlFreeDoc(doc);
        // Nothing was reported, so there is no position to give; the parser's own number is used
        // if it has one.
        if (!collector.failed) {
            collector.code = ctxt->errNo ? ctxt->errNo : XML_ERR_DOCUMENT_EMPTY;
            collector.message = "XML document must have a top level element.";
        }
        error = ErrorOf(collector, source);
        return nullptr;
    }
    // Both steps change the tree before any caller sees it. The root exists, as the test above
    // required it. The caller takes over the returned document.
    StripLayout(xmlDocGetRootElement(doc), false);
    KeepDeclaration(doc, source);
    return doc;
}

// Text of file bytes for quoting in errors and finding the declaration.
std::wstring Decode(std::string const& bytes)
{
    // Decides by the first bytes: a UTF-16 mark or a "<" stored in two bytes means UTF-16, and
    // everything else is read as UTF-8.
    auto const* const b = reinterpret_cast<std::uint8_t const*>(bytes.data());
    std::size_t const n = bytes.size();
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE)
        return platform::FromUtf16LeBytes(b + 2, n - 2);
    if (n >= 2 && b[0] == 0x3C && b[1] == 0x00)
        return platform::FromUtf16LeBytes(b, n);
    if (n >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0x00 && b[1] == 0x3C))) {
        // Big-endian text is swapped pair by pair and decoded again. After the swap it starts with
        // FF FE or 3C 00, so one of the branches above takes it and the recursion goes one level
        // deep.
        std::string swapped(bytes);
        for (std::size_t i = 0; i + 1 < n; i += 2)
            std::swap(swapped[i], swapped[i + 1]);
        std::wstring text = Decode(swapped);
        return text;
    }
    std::size_t const skip = n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF ? 3 : 0;
    return detail::wide(std::string_view(bytes).substr(skip));
}

parse_error FileError(DWORD win32)
{
    parse_error e;
    // Packs the system code into an HRESULT: 3 becomes 0x80070003.
    HRESULT const hr = MakeHResult(0x80070000u | (win32 & 0xFFFFu));
    e.errorCode = hr;
    e.reason = platform::SystemMessageText(static_cast<DWORD>(hr), platform::MessageWidth::Unbroken)
                   .value_or(L"The file could not be read.");
    e.reason = Trimmed(e.reason);
    return e;
}

std::string HostPath(std::string const& windowsPath)
{
    return platform::HostPathFromWindows(ko::string_to_wstring(windowsPath));
}

// The encoding named by the declaration, lower case; empty without one.
std::string DeclaredEncoding(xmlDocPtr doc)
{
    // Relies on the declaration being the document's first child, where both KeepDeclaration and
    // the instruction operator put it.
    xmlNodePtr const first = doc->children;
    if (!first || first->type != XML_PI_NODE || std::string(C(first->name)) != "xml" || !first->content)
        return {};
    std::string const data = C(first->content);
    std::size_t at = data.find("encoding");
    if (at == std::string::npos)
        return {};
    at = data.find_first_of("\"'", at);
    if (at == std::string::npos)
        return {};
    // Looks for the same kind of quote that opened the name. encoding="UTF-8" gives utf-8, and a
    // missing closing quote counts as no encoding.
    std::size_t const end = data.find(data[at], at + 1);
    if (end == std::string::npos)
        return {};
    std::string name = data.substr(at + 1, end - at - 1);
    for (char& ch : name)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return name;
}

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Joins neighbouring text nodes into the first of them and drops those that end up empty, then
// does the same inside child elements.
void MergeTexts(document_state& state, xmlNodePtr element)
{
    for (xmlNodePtr c = element->children; c;) {
        xmlNodePtr const next = c->next;
        if (c->type == XML_TEXT_NODE) {
            while (c->next && c->next->type == XML_TEXT_NODE) {
                xmlNodePtr const other = c->next;
                if (other->content)
                    xmlTextConcat(c, other->content, xmlStrlen(other->content));
                xmlUnlinkNode(other);
                state.discard(other);
            }
            // Read again after the joining, because next may be one of the nodes just discarded.
            xmlNodePtr const after = c->next;
            if (!c->content || !*c->content) {
                xmlUnlinkNode(c);
                state.discard(c);
            }
            c = after;
            continue;
        }
        if (c->type == XML_ELEMENT_NODE)
            MergeTexts(state, c);
        c = next;
    }
}

bool HasElementChild(xmlNodePtr element)
{
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            return true;
    }
    return false;
}

// In an element with child elements all direct text goes, not just blanks: <a>x<b>y</b></a>
// becomes <a><b>y</b></a>. An element without child elements keeps its text.
void RemoveText(document_state& state, xmlNodePtr element)
{
    if (!HasElementChild(element))
        return;
    for (xmlNodePtr c = element->children; c;) {
        xmlNodePtr const next = c->next;
        if (c->type == XML_TEXT_NODE) {
            xmlUnlinkNode(c);
            state.discard(c);
        } else if (c->type == XML_ELEMENT_NODE && c->children) {
            RemoveText(state, c);
        }
        c = next;
    }
}

// Gives a line break and one space per level, as a node that is not linked yet; the caller has to
// link it.
xmlNodePtr Indentation(document_state& state, int depth)
{
    std::string text = "\r\n";
    text.append(static_cast<std::size_t>(depth), ' ');
    xmlNodePtr const t = xmlNewDocText(state.doc(), X(text.c_str()));
    if (!t)
        throw_dom(E_OUTOFMEMORY, L"Out of memory.");
    return t;
}

void Indent(document_state& state, xmlNodePtr element, int depth)
{
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        // The new node goes before c, so c->next is unchanged and the loop does not meet the text
        // it inserts.
        detail::link_before(c, Indentation(state, depth + 1));
        if (c->children)
            Indent(state, c, depth + 1);
    }
    // Puts the closing tag on its own line at the element's own depth. An element that ends in
    // text is left alone, since a line break there would change its content.
    if (element->last && element->last->type == XML_ELEMENT_NODE)
        detail::link_last(element, Indentation(state, depth));
}

} // namespace

pdocument::pdocument() : pdocument(new document_state) {}

pdocument::pdocument(document_state* doc) noexcept : pnode(doc, doc->doc()) {}

// The result of put_xml is dropped, so text that does not parse gives an empty document and no
// exception; get_parse_error() tells why.
pdocument::pdocument(wchar_t const* text) : pdocument() { put_xml(_bstr_t(text)); }

pdocument::pdocument(_bstr_t const& text) : pdocument() { put_xml(text); }

bool pdocument::put_xml(_bstr_t const& text) { return put_xml_text(text.wstr()); }

bool pdocument::put_xml_text(std::wstring const& source)
{
    checked(*this);
    parse_error error;
    xmlDocPtr const parsed = Parse(detail::utf8(source), true, nullptr, source, error);
    if (!parsed) {
        // A failed parse does not keep the earlier content: the document is emptied and the error
        // stored.
        detail::remove_children(*m_doc, static_cast<xmlNodePtr>(m_node));
        m_doc->error = error;
        return false;
    }
    // parsed is not freed here, as its content moves into this document. The error of an earlier
    // attempt is cleared next.
    m_doc->take_children(parsed);
    m_doc->error = parse_error();
    return true;
}

bool pdocument::put_xml_utf16le(std::uint8_t const* data, std::size_t size)
{
    checked(*this);
    parse_error error;
    // Only the declaration is converted to wide text, which spares a second full copy of the
    // document when the parse succeeds.
    xmlDocPtr const parsed = Parse(detail::utf8_of_utf16le(data, size), true, nullptr, DeclarationPart(data, size), error);
    if (!parsed) {
        // A text that does not parse is quoted whole in the error, as
        // put_xml_text quotes it.
        return put_xml_text(platform::FromUtf16LeBytes(data, size));
    }
    m_doc->take_children(parsed);
    m_doc->error = parse_error();
    return true;
}

bool pdocument::load_xml(std::string const& path)
{
    checked(*this);
    // Every failure to load ends here, so the document is left empty with the reason stored,
    // whether the path, the reading or the parse failed.
    auto fail = [&](parse_error const& error) {
        detail::remove_children(*m_doc, static_cast<xmlNodePtr>(m_node));
        m_doc->error = error;
        return false;
    };
    std::string const host = HostPath(path);
    if (host.empty())
        return fail(FileError(3)); // ERROR_PATH_NOT_FOUND
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(host.c_str(), "rb"));
    if (!file)
        return fail(FileError(platform::Win32FromErrno(errno)));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        std::size_t const n = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, n);
        // Stops one buffer past the limit at the latest. The oversized bytes then go to Parse,
        // which refuses them with its own message.
        if (static_cast<long long>(bytes.size()) > kMaxDocumentBytes)
            break;
        // A short read means the end of the file or an error, and ferror tells which.
        if (n < sizeof buffer) {
            if (std::ferror(file.get()))
                return fail(FileError(platform::Win32FromErrno(errno)));
            break;
        }
    }
    std::wstring const source = Decode(bytes);
    parse_error error;
    // The parser gets the raw bytes and works out the encoding itself; source serves the error
    // quotes and the declaration.
    xmlDocPtr const parsed = Parse(bytes, false, host.c_str(), source, error);
    if (!parsed)
        return fail(error);
    m_doc->take_children(parsed);
    m_doc->error = parse_error();
    return true;
}

// Writes in the encoding the document's own declaration names, or in UTF-8 without one. An
// encoding outside the known names is refused.
bool pdocument::save_xml(std::string const& path) const
{
    checked(*this);
    std::string const encoding = DeclaredEncoding(m_doc->doc());
    bool const utf16 = encoding == "utf-16" || encoding == "utf16" || encoding == "unicode" || encoding == "utf-16le";
    bool const utf8 = encoding.empty() || encoding == "utf-8" || encoding == "utf8";
    // These encodings share the ASCII characters, so markup restricted to ASCII reads the same in
    // each and needs no conversion table.
    static char const* const kAsciiCompatible[] = {"us-ascii", "ascii", "iso-8859-1", "latin1", "windows-1252",
                                                   "iso-8859-15"};
    bool ascii = false;
    for (char const* name : kAsciiCompatible)
        ascii = ascii || encoding == name;
    if (!utf16 && !utf8 && !ascii)
        return false;
    bool ok = true;
    // Done before the file is opened, because opening for writing empties it; markup that cannot
    // be produced leaves the old file as it was.
    std::string const markup = detail::serialize(static_cast<xmlNodePtr>(m_node), ascii, ok);
    if (!ok)
        return false;
    std::string bytes;
    if (utf16) {
        std::vector<std::uint8_t> const units = platform::ToUtf16LeBytes(detail::wide(markup));
        // The byte order mark for little-endian UTF-16, which Decode recognises when the file is
        // loaded again.
        bytes = "\xFF\xFE";
        bytes.append(reinterpret_cast<char const*>(units.data()), units.size());
    } else {
        bytes = markup;
    }
    std::string const host = HostPath(path);
    if (host.empty())
        return false;
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(host.c_str(), "wb"));
    if (!file)
        return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        return false;
    // Buffered data may reach the disk only on closing, so the result of fclose counts. release()
    // keeps the deleter from closing the file a second time.
    return std::fclose(file.release()) == 0;
}

pnode pdocument::get_root() const
{
    checked(*this);
    xmlNodePtr const root = xmlDocGetRootElement(m_doc->doc());
    return root ? document_state::wrap(m_doc, root) : pnode();
}

pnode pdocument::operator<<(element const& selector)
{
    checked(*this);
    if (xmlDocGetRootElement(m_doc->doc()))
        throw_dom(E_FAIL, L"Only one top level element is allowed in an XML document.");
    pnode const created = pnode::operator<<(selector);
    xmlNodePtr const root = document_state::node(created);
    // xmlNewNs gives null when the element already declares the prefix. That is accepted if dt is
    // bound to the same address and refused otherwise.
    if (!xmlNewNs(root, X(detail::kDatatypesUri), X("dt"))) {
        xmlNsPtr const ns = xmlSearchNs(m_doc->doc(), root, X("dt"));
        if (!ns || std::string(C(ns->href)) != detail::kDatatypesUri)
            throw_dom(E_FAIL, L"The prefix dt is bound to another namespace on this element.");
    }
    return created;
}

pnode pdocument::operator<<(instruction const& selector)
{
    checked(*this);
    std::string const target = detail::utf8(selector.name);
    std::wstring const data = selector.data.wstr();
    // An NCName has no colon, so a target with a prefix is refused as well.
    if (xmlValidateNCName(X(target.c_str()), 0) != 0)
        throw_dom(E_FAIL, L"'" + selector.name.wstr() + L"' is not a valid processing instruction target.");
    detail::check_text(data);
    // The sequence would end the instruction early when the document is written and read back.
    if (data.find(L"?>") != std::wstring::npos)
        throw_dom(E_FAIL, L"The data of a processing instruction cannot contain '?>'.");
    std::string lower = target;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The name is reserved in every mix of cases: "XML" is refused and "xml" is accepted only
    // while the document has no nodes.
    if (lower == "xml") {
        if (target != "xml" || m_doc->doc()->children)
            throw_dom(E_FAIL, L"The XML declaration must be the first node of the document and be named xml.");
        if (data.find(L"version") != 0)
            throw_dom(E_FAIL, L"The XML declaration must begin with the version.");
    }
    xmlNodePtr const pi = xmlNewDocPI(m_doc->doc(), X(target.c_str()), X(detail::utf8(data).c_str()));
    if (!pi)
        throw_dom(E_OUTOFMEMORY, L"Out of memory.");
    detail::link_last(static_cast<xmlNodePtr>(m_node), pi);
    return document_state::wrap(m_doc, pi);
}

void pdocument::normalize_text()
{
    checked(*this);
    xmlNodePtr const root = xmlDocGetRootElement(m_doc->doc());
    if (!root)
        return;
    // The order matters: old layout text is removed before new layout is added, so a second run
    // does not pile up blank lines. Indenting first would have its own text removed.
    MergeTexts(*m_doc, root);
    RemoveText(*m_doc, root);
    Indent(*m_doc, root, 0);
}

parse_error pdocument::get_parse_error() const
{
    checked(*this);
    return m_doc->error;
}

void pdocument::set_selection_namespaces(_bstr_t const& declarations)
{
    checked(*this);
    // The declarations become attributes of a throwaway element, so the parser itself checks their
    // syntax.
    std::wstring const source = L"<x " + declarations.wstr() + L"/>";
    parse_error error;
    xmlDocPtr const parsed = Parse(detail::utf8(source), true, nullptr, source, error);
    if (!parsed)
        throw_dom(E_FAIL, L"The selection namespaces '" + declarations.wstr() + L"' are not valid: " + error.reason);
    std::vector<std::pair<std::string, std::string>> list;
    // Namespace declarations are kept in nsDef, so anything in properties is an ordinary
    // attribute. The document is freed before the throw, as nothing else owns it.
    if (xmlDocGetRootElement(parsed)->properties) {
        xmlFreeDoc(parsed);
        throw_dom(E_FAIL, L"The selection namespaces '" + declarations.wstr() + L"' hold more than declarations.");
    }
    for (xmlNsPtr ns = xmlDocGetRootElement(parsed)->nsDef; ns; ns = ns->next) {
        // A default namespace has no prefix for an expression to use, so it is left out.
        if (ns->prefix)
            list.emplace_back(C(ns->prefix), C(ns->href));
    }
    xmlFreeDoc(parsed);
    // Replaced only after every check has passed; a refused text leaves the earlier list in force.
    m_doc->selection_namespaces = std::move(list);
}

} // namespace xml
