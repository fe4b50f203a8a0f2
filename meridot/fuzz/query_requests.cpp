// Arbitrary request bodies through the readers of the configuration query,
// its pre-activity and the objects-properties query. Only the EGeneric family
// may come out.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/config/get_zem_configuration_activity.h"
#include "meridot/config/get_zem_objects_properties_activity.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/zem_service.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static SmartPtr<Rix::IRix> const model = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
        // One agent, so that "Objects/All" has something to take.
        SmartPtr<Rix::CRixObject> agent(new VelixServer::CZemService(
            Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1001"), false));
        rix->Insert(agent);
        return rix;
    }();
    std::wstring body;
    for (std::size_t i = 0; i < size; ++i)
        body += static_cast<wchar_t>(data[i]);
    try {
        VelixServer::CPreGetZemConfigurationActivity::ReadForceRead(body, L"GetZemConfiguration");
    } catch (EGeneric const&) {
    }
    try {
        VelixServer::CGetZemConfigurationActivity::ReadRequest(body);
    } catch (EGeneric const&) {
    }
    try {
        VelixServer::CGetZemObjectsPropertiesActivity::ReadQuery(body, model);
    } catch (EGeneric const&) {
    }
    return 0;
}
