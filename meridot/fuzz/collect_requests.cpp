// Arbitrary bodies read as a console's collection request and as the merged
// answer of a collection: only the EGeneric family may come out, a request
// the agents get never keeps an agent list and still parses, and every agent
// entry read has the key parts of its element.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/collect_activities.h"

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
    using VelixServer::CCollectActivity;
    using VelixServer::CCollectEndActivity;
    try {
        CCollectActivity::CRequest const request = CCollectActivity::ReadRequest(body);
        if (request.onlyProductLog && request.logs.empty())
            std::abort();
    } catch (EGeneric const&) {
    }
    try {
        std::wstring const forAgents = CCollectActivity::AgentRequestBody(body);
        xml::pdocument document;
        if (!document.put_xml_text(forAgents) || document.get_node(L"/CollectEventLog/Agents").valid())
            std::abort();
    } catch (EGeneric const&) {
    }
    try {
        CCollectEndActivity::COutcomes const outcomes = CCollectEndActivity::ReadOutcomes(body);
        if (outcomes.failureKnown && outcomes.failed.empty())
            std::abort();
    } catch (EGeneric const&) {
    }
    return 0;
}
