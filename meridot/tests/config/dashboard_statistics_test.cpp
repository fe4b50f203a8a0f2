// The dashboard request on the real runtime: the widget queries read from
// request bodies, the reply a widget of the test's own writes through every
// serializer operation, the failures that end the request in "Exception", and
// the real dashboard service answering from alert records in a private
// PostgreSQL database.

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "log_schema.h"
#include "meridot/config/get_dashboard_statistics_activity.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/secure_buf.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/object_key.h"
#include "saffen/dashboard_service.h"
#include "testsupport/pg_cluster.h"
#include "text_helpers.h"
#include "trace_lines.h"

namespace {

using namespace Velix;
using meridot_test::Wide;
using VelixServer::CGetDashboardStatisticsActivity;
using VelixServer::CWidgetObjectSource;
using VelixServer::CWidgetQuery;
using VelixServer::CWidgetUserSource;
using VelixServer::IDashboardService;
using VelixServer::IWidget;
using VelixServer::IWidgetSerialize;
using Script = std::function<void(IWidgetSerialize&, CWidgetQuery const&)>;

// Start of the trace line a failed request leaves; FailureTraces counts the lines that begin with
// it.
wchar_t const kDashboardPrefix[] = L"[VelixServer::CGetDashboardStatisticsActivity::Execute] ";
// The two operation names tell at which stage a body was refused: Execute when it is no XML or
// holds no dashboard request, ReadWidgetQueries when a widget has no period.
wchar_t const kExecute[] = L"VelixServer::CGetDashboardStatisticsActivity::Execute";
wchar_t const kRead[] = L"VelixServer::CGetDashboardStatisticsActivity::ReadWidgetQueries";

// A widget that runs the test's script on the serializer it is given.
class CScriptedWidget : public IWidget {
public:
    CScriptedWidget(Script script, CWidgetQuery query) : m_script(std::move(script)), m_query(std::move(query)) {}
    // Calling an empty script would throw std::bad_function_call, so a widget that is to be
    // serialized needs a script that is set; Framed provides one even around an empty inner
    // script.
    void Serialize(SmartPtr<IWidgetSerialize> serializer) override { m_script(*serializer, m_query); }

private:
    Script m_script;
    CWidgetQuery m_query;
};

// A dashboard service of the test's own: keeps every query and answers with
// what the test's factory makes of it.
class CScriptedDashboard : public IDashboardService {
public:
    using Factory = std::function<SmartPtr<IWidget>(CWidgetQuery const&)>;

    explicit CScriptedDashboard(Factory factory) : m_factory(std::move(factory)) {}
    // The query is recorded before the factory runs, so one that the factory refuses is in the
    // list too. The lock is released before the factory is called: the mutex is not recursive, and
    // a factory that called Queries under it would deadlock.
    SmartPtr<IWidget> GetWidget(CWidgetQuery const& query) override
    {
        {
            std::lock_guard lock(m_lock);
            m_queries.push_back(query);
        }
        return m_factory(query);
    }
    void Dispose() override {}

