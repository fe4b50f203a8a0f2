// Arbitrary "CreateArchive", "RestoreArchive" and "SetServersProperties"
// bodies through their readers, with no service behind them; the first byte
// picks the reader. Only the EGeneric family may come out, and a restore path
// is always one plain name inside the archive directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/archive_activities.h"
#include "meridot/config/configuration_activities.h"

// The first byte, modulo 3, picks a reader, and the remaining bytes become the request body it
// gets. The two archive readers must either throw or return a result that passes the checks after
// the call; a broken check aborts, which the fuzzer reports. The third branch has no result to
// check and only drives document parsing and the property lookup. An EGeneric counts as an
// ordinary refusal and the input ends normally, while any other exception type leaves the function
// uncaught and ends the process.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        return true;
    }();
    (void)ready;
    // Without a first byte there is no selector, and data[0] below would read past the end.
    if (size == 0)
        return 0;
    // Each byte becomes one character from 0 to 255 with no decoding, so a body of 20 bytes has 20
    // characters.
    std::wstring body;
    for (std::size_t i = 1; i < size; ++i)
        body += static_cast<wchar_t>(data[i]);
    std::wstring const directory = L"C:\\Archives";
    try {
        // A seed can start with a readable digit: '0' is 48 and gives 0, '1' is 49 and gives 1,
        // '2' is 50 and gives the default branch.
        switch (data[0] % 3) {
        case 0: {
            VelixServer::CArchiveInfo info;
            VelixServer::CGetArchiveInfoActivity::ReadRequest(body, info);
            // A request without a log type has to be refused by throwing; returning normally with
            // an empty list is the failure looked for here.
            if (info.LogTypes.empty())
                std::abort();
            break;
        }
        case 1: {
            std::wstring path;
            std::list<std::wstring> types;
            VelixServer::CRestoreArchiveActivity::GetRestoreArchiveParameters(directory, body, path, types);
            // The trailing backslash belongs to the prefix, so a path such as C:\ArchivesOld\x
            // does not pass as lying inside C:\Archives.
            std::wstring const prefix = directory + L"\\";
            if (path.compare(0, prefix.size(), prefix) != 0 || types.empty())
                std::abort();
            std::wstring const name = path.substr(prefix.size());
            // The colon is barred with both separators because it has a meaning of its own in
            // Windows paths. Two dots are barred anywhere in the name, so even "a..b" aborts.
            if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos ||
                name.find(L"..") != std::wstring::npos)
                std::abort();
            break;
        }
        default: {
            // Declared before the document and therefore destroyed after it, so COM stays
            // initialised for as long as the document lives.
            ko::CoInitializeEx const com;
            xml::pdocument document;
            if (document.put_xml_text(body)) {
                xml::pnode const property =
                    VelixServer::CSetServersPropertiesActivity::SelectProperty(document, L"S-1-5-21-1-2-3-1000");
                // Finding no property for this SID is a normal outcome; when there is one, reading
                // its name makes the run actually use the node.
                if (property.valid())
                    (void)property.get_name();
            }
            break;
        }
        }
    } catch (EGeneric const&) {
    }
    return 0;
}
