// Markup of nodes as the DOM gives it: attributes in double quotes, empty
// elements as <name/>, text escaped only where it must be, and the
// declaration being the processing instruction "xml". Line feeds in text are
// written as they are, carriage returns only in the layout between elements;
// elsewhere, and for every break in attribute values, they become character
// references so that they survive a new parse.

#include <array>
#include <cstdio>

#include "xml_internal.h"

namespace xml::detail {

namespace {

// The bytes Escaped looks at: the end, markup, breaks and the start of
// every character beyond ASCII.
constexpr auto kSerializeSpecial = [] {
    std::array<bool, 256> special{};
    for (unsigned char const ch : {'\0', '&', '<', '>', '"', '\t', '\n', '\r'})
        special[ch] = true;
    for (unsigned ch = 0x80; ch < 256; ++ch)
        special[ch] = true;
    return special;
}();

class Writer {
public:
    explicit Writer(bool asciiOnly) : m_ascii(asciiOnly) {}

    std::string out;
    bool ok = true;

    void Node(xmlNodePtr node)
    {
        switch (node->type) {
        case XML_DOCUMENT_NODE: {
            bool first = true;
            for (xmlNodePtr c = node->children; c; c = c->next) {
                if (c->type == XML_DTD_NODE)
                    continue;
                if (!first)
                    out += "\r\n";
                first = false;
                Node(c);
            }
            break;
        }
        case XML_DOCUMENT_FRAG_NODE:
            for (xmlNodePtr c = node->children; c; c = c->next)
                Node(c);
            break;
        case XML_ELEMENT_NODE: Element(node); break;
        case XML_ATTRIBUTE_NODE:
            Plain(qualified_name(node));
            out += "=\"";
            AttributeValue(node);
            out += '"';
            break;
        case XML_TEXT_NODE: Escaped(node->content, false, IsLayout(node)); break;
        case XML_CDATA_SECTION_NODE: Cdata(node->content); break;
        case XML_COMMENT_NODE:
            out += "<!--";
            Plain(node->content ? C(node->content) : "");
            out += "-->";
            break;
        case XML_PI_NODE:
            out += "<?";
            Plain(C(node->name));
            if (node->content && *node->content) {
                out += ' ';
                Plain(C(node->content));
            }
            out += "?>";
            break;
        case XML_ENTITY_REF_NODE:
            out += '&';
            Plain(C(node->name));
            out += ';';
            break;
        default: break;
        }
    }

private:
    void Element(xmlNodePtr node)
    {
        std::string const name = qualified_name(node);
        out += '<';
        Plain(name);
        for (xmlNsPtr ns = node->nsDef; ns; ns = ns->next) {
            out += " xmlns";
            if (ns->prefix) {
                out += ':';
                Plain(C(ns->prefix));
            }
            out += "=\"";
            Escaped(ns->href, true);
            out += '"';
        }
        for (xmlAttrPtr a = node->properties; a; a = a->next) {
            out += ' ';
            Plain(qualified_name(reinterpret_cast<xmlNodePtr>(a)));
            out += "=\"";
            AttributeValue(reinterpret_cast<xmlNodePtr>(a));
            out += '"';
        }
        if (!node->children) {
            out += "/>";
            return;
        }
        out += '>';
        for (xmlNodePtr c = node->children; c; c = c->next)
            Node(c);
        out += "</";
        Plain(name);
        out += '>';
    }

    void AttributeValue(xmlNodePtr attribute)
    {
        for (xmlNodePtr c = attribute->children; c; c = c->next) {
            if (c->type == XML_ENTITY_REF_NODE) {
                out += '&';
                Plain(C(c->name));
                out += ';';
            } else {
                Escaped(c->content, true);
            }
        }
    }

    // Names, comments and instructions cannot hold character references.
    void Plain(std::string const& text)
    {
        if (m_ascii) {
            for (char const ch : text) {
                if (static_cast<unsigned char>(ch) >= 0x80)
                    ok = false;
            }
        }
        out += text;
    }

    void Cdata(xmlChar const* content)
    {
        std::string const text = content ? C(content) : "";
        out += "<![CDATA[";
        std::size_t from = 0;
        for (std::size_t at = text.find("]]>"); at != std::string::npos; at = text.find("]]>", from)) {
            Plain(text.substr(from, at + 2 - from));
            out += "]]><![CDATA[";
            from = at + 2;
        }
        Plain(text.substr(from));
        out += "]]>";
    }

    // Whitespace between elements: a new parse drops it, so its line breaks
    // are written as they are.
    static bool IsLayout(xmlNodePtr text)
    {
        bool const besideElement = (text->prev && text->prev->type == XML_ELEMENT_NODE) ||
                                   (text->next && text->next->type == XML_ELEMENT_NODE);
        return besideElement && xmlIsBlankNode(text);
    }

    void Escaped(xmlChar const* content, bool attribute, bool layout = false)
    {
        if (!content)
            return;
        // Bytes that stand for themselves are copied a run at a time: texts
        // of megabytes come this way.
        xmlChar const* run = content;
        auto const flush = [&](xmlChar const* end) { out.append(C(run), static_cast<std::size_t>(end - run)); };
        for (xmlChar const* p = content;;) {
            unsigned char const ch = *p;
            if (!kSerializeSpecial[ch]) {
                ++p;
                continue;
            }
            if (ch == 0) {
                flush(p);
                return;
            }
            if (ch >= 0x80) {
                int len = 4;
                int const code = xmlGetUTF8Char(p, &len);
                if (code < 0 || len <= 0) {
                    flush(p);
                    ok = false;
                    return;
                }
                if (m_ascii) {
                    flush(p);
                    Reference(static_cast<unsigned>(code));
                    run = p + len;
                }
                p += len;
                continue;
            }
            flush(p);
            switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += attribute ? ">" : "&gt;"; break;
            case '"':
                if (attribute)
                    out += "&quot;";
                else
                    out += '"';
                break;
            case '\t':
            case '\n':
                if (attribute)
                    Reference(ch);
                else
                    out += static_cast<char>(ch);
                break;
            case '\r':
                // A parse turns a raw CR into LF; content keeps it as a reference.
                if (attribute || !layout)
                    Reference(ch);
                else
                    out += static_cast<char>(ch);
                break;
            default: out += static_cast<char>(ch); break;
            }
            ++p;
            run = p;
        }
    }

    void Reference(unsigned code)
    {
        char text[16];
        std::snprintf(text, sizeof text, "&#x%X;", code);
        out += text;
    }

    bool m_ascii;
};

} // namespace

std::string serialize(xmlNodePtr node, bool asciiOnly, bool& ok)
{
    Writer w(asciiOnly);
    w.Node(node);
    ok = w.ok;
    return std::move(w.out);
}

} // namespace xml::detail
