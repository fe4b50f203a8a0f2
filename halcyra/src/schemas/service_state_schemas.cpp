// What the consoles learn of the state of things. "GetServiceInfo": an
// agent's own answer about itself, asked by the server it is connected to
// and relayed unchanged by each server above; only the agent's server
// journals. "GetDashboardStatistics": the dashboard's widgets in one reply.
// "NotifyDbState": this server's object, with its database state, posted to
// the monitoring consoles.

#include <string>

#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

void BuildGetServiceInfoSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = shape::kRoot;
    std::wstring const route = L"IsSubordinateRequestActivity";
    std::wstring const ask = L"GetServiceInfoActivity";
    std::wstring const complete = L"GetServiceInfoCompleteActivity";
    std::wstring const tracking = L"GetServiceInfoTrackingActivity";
    // Both branches send under this one Name; each branch's reply reads the
    // send of its own branch.
    std::wstring const send = L"SendMessage2ChildClientActivity";
    std::wstring const reply = L"ResponseMessageActivity";

    CSchemaBuilder b(L"GetServiceInfo", root);
    shape::IdentifyClient(b);
    b.Node(b.Root(), route, {{root, L"Exception", L"Exception"}, {root, L"Message", L"Message"}});
    // Exactly one condition holds, so no else branch.
    CSchemaBuilder::CIfElse const where = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);

    CSchemaBuilder::CSequence const here = b.Branch(where, L"IfSubordinateRequest", L"IsSubordinateRequestTrue");
    b.Node(here, ask, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(here, send,
           {{ask, L"ServiceMessage", L"SendMessage"}, {ask, L"ServiceKey", L"ClientKey"}, {root, L"Exception", L"Exception"}});
    b.Node(here, complete, {{send, L"RecvMessage", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(here, reply,
           {{complete, L"ResponseMessage", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Node(here, tracking, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    shape::Journal(b, here, tracking);

    CSchemaBuilder::CSequence const below = b.Branch(where, L"IfTransitiveRequest", L"IsSubordinateRequestFalse");
    b.Node(below, send,
           {{route, L"ChildServerKey", L"ClientKey"},
            {route, L"ChildServerMessage", L"SendMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(below, reply,
           {{send, L"RecvMessage", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Register(locator);
}

void BuildGetDashboardStatisticsSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = shape::kRoot;
    std::wstring const main = L"GetDashboardStatistics";
    CSchemaBuilder b(L"GetDashboardStatistics", root);
    b.Node(b.Root(), main, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), L"ResponseMessageActivity",
           {{root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {main, L"OutMessage", L"Message"},
            {root, L"Exception", L"Exception"}});
    b.Register(locator);
}

void BuildNotifyDbStateSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    // The root builds the notice before its child runs; no request, no reply.
    std::wstring const root = L"GetDbStateActivity";
    CSchemaBuilder b(L"NotifyDbState", root);
    shape::ConsoleEvent(b, b.Root(), root, L"TamselType", L"SendEventsActivity", L"OutMessage");
    b.Register(locator);
}

} // namespace VelixProgram
