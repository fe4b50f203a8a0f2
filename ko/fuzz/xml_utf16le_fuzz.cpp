// Feeds arbitrary bytes, read as UTF-16LE, to the document reader both ways:
// straight from the bytes and through their wide text. Both must accept or
// refuse alike, with the same error, the same tree and the same markup,
// whose UTF-16LE bytes are those of its wide text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ko/xml.h"
#include "platform/utf16.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring const text = platform::FromUtf16LeBytes(data, size);
    xml::pdocument wide;
    xml::pdocument bytes;
    bool const parsed = wide.put_xml_text(text);
    if (bytes.put_xml_utf16le(data, size) != parsed)
        std::abort();
    xml::parse_error const a = wide.get_parse_error();
    xml::parse_error const b = bytes.get_parse_error();
    if (a.errorCode != b.errorCode || a.filepos != b.filepos || a.line != b.line || a.linepos != b.linepos ||
        a.reason != b.reason || a.srcText != b.srcText)
        std::abort();
    std::wstring const markup = wide.get_xml_text();
    if (bytes.get_xml_text() != markup || bytes.get_xml_utf16le() != platform::ToUtf16LeBytes(markup))
        std::abort();
    return 0;
}
