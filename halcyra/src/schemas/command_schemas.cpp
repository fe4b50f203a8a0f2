// The schemas that carry commands to managed machines: "InvokeCommand", a
// console's command fanned out to this server's own agents or passed one
// server down towards them, and "ServerCommand", the server's own batch of
// prepared messages, sent and forgotten. And the commands the server
// answers itself: "JaCartaCommand", a token's flash challenge, journaled;
// "ServiceCommand", an agent's commands about itself (its recovery key).

#include <string>

#include "drumlet/factories.h"
#include "halcyra/velix_program.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/conditions.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/is_subordinate_request_activity.h"
#include "meridot/operation_context.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/send_activities.h"
#include "meridot/write_session_action_activity.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
using namespace VelixServer;

void BuildInvokeCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const subordinate = CIsSubordinateRequestActivity::m_name;
    std::wstring const invoke = L"InvokeCommandActivity";
    std::wstring const complete = L"InvokeCommandCompleteActivity";
    std::wstring const fanOut = CSendMessage2ClientsActivity::m_name;
    std::wstring const forward = CSendMessage2ChildClientActivity::m_name;

    CSchemaBuilder b(L"InvokeCommand", root);
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    b.Node(b.Root(), CCheckPrivilegesActivity::m_name,
           {{client, L"Action", L"Action"},
            {client, L"ClientSessionId", L"SessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    CSchemaBuilder::CIfElse const failed = b.IfElse(b.Root(), L"IfElseActivityException");
    b.Node(b.Branch(failed, L"IfExceptionOccured", CIsExceptionOccuredCondition::m_name),
           CResponseExceptionActivity::m_name,
           {{root, L"Exception", L"Exception"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"}});
    CSchemaBuilder::CSequence const allowed = b.ElseBranch(failed, L"IfNotExceptionOccured");
    b.Node(allowed, subordinate, {{root, L"Exception", L"Exception"}, {root, L"Message", L"Message"}});
    CSchemaBuilder::CIfElse const where = b.IfElse(allowed, L"IfElseTransitive");

    // The agents are this server's own: one request each, within the
    // balance window, and the replies merged into one answer.
    CSchemaBuilder::CSequence const local = b.Branch(where, L"IfSubordinateRequest", CIsSubordinateRequestTrue::m_name);
    b.Node(local, invoke,
           {{root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"},
            {client, L"ClientSessionId", L"SessionId"}});
    b.Node(local, fanOut,
           {{invoke, L"ServiceMessage", L"SendMessage"},
            {invoke, L"ServicesList", L"ObjectKeys"},
            {invoke, L"InvokeBalanceParameter", L"BalancingParameter"},
            {root, L"Exception", L"Exception"}});
    b.Node(local, complete,
           {{fanOut, L"Results", L"Results"},
            {client, L"Action", L"Action"},
            {root, L"Exception", L"Exception"},
            {invoke, L"CommandId", L"CommandId"},
            {invoke, L"ServicesList", L"ServicesList"},
            {root, L"Message", L"InMessage"}});
    b.Node(local, CResponseMessageActivity::m_name,
           {{complete, L"Message", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Node(local, CWriteSessionActionActivity::m_name,
           {{client, L"ClientSessionId", L"SessionId"},
            {complete, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    // Without the shared exception: the merged file goes whatever happened.
    b.NamedNode(local, CAsyncDeleteFilesActivity::m_name, L"DeleteTempFile", {{complete, L"TempFiles", L"Files"}});

    // The agents sit below a child server: the request goes one level down
    // and its answer comes back as it came.
    CSchemaBuilder::CSequence const down = b.Branch(where, L"IfTransitiveRequest", CIsSubordinateRequestFalse::m_name);
    b.Node(down, forward,
           {{subordinate, L"ChildServerKey", L"ClientKey"},
            {subordinate, L"ChildServerMessage", L"SendMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(down, CResponseMessageActivity::m_name,
           {{forward, L"RecvMessage", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});

    // After either branch, and after an error reply too.
    b.Node(b.Root(), CDeleteMessageFilesActivity::m_name, {{root, L"Message", L"Message"}});
    b.Register(locator);
}

void BuildServerCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    // The root takes the targets and their messages from the command
    // service and the balance window from the collection setting.
    std::wstring const root = L"ServerCommandRootActivity";
    CSchemaBuilder b(L"ServerCommand", root);
    b.Node(b.Root(), CSendMessage2ClientsActivity::m_name,
           {{root, L"MessagesList", L"SendMessages"},
            {root, L"ServicesList", L"ObjectKeys"},
            {root, L"BalancingParameter", L"BalancingParameter"},
            {root, L"Exception", L"Exception"}});
    b.Register(locator);
}

void BuildJaCartaCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    namespace shape = detail::shape;
    std::wstring const main = L"JaCartaCommandActivity";
    CSchemaBuilder b(L"JaCartaCommand", shape::kRoot);
    shape::IdentifyClient(b);
    b.Node(b.Root(), main, {{shape::kRoot, L"Message", L"Message"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::Journal(b, b.Root(), main);
    shape::MessageReply(b, b.Root(), main);
    b.Register(locator);
}

void BuildServiceCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    namespace shape = detail::shape;
    std::wstring const main = L"ServiceCommandActivity";
    CSchemaBuilder b(L"ServiceCommand", shape::kRoot);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E1);
    b.Node(split.allowed, main, {{shape::kRoot, L"Message", L"InMessage"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::MessageReply(b, split.allowed, main);
    shape::DeleteMessageFiles(b, split.allowed);
    b.Register(locator);
}

} // namespace VelixProgram
