#pragma once
// The console dashboard's request: each widget named in the request becomes a
// query record, the dashboard service makes a widget of it, and the widget
// writes itself into the reply through a serializer of ours.
//
// A failure of any part (the body, a required element, the service, a
// widget, the reply) ends the whole request in "Exception"; "OutMessage" is
// then left unset.

#include <list>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace xml {
class pnode;
} // namespace xml

namespace VelixServer {

struct IDashboardService;
struct IWidget;

class CGetDashboardStatisticsActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetDashboardStatistics"

    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;

    // Writes one widget below the reply's "Widgets" element; a new one for
    // every widget. Defined with the activity, private to the library.
    class WidgetSerialize;

    CGetDashboardStatisticsActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // One widget per "Widgets/Widget" element below the request element, in
    // document order, each asked of the service as it is read. A widget
    // without "Period", a missing required child, a null service, request
    // element or widget raise.
    static std::list<SmartPtr<IWidget>> ReadWidgetQueries(SmartPtr<IDashboardService> const& service,
                                                          xml::pnode const& request);
};

} // namespace VelixServer
