// The dashboard's request: the widget queries read from the body, the reply
// with what each widget writes, and the serializer the widgets write through.

#include "meridot/config/get_dashboard_statistics_activity.h"

#include <set>
#include <string>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "saffen/dashboard_service.h"

namespace VelixServer {

namespace {

char const kGetDashboardStatisticsExecute[] = "VelixServer::CGetDashboardStatisticsActivity::Execute";
char const kReadWidgetQueries[] = "VelixServer::CGetDashboardStatisticsActivity::ReadWidgetQueries";
char const kSerialize[] = "VelixServer::CGetDashboardStatisticsActivity::WidgetSerialize::Pop";

[[noreturn]] void RequestNotValid(char const* function)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(msg::RequestBodyNotValid),
                                              QE_THROW_PLACE(function));
}

std::wstring GetDashboardStatisticsTextOf(xml::pnode const& parent, wchar_t const* name)
{
    return parent.get_checked_node(name).get_text().wstr();
}

std::int32_t IntegerOf(xml::pnode const& parent, wchar_t const* name)
{
    return parent.get_checked_node(name).get_value().as_int();
}

// Pieces of "ResponseType" compare lower-cased and without blanks, so that
// " Value ;LIST" names the value and the list.
void ReadResponseType(std::wstring const& text, CWidgetQuery& query)
{
    std::set<std::wstring> pieces;
    std::size_t begin = 0;
    for (;;) {
        std::size_t const end = text.find(L';', begin);
        pieces.insert(text.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin));
        if (end == std::wstring::npos)
            break;
        begin = end + 1;
    }
    for (std::wstring piece : pieces) {
        piece = strlower(piece);
        std::erase(piece, L' ');
        if (piece == L"all") {
            query.value = query.sequence = query.list = true;
        } else if (piece == L"value") {
            query.value = true;
        } else if (piece == L"sequence") {
            query.sequence = true;
        } else if (piece == L"list") {
            query.list = true;
        }
    }
}

std::wstring ResponseTypeText(CWidgetQuery const& query)
{
    std::wstring text;
    auto const add = [&](bool set, wchar_t const* name) {
        if (!set)
            return;
        if (!text.empty())
            text += L';';
        text += name;
    };
    add(query.value, L"value");
    add(query.sequence, L"sequence");
    add(query.list, L"list");
    return text;
}

} // namespace

// The serializer ------------------------------------------------------------

class CGetDashboardStatisticsActivity::WidgetSerialize : public IWidgetSerialize {
public:
    explicit WidgetSerialize(xml::pnode widgets) { m_nodes.push_back(std::move(widgets)); }

    void BeginWidget(CWidgetQuery const& query) override
    {
        xml::pnode widget = Push(xml::element(L"Widget"));
        widget << xml::element(L"Type") << query.type;
        xml::pnode period = widget << xml::element(L"Period");
        period << xml::element(L"Begin") << query.begin;
        period << xml::element(L"Count") << static_cast<int>(query.count);
        period << xml::element(L"Step") << static_cast<int>(query.step);
        period << xml::element(L"SourceCount") << static_cast<int>(query.sourceCount);
        widget << xml::element(L"ResponseType") << ResponseTypeText(query);
        Push(xml::element(L"Data"));
    }
    void EndWidget() override { Pop(); }
    void BeginMainRow() override { Push(xml::element(L"MainRow")); }
    void EndMainRow() override { Pop(); }
    void BeginRow(std::int32_t index) override
    {
        xml::pnode row = Push(xml::element(L"Row"));
        row << xml::attribute(L"index") << static_cast<int>(index);
    }
    void EndRow() override { Pop(); }
    void WriteValue(std::int32_t value) override { Current() << xml::element(L"Value") << static_cast<int>(value); }
    void WriteColumn(std::int32_t index, std::int32_t value) override
    {
        xml::pnode column = Current() << xml::element(L"Col");
        column << xml::attribute(L"index") << static_cast<int>(index);
        column << xml::element(L"Value") << static_cast<int>(value);
    }
    void WriteObjectSource(CWidgetObjectSource const& source) override
    {
        xml::pnode element = Current() << xml::element(L"Source");
        element << xml::element(L"Description") << source.hostName;
        xml::pnode object = element << xml::element(L"ZemObject");
        object << xml::attribute(L"id") << source.id;
        object << xml::attribute(L"CSID") << source.id;
        object << xml::attribute(L"type") << source.objectType;
        object << xml::attribute(L"class") << source.objectClass;
        object << xml::attribute(L"hostName") << source.hostName;
    }
    void WriteUserSource(CWidgetUserSource const& source) override
    {
        xml::pnode element = Current() << xml::element(L"Source");
        element << xml::element(L"Description")
                << (source.domain.empty() ? source.name : source.domain + L"\\" + source.name);
        xml::pnode user = element << xml::element(L"User");
        user << xml::element(L"Domain") << source.domain;
        user << xml::element(L"Name") << source.name;
    }
    void WriteTextSource(std::wstring const& text) override
    {
        xml::pnode element = Current() << xml::element(L"Source");
        element << xml::element(L"Description") << text;
    }

private:
    xml::pnode& Current() { return m_nodes.back(); }
    xml::pnode Push(xml::element const& element)
    {
        xml::pnode child = Current() << element;
        m_nodes.push_back(child);
        return child;
    }
    // A widget that closes more than it opened would leave no place to
    // write; the "Widgets" element stays the floor and the request fails.
    void Pop()
    {
        if (m_nodes.size() <= 1)
            qe::Guard::ThrowInvalidOperationException(L"VelixServer::CGetDashboardStatisticsActivity::WidgetSerialize",
                                                      QE_THROW_PLACE(kSerialize));
        m_nodes.pop_back();
    }

