// Feeds arbitrary text (UTF-8) to the XML document reader. A document it
// accepts must be walkable, and its markup must read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/codepage.h"

namespace {

// Ill-formed sequences read as U+FFFD, so any bytes give a text.
std::wstring XmlDocumentText(std::uint8_t const* data, std::size_t size)
{
    return as_wstring(basic_const_string<char>(reinterpret_cast<char const*>(data), size), CP_UTF8);
}

void Walk(xml::pnode const& node, int depth)
{
    (void)node.get_type();
    (void)node.get_name();
    (void)node.get_path();
    if (depth > 64)
        return;
    xml::pnodelist children = node.children();
    for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode())
        Walk(child, depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring const text = XmlDocumentText(data, size);
    xml::pdocument document;
    if (!document.put_xml(_bstr_t(std::wstring_view(text)))) {
        // A refused text leaves an empty document with its reason.
        if (document.get_root().valid() || document.get_parse_error().errorCode == 0)
            std::abort();
        return 0;
    }
    try {
        Walk(document, 0);
        (void)document.get_text();
    } catch (EGeneric const&) {
        // Reading a node may be refused; it must not crash.
    }
    // The markup reads back to the same text. The parser joins sections that
    // the first reading left side by side (two CDATA sections once the layout
    // between them is gone), so the markup itself settles from the second
    // reading on.
    _bstr_t const markup = document.get_xml();
    xml::pdocument again;
    if (!again.put_xml(markup) || again.get_text() != document.get_text())
        std::abort();
    _bstr_t const settled = again.get_xml();
    xml::pdocument third;
    if (!third.put_xml(settled) || third.get_xml() != settled)
        std::abort();
    return 0;
}