    // Returns a copy, so the caller can walk the list without holding the lock.
    std::vector<CWidgetQuery> Queries()
    {
        std::lock_guard lock(m_lock);
        return m_queries;
    }

private:
    Factory m_factory;
    std::mutex m_lock;
    std::vector<CWidgetQuery> m_queries;
};

// The widget as the real service's widgets begin and end: a header, then
// whatever the script writes into "Data".
Script Framed(Script inner)
{
    // The inner script is captured by value because the returned script outlives this call.
    return [inner](IWidgetSerialize& s, CWidgetQuery const& q) {
        s.BeginWidget(q);
        // An empty script is allowed and leaves just the frame: Framed({}) calls BeginWidget and
        // EndWidget, which gives a header and an empty "Data".
        if (inner)
            inner(s, q);
        s.EndWidget();
    };
}

SmartPtr<IWidget> Widget(Script script, CWidgetQuery const& query)
{
    // The widget keeps its own copy of the query, as it may be serialized after the reference
    // passed to GetWidget has ended.
    return SmartPtr<IWidget>(new CScriptedWidget(std::move(script), query));
}

// A service of some other kind, registered under the dashboard's type.
class CNotADashboard : public qe::IService {
public:
    void Dispose() override {}
};

// The texts go in as they are, without escaping, so a caller must not pass markup characters. The
// defaults describe four steps of 3600 seconds, the four hours that Count covers by default in the
// database tests. Without a period, begin and the three numbers are not used.
std::wstring WidgetXml(std::wstring const& type, std::wstring const& responseType, std::wstring const& begin,
                       int count = 4, int step = 3600, int sources = 2, bool withPeriod = true)
{
    std::wstring text = L"<Widget><Type>" + type + L"</Type><ResponseType>" + responseType + L"</ResponseType>";
    if (withPeriod)
        text += L"<Period><Begin>" + begin + L"</Begin><Count>" + std::to_wstring(count) + L"</Count><Step>" +
                std::to_wstring(step) + L"</Step><SourceCount>" + std::to_wstring(sources) +
                L"</SourceCount></Period>";
    return text + L"</Widget>";
}

std::wstring RequestXml(std::vector<std::wstring> const& widgets)
{
    std::wstring text = L"<Envelope><Body><GetDashboardStatistics><Widgets>";
    for (std::wstring const& w : widgets)
        text += w;
    return text + L"</Widgets></GetDashboardStatistics></Body></Envelope>";
}

// The request element of the body, as the activity selects it.
std::list<SmartPtr<IWidget>> ReadWidgets(SmartPtr<IDashboardService> const& service, std::wstring const& body)
{
    // Calls the static reader directly, with no runtime and no message, so a test sees its
    // exceptions first hand. The widgets returned are made but not yet serialized.
    xml::pdocument document;
    EXPECT_TRUE(document.put_xml_text(body));
    return CGetDashboardStatisticsActivity::ReadWidgetQueries(service,
                                                              document.get_node(L"//GetDashboardStatistics"));
}

std::string DescribeQuery(CWidgetQuery const& q)
{
    // One line for the whole query, so that a failed comparison shows all fields at once. The
    // flags have fixed places: value and list without sequence read "v-l".
    return as_string(q.type) + " begin=" + std::to_string(static_cast<long long>(q.begin)) +
           " count=" + std::to_string(q.count) + " step=" + std::to_string(q.step) +
           " sources=" + std::to_string(q.sourceCount) + " flags=" + (q.value ? "v" : "-") +
           (q.sequence ? "s" : "-") + (q.list ? "l" : "-");
}

// Reads the text as local time, so the number depends on the time zone of the machine. Expected
// values are therefore computed with it rather than written as constants.
long long Local(char const* text) { return static_cast<long long>(_time_t::mktime(std::string(text))); }

TEST(DashboardQueries, EachWidgetBecomesAQueryInDocumentOrder)
{
    struct Case {
        char const* what;
        std::wstring widget;
        CWidgetQuery expected;
    };
    // The last three arguments are the flags value, sequence and list, in that order.
    auto query = [](wchar_t const* type, long long begin, int count, int step, int sources, bool v, bool s, bool l) {
        CWidgetQuery q;
        q.type = type;
        q.begin = _time_t(begin);
        q.count = count;
        q.step = step;
        q.sourceCount = sources;
        q.value = v;
        q.sequence = s;
        q.list = l;
        return q;
    };
    long long const begin = Local("2026-03-04T05:06:07.000");
    // If this text could not be read, begin would equal the invalid time, and the case of a begin
    // in another form would no longer differ from the others.
    ASSERT_NE(_time_t::invalid, begin);
    // The response type is cut at semicolons, blanks are dropped and case is ignored: " Value
    // ;LIST;list" sets value and list, and "se quence" still counts as sequence. Names match as a
    // whole, so "values" sets nothing. A count of -3 and a step of 0 pass through unchanged; the
    // reader does not judge ranges.
    Case const cases[] = {
        {"blanks and capitals, a name twice", WidgetXml(L"Alerts", L" Value ;LIST;list", L"2026-03-04T05:06:07.000"),
         query(L"Alerts", begin, 4, 3600, 2, true, false, true)},
        {"all", WidgetXml(L"AlertUsers", L"all", L"2026-03-04T05:06:07.000", 7, 60, 5),
         query(L"AlertUsers", begin, 7, 60, 5, true, true, true)},
        {"all beside a name", WidgetXml(L"x", L"ALL;value", L"2026-03-04T05:06:07.000"),
         query(L"x", begin, 4, 3600, 2, true, true, true)},
        {"blanks inside a name", WidgetXml(L"x", L"se quence", L"2026-03-04T05:06:07.000"),
         query(L"x", begin, 4, 3600, 2, false, true, false)},
        {"unknown names only", WidgetXml(L"x", L"values;;", L"2026-03-04T05:06:07.000"),
         query(L"x", begin, 4, 3600, 2, false, false, false)},
        // The type goes to the service as it was written.
        {"type kept as written", WidgetXml(L" Critical Alerts ", L"list", L"2026-03-04T05:06:07.000"),
         query(L" Critical Alerts ", begin, 4, 3600, 2, false, false, true)},
        {"begin of another form: the invalid time", WidgetXml(L"x", L"value", L"04.03.2026 05:06"),
         query(L"x", _time_t::invalid, 4, 3600, 2, true, false, false)},
        {"numbers typed by the sender",
         L"<Widget><Type>t</Type><ResponseType>list</ResponseType><Period><Begin>2026-03-04T05:06:07.000</Begin>"
         L"<Count dt:dt=\"int\" xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">-3</Count><Step>0</Step>"
         L"<SourceCount>12</SourceCount></Period></Widget>",
         query(L"t", begin, -3, 0, 12, false, false, true)},
    };
    SmartPtr<CScriptedDashboard> const service(
        new CScriptedDashboard([](CWidgetQuery const& q) { return Widget(Framed({}), q); }));
    std::vector<std::wstring> widgets;
    // All cases travel in one request, so the query at position i must belong to case i. That is
    // how the document order is checked.
    for (Case const& c : cases)
        widgets.push_back(c.widget);
    EXPECT_EQ(std::size(cases), ReadWidgets(SmartPtr<IDashboardService>(service), RequestXml(widgets)).size());
    std::vector<CWidgetQuery> const got = service->Queries();
    // Stops here on a different count, since the loop below uses the position in one list as an
    // index into the other.
    ASSERT_EQ(std::size(cases), got.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(DescribeQuery(cases[i].expected), DescribeQuery(got[i])) << cases[i].what;

    // Widgets without a widget; "Widgets/Widget" is read below the request
    // element only.
    EXPECT_TRUE(ReadWidgets(SmartPtr<IDashboardService>(service), RequestXml({})).empty());
    EXPECT_TRUE(ReadWidgets(SmartPtr<IDashboardService>(service),
                     L"<GetDashboardStatistics><Other><Widgets>" + WidgetXml(L"x", L"all", L"2026-01-01T00:00:00") +
                         L"</Widgets></Other></GetDashboardStatistics>")
                    .empty());
    // The count of queries has not moved, so neither of the two requests above reached the
    // service.
    EXPECT_EQ(got.size(), service->Queries().size());
}

TEST(DashboardQueries, IncompleteWidgetsAndMissingPiecesRaise)
{
    SmartPtr<CScriptedDashboard> const service(
        new CScriptedDashboard([](CWidgetQuery const& q) { return Widget(Framed({}), q); }));
    SmartPtr<IDashboardService> const dashboard(service);
    std::wstring const good = WidgetXml(L"x", L"all", L"2026-01-01T00:00:00.000");

    // Without a period: the invalid-operation error of the reader, text 11.
    try {
        // The first widget is complete, so the error shows that a later incomplete one still fails
        // the whole read.
        ReadWidgets(dashboard, RequestXml({good, WidgetXml(L"x", L"all", L"", 1, 1, 1, false)}));
        // Without this line a read that raised nothing would pass unnoticed, because the checks
        // stand in the catch block.
        ADD_FAILURE() << "read";
    } catch (EGeneric const& e) {
        // The holder sorts the caught error into its kind; the details are then read from the
        // error itself by name.
        qe::CExceptionHolder const holder(e);
        EXPECT_TRUE(holder.IsInvalidOperationException());
        EXPECT_EQ(kRead, e.get_value("InvalidOperationName").as_wstring());
        EXPECT_EQ(meridot_test::LoadText(VelixServer::msg::RequestBodyNotValid), e.get_value("Description").as_wstring());
        EXPECT_EQ(as_string(kRead), e.get_value("SourceFunction").as_string());
    }

    // Each required child in turn left out.
    struct Missing {
        char const* what;
        std::wstring widget;
    } const missing[] = {
        {"Type", L"<Widget><ResponseType>all</ResponseType><Period><Begin>2026-01-01T00:00:00</Begin><Count>1</Count>"
                 L"<Step>1</Step><SourceCount>1</SourceCount></Period></Widget>"},
        {"ResponseType", L"<Widget><Type>x</Type><Period><Begin>2026-01-01T00:00:00</Begin><Count>1</Count>"
                         L"<Step>1</Step><SourceCount>1</SourceCount></Period></Widget>"},
        {"Begin", L"<Widget><Type>x</Type><ResponseType>all</ResponseType><Period><Count>1</Count>"
                  L"<Step>1</Step><SourceCount>1</SourceCount></Period></Widget>"},
        {"SourceCount", L"<Widget><Type>x</Type><ResponseType>all</ResponseType><Period><Begin>2026-01-01T00:00:00"
                        L"</Begin><Count>1</Count><Step>1</Step></Period></Widget>"},
        {"a typed count that is no number",
         L"<Widget><Type>x</Type><ResponseType>all</ResponseType><Period><Begin>2026-01-01T00:00:00</Begin>"
         L"<Count dt:dt=\"int\" xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">many</Count><Step>1</Step>"
         L"<SourceCount>1</SourceCount></Period></Widget>"},
    };
    // Here any error of the framework will do, unlike the missing period above, which has to be an
    // invalid-operation error with its own text.
    for (Missing const& m : missing)
        EXPECT_THROW(ReadWidgets(dashboard, RequestXml({m.widget})), EGeneric) << m.what;

    // No service, no request element, no widget from the service.
    EXPECT_THROW(ReadWidgets(SmartPtr<IDashboardService>(), RequestXml({good})), EGeneric);
    EXPECT_THROW(ReadWidgets(dashboard, L"<Other/>"), EGeneric);
    // A service may answer with a null widget. The reader has to raise at that point, since a null
    // pointer in the list would only be met later, when the widget is to be written.
    SmartPtr<IDashboardService> const empty(
        new CScriptedDashboard([](CWidgetQuery const&) { return SmartPtr<IWidget>(); }));
    try {
        ReadWidgets(empty, RequestXml({good}));
        ADD_FAILURE() << "read";
    } catch (EGeneric const& e) {
        EXPECT_TRUE(qe::CExceptionHolder(e).IsNullPointerException());
    }
}

// The root takes the request and keeps what the activity answers.
class CDashboardRoot : public CSequenceActivity {
public:
    static SmartPtr<CDependencyProperty> const& Property(wchar_t const* name)
    {
        // Registered once, on first use, and shared by all roots. The constructor and the lookup
        // by name therefore work with the same three property objects.
        static std::vector<SmartPtr<CDependencyProperty>> const all = [] {
            std::vector<SmartPtr<CDependencyProperty>> list;
            for (wchar_t const* n : {L"Message", L"OutMessage", L"Exception"})
                list.push_back(CDependencyProperty::Register(n, new CValuePropertyMetadata, false));
            return list;
        }();
        for (auto const& p : all)
            if (p->GetName() == name)
                return p;
        // An unknown name is a mistake in the test itself, so it raises instead of returning a
        // null property.
        throw std::logic_error("no such property");
    }
    CDashboardRoot() : CSequenceActivity(2)
    {
        // Attaches the shared properties to this instance. The schema links the dashboard
        // activity's properties to them under the same names.
        for (wchar_t const* n : {L"Message", L"OutMessage", L"Exception"})
            RegisterProperty(Property(n));
    }
};

// The outcome of one request. Ask checks that exactly one of the two pointers is set.
struct Answer {
    SmartPtr<velix::messaging::IMessage> reply;
    SmartPtr<qe::CExceptionHolder> exception;
};

// Runs the activity inside a small workflow on the runtime. UseService chooses the dashboard
// service, Ask sends one request and sorts the outputs into an Answer, and FailureTraces tells how
// many failures have been logged so far. The service has to be chosen before Ask, as the activity
// looks it up in the runtime.
class DashboardRequest : public drumlet_test::RuntimeFixture {
protected:
    void SetUp() override
    {
        // Must come first: the lines below put services, factories and a schema into the runtime
        // the base class provides.
        RuntimeFixture::SetUp();
        // The trace service is replaced by a recorder, so that the tests can count the lines the
        // activity logs.
        runtime->RemoveService(typeid(qe::ITraceService));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_manager = velix::network::CreateCommunicationManager(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        // The names given to the factories are the ones the schema nodes below use to ask for
        // their activities.
        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(L"DashboardRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CDashboardRoot>));
        activities->Add(CGetDashboardStatisticsActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CGetDashboardStatisticsActivity>));

        using drumlet_test::Linked;
        using drumlet_test::Node;
        SmartPtr<CSchemaNode> const dashboard = Node(CGetDashboardStatisticsActivity::m_name, L"Dashboard");
        // Each property of the activity is tied to the root's property of the same name. Message
        // comes in from the arguments of the run; OutMessage and Exception go back through the
        // root and appear among the outputs that Ask reads.
        for (wchar_t const* p : {L"Message", L"OutMessage", L"Exception"})
            Linked(dashboard, L"Root", p, p);
        AddSchema(L"dashboard", Node(L"DashboardRoot", L"Root", {dashboard}));
    }
    void TearDown() override
    {
        // The runtime goes first, because it holds a service built on the manager that is disposed
        // next.
        RuntimeFixture::TearDown();
        m_manager->Dispose();
    }

    // Replaces the dashboard service between requests of one test. A null pointer leaves the
    // runtime without any, which the first failure case needs.
    void UseService(SmartPtr<qe::IService> const& service)
    {
        runtime->RemoveService(typeid(IDashboardService));
        if (service)
            runtime->AddService(typeid(IDashboardService), service);
    }

    Answer Ask(std::wstring const& body)
    {
        meridot_test::Request request;
        request.action = L"GetDashboardStatistics";
        request.body = body;
        drumlet_test::Ending const ending =
            RunToEnd(L"dashboard", {{L"Message", _value_t(meridot_test::Compose(request))}});
        // A failure inside the activity has to arrive as an output. A workflow that was terminated
        // means the exception escaped, so that counts as an error here.
        EXPECT_FALSE(ending.terminated) << ending.description;
        Answer answer;
        auto const out = ending.outputs.find(L"OutMessage");
        // An output can be absent or present without a value; in both cases the pointer stays
        // null.
        if (out != ending.outputs.end() && out->second.has_value())
            answer.reply = value_cast<SmartPtr<velix::messaging::IMessage>>(out->second);
        auto const exception = ending.outputs.find(L"Exception");
        if (exception != ending.outputs.end() && exception->second.has_value())
            answer.exception = value_cast<SmartPtr<qe::CExceptionHolder>>(exception->second);
        // Exactly one of the two, and a failure traced once per request.
        EXPECT_NE(!answer.reply, !answer.exception);
        return answer;
    }

    std::size_t FailureTraces()
    {
        std::size_t n = 0;
        // A search from the end limited to position 0 is a test for the start of the text. The
        // recorder is not emptied between requests, so within one test the number keeps growing.
        for (auto const& [category, text] : m_trace->Lines())
            if (text.rfind(kDashboardPrefix, 0) == 0 && category == qe::ITraceService::Exception)
                ++n;
        return n;
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<meridot_test::CTraceLines> m_trace{new meridot_test::CTraceLines};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

// Every serializer operation, in the order and nesting a widget chooses.
void EveryOperation(IWidgetSerialize& s, CWidgetQuery const&)
{
    s.BeginMainRow();
    s.WriteValue(42);
    s.WriteColumn(0, 5);
    s.WriteColumn(1, -7);
    s.EndMainRow();
    // The row numbers run 3, 0, 1, 2, 4 on purpose: the expected reply has them in this same
    // order, so rows are neither sorted nor renumbered.
    s.BeginRow(3);
    s.WriteColumn(0, 17);
    s.EndRow();
    s.BeginRow(0);
    // The source is written before the value here, and the reply keeps that order, as it follows
    // the calls.
    s.WriteObjectSource(CWidgetObjectSource{L"S-1-5-21-9-1001", L"Service", L"Vantorel", L"pc1.alpha.test"});
    s.WriteValue(2);
    s.EndRow();
    s.BeginRow(1);
    s.WriteUserSource(CWidgetUserSource{L"anna", L"ALPHA"});
    // With a domain the description becomes ALPHA\anna. The next row has no domain, and there the
    // description is the name alone, with no backslash.
    s.EndRow();
    s.BeginRow(2);
    s.WriteUserSource(CWidgetUserSource{L"local", L""});
    s.EndRow();
    s.BeginRow(4);
    // Holds characters that XML reserves, to check that the serializer escapes them.
    s.WriteTextSource(L"p & <q>");
    s.EndRow();
}

TEST_F(DashboardRequest, WidgetsWriteTheReplyThroughEveryOperation)
{
    // The type "Every" runs all operations; the other two widgets write a frame only, so their
    // "Data" stays empty.
    SmartPtr<CScriptedDashboard> const service(new CScriptedDashboard([](CWidgetQuery const& q) {
        return Widget(Framed(q.type == L"Every" ? Script(&EveryOperation) : Script()), q);
    }));
    UseService(SmartPtr<qe::IService>(service));
    Answer const answer = Ask(RequestXml({WidgetXml(L"Every", L" Value ;LIST;list", L"2026-01-01T00:00:00.000"),
                                          WidgetXml(L"Empty", L"all", L"2026-01-02T03:04:05.000", 24, 60, 3),
                                          WidgetXml(L"Odd", L"nothing", L"yesterday", 1, 1, 1)}));
    ASSERT_TRUE(answer.reply);
    EXPECT_EQ(L"GetDashboardStatistics.Response", answer.reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(velix::messaging::GetMessageDefaultVersion(), answer.reply->GetVersion());

    std::wstring const dt = L" dt:dt=\"int\"";
    std::wstring const str = L" dt:dt=\"string\"";
    // Builds the expected start of a widget. The response type is written from the flags, not
    // echoed: " Value ;LIST;list" comes back as "value;list", "all" as all three names, and
    // "nothing" as an empty element.
    auto const header = [&](wchar_t const* type, wchar_t const* begin, int count, int step, int sources,
                            wchar_t const* responseType) {
        return L"<Widget><Type" + str + L">" + type + L"</Type><Period><Begin dt:dt=\"dateTime\">" + begin +
               L"</Begin><Count" + dt + L">" + std::to_wstring(count) + L"</Count><Step" + dt + L">" +
               std::to_wstring(step) + L"</Step><SourceCount" + dt + L">" + std::to_wstring(sources) +
               L"</SourceCount></Period><ResponseType" + str +
               (*responseType ? L">" + std::wstring(responseType) + L"</ResponseType>" : std::wstring(L"/>"));
    };
    // The whole body is compared as one text, so element order, type attributes and the single
    // namespace declaration on the root are all fixed. The begin comes back in the form it was
    // sent, less its milliseconds.
    std::wstring const expected =
        L"<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        L"<GetDashboardStatistics.Response xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><Widgets>" +
        header(L"Every", L"2026-01-01T00:00:00", 4, 3600, 2, L"value;list") +
        L"<Data><MainRow><Value" + dt + L">42</Value><Col index=\"0\"><Value" + dt +
        L">5</Value></Col><Col index=\"1\"><Value" + dt + L">-7</Value></Col></MainRow>"
        L"<Row index=\"3\"><Col index=\"0\"><Value" + dt + L">17</Value></Col></Row>"
        L"<Row index=\"0\"><Source><Description" + str + L">pc1.alpha.test</Description>"
        L"<ZemObject id=\"S-1-5-21-9-1001\" CSID=\"S-1-5-21-9-1001\" type=\"Vantorel\" class=\"Service\" "
        L"hostName=\"pc1.alpha.test\"/></Source><Value" + dt + L">2</Value></Row>"
        L"<Row index=\"1\"><Source><Description" + str + L">ALPHA\\anna</Description><User><Domain" + str +
        L">ALPHA</Domain><Name" + str + L">anna</Name></User></Source></Row>"
        L"<Row index=\"2\"><Source><Description" + str + L">local</Description><User><Domain" + str +
        L"/><Name" + str + L">local</Name></User></Source></Row>"
        L"<Row index=\"4\"><Source><Description" + str + L">p &amp; &lt;q&gt;</Description></Source></Row>"
        L"</Data></Widget>" +
        header(L"Empty", L"2026-01-02T03:04:05", 24, 60, 3, L"value;sequence;list") + L"<Data/></Widget>" +
        // The invalid time as the XML layer writes it: the zero date.
        header(L"Odd", L"1899-12-30T00:00:00", 1, 1, 1, L"") + L"<Data/></Widget>"
        L"</Widgets></GetDashboardStatistics.Response>";
    // Compared without the line breaks the body may carry.
    std::wstring body = answer.reply->GetBody();
    // Removes line breaks wherever they stand. That is harmless here because no value in the
    // expected text contains one.
    std::erase(body, L'\n');
    std::erase(body, L'\r');
    EXPECT_EQ(expected, body);
    EXPECT_EQ(0u, FailureTraces());

    // A request with no widget gets an empty list.
    Answer const none = Ask(RequestXml({}));
    ASSERT_TRUE(none.reply);
    xml::pdocument reply;
    ASSERT_TRUE(reply.put_xml_text(none.reply->GetBody()));
    // The list element is there even when it has no widgets, so an empty request is answered and
    // not treated as a failure.
    EXPECT_EQ(L"<Widgets/>", reply.get_checked_node(L"/GetDashboardStatistics.Response/Widgets").get_xml().wstr());
}

TEST_F(DashboardRequest, FailuresEndTheWholeRequestInException)
{
    std::wstring const good = WidgetXml(L"Good", L"value", L"2026-01-01T00:00:00.000");
    // Makes a service that answers by widget type: "Good" writes a value, "Refused" raises an
    // argument error, "None" yields no widget, and any other type runs the script passed in.
    auto const scripted = [](Script second) {
        return SmartPtr<qe::IService>(new CScriptedDashboard([second](CWidgetQuery const& q) {
            if (q.type == L"Good")
                return Widget(Framed([](IWidgetSerialize& s, CWidgetQuery const&) { s.WriteValue(1); }), q);
            if (q.type == L"Refused")
                qe::Guard::ThrowArgumentException(L"type", L"refused by the service");
            if (q.type == L"None")
                return SmartPtr<IWidget>();
            return Widget(second, q);
        }));
    };
    // Its second script is empty and must not run. The cases that use this service ask for "Good",
    // "Refused" and "None" only.
    SmartPtr<qe::IService> const plain = scripted({});
    struct Case {
        char const* what;
        SmartPtr<qe::IService> service;
        std::wstring body;
        // Takes a member function of the holder as well as a lambda; std::function calls either
        // with the holder as its argument.
        std::function<bool(qe::CExceptionHolder const&)> kind;
        wchar_t const* operation; // of an invalid-operation error
    } const cases[] = {
        {"no dashboard service", nullptr, RequestXml({good}), &qe::CExceptionHolder::IsServiceNotFoundException},
        // The checked cast of the service pointer: its own bad-cast error,
        // naming the type it wanted.
        {"another service under the dashboard's type", SmartPtr<qe::IService>(new CNotADashboard), RequestXml({good}),
         [](qe::CExceptionHolder const& h) {
             // None of the holder's kinds is used for this error, so it is recognised by the
             // target type it names.
             _value_t const to = h.GetException().get_value("To");
             return to.has_value() && to.as_string() == IDashboardService::TypeName;
         }},
        {"body not XML", plain, L"<GetDashboardStatistics>", &qe::CExceptionHolder::IsInvalidOperationException,
         kExecute},
        {"no dashboard request in the body", plain, L"<GetZemHierarchy><Widgets/></GetZemHierarchy>",
         &qe::CExceptionHolder::IsInvalidOperationException, kExecute},
        {"a widget without a period", plain,
         RequestXml({good, WidgetXml(L"Good", L"value", L"", 1, 1, 1, false)}),
         &qe::CExceptionHolder::IsInvalidOperationException, kRead},
        {"the service refuses the second widget", plain,
         RequestXml({good, WidgetXml(L"Refused", L"value", L"2026-01-01T00:00:00.000")}),
         &qe::CExceptionHolder::IsArgumentException},
        {"the service has no widget", plain, RequestXml({good, WidgetXml(L"None", L"value", L"2026-01-01")}),
         &qe::CExceptionHolder::IsNullPointerException},
        {"a widget fails as it writes",
         scripted(Framed([](IWidgetSerialize& s, CWidgetQuery const&) {
             // The row is still open when the error is raised, and the first widget has already
             // been read in full. The half-written reply must not come out.
             s.BeginRow(0);
             qe::Guard::ThrowInvalidOperationException(L"toy widget");
         })),
         RequestXml({good, WidgetXml(L"Bad", L"value", L"2026-01-01T00:00:00.000")}),
         &qe::CExceptionHolder::IsInvalidOperationException, L"toy widget"},
        {"a widget closes more than it opened",
         scripted([](IWidgetSerialize& s, CWidgetQuery const& q) {
             // One BeginWidget is followed by three EndWidget calls. The script is not framed,
             // since Framed would add a begin and an end of its own.
             s.BeginWidget(q);
             for (int i = 0; i < 3; ++i)
                 s.EndWidget();
         }),
         RequestXml({WidgetXml(L"Bad", L"value", L"2026-01-01T00:00:00.000")}),
         &qe::CExceptionHolder::IsInvalidOperationException,
         L"VelixServer::CGetDashboardStatisticsActivity::WidgetSerialize"},
    };
    std::size_t traces = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The runtime stays the same for all cases and only the service changes, so each case also
        // shows that the failure before it left the runtime usable.
        UseService(c.service);
        Answer const answer = Ask(c.body);
        EXPECT_FALSE(answer.reply);
        // Has to stop the test when there is no exception, because the lines below dereference it.
        ASSERT_TRUE(answer.exception);
        EXPECT_TRUE(c.kind(*answer.exception)) << answer.exception->GetException().what();
        if (c.operation) {
            EGeneric const& e = answer.exception->GetException();
            EXPECT_EQ(c.operation, e.get_value("InvalidOperationName").as_wstring());
            // Compares pointers, not texts. This works because the cases store the arrays kExecute
            // and kRead themselves; an operation given as a literal skips these checks.
            if (c.operation == kExecute || c.operation == kRead) {
                EXPECT_EQ(meridot_test::LoadText(VelixServer::msg::RequestBodyNotValid),
                          e.get_value("Description").as_wstring());
                EXPECT_EQ(as_string(c.operation), e.get_value("SourceFunction").as_string());
            }
        }
        // The expected count is a running total: after the third case there must be three lines. A
        // failure logged twice, or not at all, shows up at once.
        EXPECT_EQ(++traces, FailureTraces());
    }
}

// The real dashboard service over alert records in a private database.
class DashboardOnDatabase : public DashboardRequest {
protected:
    void SetUp() override
    {
        // The base class comes first, because UseService below needs its runtime.
        DashboardRequest::SetUp();
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(dorvel_test::LocatorWith(m_sink), 1, dbc::ServerTypeMSSQL,
                                              Wide(m_cluster.Superuser()), qe::SecureBuf<wchar_t>(password),
                                              Wide(m_cluster.SocketFolder()), Wide(m_db.Name()));
        m_pool->Connect();
        UseService(SmartPtr<qe::IService>(new VelixServer::CDashboardService(
            nullptr, m_pool, Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-9"))));
        // The request names its period in local time; the records are kept
        // in UTC, so they are placed from the period's own start.
        m_begin = Local("2026-01-01T00:00:00.000");
        ASSERT_NE(_time_t::invalid, m_begin);
        // The third column is the minute after the period's start. Minutes -30 and 250 lie outside
        // the 240 minutes of the period, which leaves eight records: 3, 3, 1 and 1 in its four
        // hours. Agent 1 has four of them, agent 2 three and agent 3 one; u1 has four, u3 three
        // and u2 one. No two agents and no two users tie, so the ranking is definite.
        Sql("insert into client (clientid, clientclass, clienttype, msid, mname) values "
            "(1, 'Service', 'Vantorel', 'S-1-5-21-1', 'pc1'), (2, 'Service', 'Vantorel', 'S-1-5-21-2', 'pc2'), "
            "(3, 'Service', 'Vantorel', 'S-1-5-21-3', 'pc3');"
            "insert into ua (uaid, clientid, eventlogtype, timegenerated, username, userdomainname, threatlevel, "
            "eventid) select id, c, 1, " + At("m * 60") + ", u, d, tl, 1 from (values "
            "(1, 1, 10, 'u1', 'D', 3), (2, 1, 20, 'u1', 'D', 3), (3, 1, 70, 'u2', 'D', 1), "
            "(4, 1, 130, 'u1', 'D', 0), (5, 2, 15, 'u3', '', 0), (6, 2, 75, 'u3', '', 3), "
            "(7, 2, 80, 'u3', '', 1), (8, 3, 230, 'u1', 'D', 3), (9, 1, -30, 'u1', 'D', 3), "
            "(10, 1, 250, 'u1', 'D', 3)) as t(id, c, m, u, d, tl);");
    }
    void TearDown() override
    {
        m_pool->Disconnect();
        DashboardRequest::TearDown();
    }

    // The UTC timestamp the given seconds after the period's start.
    std::string At(std::string const& seconds) const
    {
        // The argument is SQL text and is placed in the statement as it stands, so it can be a
        // number or an expression over columns. At("m * 60") gives every inserted row its own
        // time, because the multiplication binds before the addition.
        return "(timestamp 'epoch' + (" + std::to_string(m_begin) + " + " + seconds + ") * interval '1 second')";
    }
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        // A failed statement is reported together with its text, but whatever was printed is still
        // returned and the test goes on.
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        // The line feeds at the end are removed so that a count can be compared with the text of
        // an XML element.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // The same numbers by a plain query: the records of the hours [from, to).
    std::wstring Count(std::string const& where, int from = 0, int to = 4)
    {
        // The end of the range is excluded, so a record on the hour counts in one hour only.
        // Count("true", 1, 2) covers the seconds 3600 to 7199 and finds the records at minutes 70,
        // 75 and 80, which is 3. The condition is joined with "and", so one containing "or" would
        // need its own parentheses.
        return Wide(Sql("select count(*) from ua where timegenerated >= " + At(std::to_string(from * 3600)) +
                        " and timegenerated < " + At(std::to_string(to * 3600)) + " and " + where));
    }

    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    // Declared before the pool and so destroyed after it: the pool's pointer is released while the
    // database object still exists.
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    long long m_begin = 0;
};

std::wstring TextAt(xml::pnode const& node, wchar_t const* path)
{
    return node.get_checked_node(path).get_text().wstr();
}

TEST_F(DashboardOnDatabase, TheServiceAnswersEachWidgetOfTheRequest)
{
    // Each widget asks for a different part of the answer: the first for totals and hours, the
    // second for ranked rows, the third for everything. The third type is written in small letters
    // and is still known to the service.
    Answer const answer = Ask(RequestXml({WidgetXml(L"Alerts", L"value;sequence", L"2026-01-01T00:00:00.000"),
                                          WidgetXml(L"AlertUsers", L"list", L"2026-01-01T00:00:00.000", 4, 3600, 3),
                                          WidgetXml(L"alertagents", L"ALL", L"2026-01-01T00:00:00.000", 4, 3600, 1)}));
    ASSERT_TRUE(answer.reply) << answer.exception->GetException().what();
    xml::pdocument reply;
    ASSERT_TRUE(reply.put_xml_text(answer.reply->GetBody()));
    xml::pnodelist widgets = reply >> xml::nodelist(L"/GetDashboardStatistics.Response/Widgets/Widget");
    // The widgets are taken by position below, so a different number has to stop the test here.
    ASSERT_EQ(3, widgets.length());

    // Counted over the period, and per hour.
    xml::pnode const alerts = widgets.item(0);
    EXPECT_EQ(L"Alerts", TextAt(alerts, L"Type"));
    EXPECT_EQ(L"value;sequence", TextAt(alerts, L"ResponseType"));
    // Eight records lie in the period, and the hourly columns below must show 3, 3, 1 and 1.
    EXPECT_EQ(Count("true"), TextAt(alerts, L"Data/MainRow/Value"));
    EXPECT_EQ(4, (alerts >> xml::nodelist(L"Data/MainRow/Col")).length());
    for (int h = 0; h < 4; ++h)
        EXPECT_EQ(Count("true", h, h + 1),
                  TextAt(alerts, (L"Data/MainRow/Col[@index='" + std::to_wstring(h) + L"']/Value").c_str()))
            << h;

    // Users with most alerts first, a user of no domain by name alone.
    xml::pnode const users = widgets.item(1);
    struct User {
        wchar_t const* description;
        wchar_t const* domain;
        // The order follows the counts: u1 with 4 alerts, u3 with 3, u2 with 1.
        wchar_t const* name;
    } const expectedUsers[] = {{L"D\\u1", L"D", L"u1"}, {L"u3", L"", L"u3"}, {L"D\\u2", L"D", L"u2"}};
    xml::pnodelist rows = users >> xml::nodelist(L"Data/Row");
    ASSERT_EQ(3, rows.length());
    for (LONG i = 0; i < rows.length(); ++i) {
        xml::pnode const row = rows.item(i);
        User const& u = expectedUsers[i];
        // The row index is the rank, counted from 0.
        EXPECT_EQ(std::to_wstring(i), row.get_checked_attribute(L"index").get_text().wstr());
        EXPECT_EQ(u.description, TextAt(row, L"Source/Description"));
        EXPECT_EQ(u.domain, TextAt(row, L"Source/User/Domain"));
        EXPECT_EQ(u.name, TextAt(row, L"Source/User/Name"));
        // The name alone is enough to select a user's records, since no name occurs under two
        // domains in the test data.
        EXPECT_EQ(Count("username = '" + as_string(u.name) + "'"), TextAt(row, L"Value"));
    }

    // The agent with most alerts, as a model object, with its value and
    // hourly columns.
    xml::pnode const agents = widgets.item(2);
    EXPECT_EQ(L"alertagents", TextAt(agents, L"Type"));
    EXPECT_EQ(L"value;sequence;list", TextAt(agents, L"ResponseType"));
    // For this widget the main value is the number of different agents with alerts, here 3, and
    // not the number of alerts. The request asks for one source, which limits the rows but not
    // this value.
    EXPECT_EQ(Wide(Sql("select count(distinct clientid) from ua where timegenerated >= " + At("0") +
                       " and timegenerated < " + At("4 * 3600"))),
              TextAt(agents, L"Data/MainRow/Value"));
    ASSERT_EQ(1, (agents >> xml::nodelist(L"Data/Row")).length());
    xml::pnode const agent = agents.get_checked_node(L"Data/Row[@index='0']");
    EXPECT_EQ(L"pc1", TextAt(agent, L"Source/Description"));
    xml::pnode const object = agent.get_checked_node(L"Source/ZemObject");
    // The SID of the client record serves as both id and CSID, and its machine name as the host
    // name.
    EXPECT_EQ(L"<ZemObject id=\"S-1-5-21-1\" CSID=\"S-1-5-21-1\" type=\"Vantorel\" class=\"Service\" hostName=\"pc1\"/>",
              object.get_xml().wstr());
    EXPECT_EQ(Count("clientid = 1"), TextAt(agent, L"Value"));
    // Agent 1 has 2, 1, 1 and 0 alerts in the four hours, so the last pass also checks that an
    // hour without alerts still has its column, with the value 0.
    for (int h = 0; h < 4; ++h)
        EXPECT_EQ(Count("clientid = 1", h, h + 1),
                  TextAt(agent, (L"Col[@index='" + std::to_wstring(h) + L"']/Value").c_str()))
            << h;
    EXPECT_EQ(0u, FailureTraces());
}

TEST_F(DashboardOnDatabase, WhatTheServiceRefusesFailsTheRequest)
{
    // The activity's reader lets all three through: an unknown type is passed on as written, a
    // begin of another form becomes the invalid time, and a step of 0 stays 0. It is the service
    // that refuses them.
    struct Case {
        char const* what;
        std::wstring widget;
    } const cases[] = {
        {"an unknown widget type", WidgetXml(L"Weather", L"value", L"2026-01-01T00:00:00.000")},
        {"a begin of another form", WidgetXml(L"Alerts", L"value", L"1 January 2026")},
        {"no step", WidgetXml(L"Alerts", L"value", L"2026-01-01T00:00:00.000", 4, 0)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A valid widget goes first, so the test also shows that its answer is dropped when the
        // second one is refused.
        Answer const answer =
            Ask(RequestXml({WidgetXml(L"Alerts", L"value", L"2026-01-01T00:00:00.000"), c.widget}));
        EXPECT_FALSE(answer.reply);
        ASSERT_TRUE(answer.exception);
        // The service's argument error reaches the Exception output with its kind unchanged.
        EXPECT_TRUE(answer.exception->IsArgumentException()) << answer.exception->GetException().what();
    }
}

} // namespace
