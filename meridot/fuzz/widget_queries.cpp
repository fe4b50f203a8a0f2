// Arbitrary request bodies (a byte a character) through the dashboard's
// reader of widget queries, on a service that answers every query with a
// widget, or with none for the type "none". Only the EGeneric family may
// come out, and a read that succeeds has one widget per widget element.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "meridot/config/get_dashboard_statistics_activity.h"
#include "saffen/dashboard_service.h"

namespace {

using VelixServer::CWidgetQuery;

class CWidget : public VelixServer::IWidget {
public:
    void Serialize(SmartPtr<VelixServer::IWidgetSerialize>) override {}
};

class CDashboard : public VelixServer::IDashboardService {
public:
    SmartPtr<VelixServer::IWidget> GetWidget(CWidgetQuery const& query) override
    {
        if (query.type == L"none")
            return SmartPtr<VelixServer::IWidget>();
        return SmartPtr<VelixServer::IWidget>(new CWidget);
    }
    void Dispose() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static SmartPtr<VelixServer::IDashboardService> const service(new CDashboard);
    std::wstring body;
    for (std::size_t i = 0; i < size; ++i)
        body += static_cast<wchar_t>(data[i]);
    xml::pdocument document;
    if (!document.put_xml_text(body))
        return 0;
    try {
        xml::pnode const request = document.get_node(L"//GetDashboardStatistics");
        std::list<SmartPtr<VelixServer::IWidget>> const widgets =
            VelixServer::CGetDashboardStatisticsActivity::ReadWidgetQueries(service, request);
        if (static_cast<LONG>(widgets.size()) != (request >> xml::nodelist(L"Widgets/Widget")).length())
            std::abort();
    } catch (EGeneric const&) {
    }
    return 0;
}