    std::vector<xml::pnode> m_nodes;
};

// The activity ----------------------------------------------------------------

wchar_t const* const CGetDashboardStatisticsActivity::m_name = L"GetDashboardStatistics";

CGetDashboardStatisticsActivity::CGetDashboardStatisticsActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpMessage);
}

Velix::CActivity::EStatus CGetDashboardStatisticsActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        ko::CoInitializeEx const com;
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        if (!message)
            qe::Guard::ThrowNullArgumentException(L"Message", QE_THROW_PLACE(kGetDashboardStatisticsExecute));
        SmartPtr<IDashboardService> const service(CActivityHelper::GetService(provider, typeid(IDashboardService)));

        xml::pdocument request;
        if (!request.put_xml_text(message->GetBody()))
            RequestNotValid(kGetDashboardStatisticsExecute);
        // A body that is XML but no dashboard request fails like one that is
        // not XML, instead of reading nothing from an empty node.
        xml::pnode const element = request.get_node(L"//GetDashboardStatistics");
        if (!element.valid())
            RequestNotValid(kGetDashboardStatisticsExecute);
        std::list<SmartPtr<IWidget>> const widgets = ReadWidgetQueries(service, element);

        xml::pdocument reply;
        reply << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-8\"");
        xml::pnode root = reply << xml::element(L"GetDashboardStatistics.Response");
        xml::pnode const list = root << xml::element(L"Widgets");
        for (SmartPtr<IWidget> const& widget : widgets)
            widget->Serialize(SmartPtr<IWidgetSerialize>(new WidgetSerialize(list)));

        SetValue(m_dpOutMessage,
                 _value_t(CActivityHelper::CreateMessage(provider, L"GetDashboardStatistics.Response", reply)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetDashboardStatisticsActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

std::list<SmartPtr<IWidget>> CGetDashboardStatisticsActivity::ReadWidgetQueries(
    SmartPtr<IDashboardService> const& service, xml::pnode const& request)
{
    if (!service)
        qe::Guard::ThrowNullArgumentException(L"service", QE_THROW_PLACE(kReadWidgetQueries));
    if (!request.valid())
        qe::Guard::ThrowNullArgumentException(L"request", QE_THROW_PLACE(kReadWidgetQueries));

    std::list<SmartPtr<IWidget>> widgets;
    xml::pnodelist elements = request >> xml::nodelist(L"Widgets/Widget");
    for (xml::pnode element = elements.nextnode(); element.valid(); element = elements.nextnode()) {
        CWidgetQuery query;
        query.type = GetDashboardStatisticsTextOf(element, L"Type");
        ReadResponseType(GetDashboardStatisticsTextOf(element, L"ResponseType"), query);
        xml::pnode const period = element.get_node(L"Period");
        if (!period.valid())
            RequestNotValid(kReadWidgetQueries);
        // Another form than year-month-dayThour:minute:second gives the
        // invalid time, which the service judges.
        query.begin = _time_t::mktime(as_string(GetDashboardStatisticsTextOf(period, L"Begin")));
        query.count = IntegerOf(period, L"Count");
        query.step = IntegerOf(period, L"Step");
        query.sourceCount = IntegerOf(period, L"SourceCount");

        SmartPtr<IWidget> widget = service->GetWidget(query);
        // A service that answers with no widget fails the request here, not
        // later on a null call.
        if (!widget)
            qe::Guard::ThrowNullPointerException(L"widget", QE_THROW_PLACE(kReadWidgetQueries));
        widgets.push_back(std::move(widget));
    }
    return widgets;
}

} // namespace VelixServer
