// Arbitrary "GetEventLog" bodies through what the query's begin step reads:
// the body, its category, its query element made into a request file of its
// own, and that file read back and rendered as the journal's sentence. Only
// the EGeneric family may come out.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/event_log_query_activities.h"
#include "tiberan/event_log_reader.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        return true;
    }();
    (void)ready;
    std::wstring body;
    for (std::size_t i = 0; i < size; ++i)
        body += static_cast<wchar_t>(data[i]);
    try {
        ko::CoInitializeEx const com;
        xml::pdocument document;
        if (!document.put_xml_text(body))
            return 0;
        (void)document.get_checked_node(L"/GetEventLog/@categoryLog").get_text();
        xml::pnode const query = document >> xml::node(L"/GetEventLog/VelixEventLog");
        if (!query.valid())
            return 0;
        xml::pdocument file;
        file.append(query);
        Tiberan::CXmlEventLogReader const reader = Tiberan::CXmlEventLogReader::FromBytes(as_string(file.get_xml_text(), 65001));
        SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
        SmartPtr<Tiberan::TRequest> const request =
            reader.GetRequest(SmartPtr<Tiberan::IDataSchema const>(schema.get()));
        (void)VelixServer::CGetEventLogBeginActivity::GetPseudoReq(*request, *schema);
    } catch (EGeneric const&) {
    }
    return 0;
}
