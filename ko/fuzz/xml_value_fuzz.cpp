// Feeds arbitrary XML text (UTF-8) to the typed-value reader: every element's
// value is read as its data type ("dt:dt") or container marker ("typeid")
// says. A value the root gives must write into a node and read back; written
// again, it must give the same markup, so nothing is lost after the first
// reading.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "platform/codepage.h"

namespace {

// Ill-formed sequences read as U+FFFD, so any bytes give a text.
std::wstring XmlValueText(std::uint8_t const* data, std::size_t size)
{
    return as_wstring(basic_const_string<char>(reinterpret_cast<char const*>(data), size), CP_UTF8);
}

void ReadAll(xml::pnode const& node, int depth)
{
    if (node.get_type() == xml::NODE_ELEMENT) {
        try {
            (void)node.get_value();
        } catch (EGeneric const&) {
            // XmlValueText that does not fit its data type is refused.
        }
    }
    if (depth > 32)
        return;
    xml::pnodelist children = node.children();
    for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode())
        ReadAll(child, depth + 1);
}

// The markup of the value written into a fresh document's root.
std::wstring Written(_value_t const& value)
{
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"v");
    root.put_value(value);
    return root.get_xml().wstr();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    xml::pdocument document;
    if (!document.put_xml(_bstr_t(std::wstring_view(XmlValueText(data, size)))))
        return 0;
    ReadAll(document, 0);
    xml::pnode const root = document.get_root();
    if (!root.valid())
        return 0;
    _value_t value;
    try {
        value = root.get_value();
    } catch (EGeneric const&) {
        return 0;
    }
    std::wstring first;
    try {
        first = Written(value);
    } catch (EGeneric const&) {
        // Some values read cannot be written (text with characters XML
        // cannot hold); that is a refusal, not a fault.
        return 0;
    }
    xml::pdocument again;
    if (!again.put_xml(_bstr_t(std::wstring_view(first))))
        std::abort();
    _value_t const back = again.get_root().get_value();
    if (Written(back) != first)
        std::abort();
    return 0;
}
