// "CollectEventLog": a console orders event logs collected now from a set of
// agents. Once the caller may, the agents of this server are sent the
// collection order within the collection balance window, the collection is
// journaled before and after, and the console gets the merged answer; for
// agents below a child server the request goes one level down instead.

#include <string>

#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/collect_complete_activity.h"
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

void BuildCollectEventLogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const subordinate = CIsSubordinateRequestActivity::m_name;
    std::wstring const begin = L"CollectBeginActivity";
    std::wstring const collect = L"CollectActivity";
    std::wstring const fanOut = CSendMessage2ClientsActivity::m_name;
    std::wstring const complete = CCollectCompleteActivity::m_name;
    std::wstring const end = L"CollectEndActivity";
    std::wstring const forward = CSendMessage2ChildClientActivity::m_name;
    std::wstring const journal = CWriteSessionActionActivity::m_name;

    CSchemaBuilder b(L"CollectEventLog", root);
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    // The check also takes the request: it holds the session to the
    // sender, and without the message it refuses every caller.
    b.Node(b.Root(), CCheckPrivilegesActivity::m_name,
           {{client, L"Action", L"Action"},
            {client, L"ClientSessionId", L"SessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    CSchemaBuilder::CIfElse const failed = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);
    b.Node(b.Branch(failed, L"IfExceptionOccured", CIsExceptionOccuredCondition::m_name),
           CResponseExceptionActivity::m_name,
           {{root, L"Exception", L"Exception"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"}});
    CSchemaBuilder::CSequence const allowed = b.ElseBranch(failed, L"IfNotExceptionOccured");
    b.Node(allowed, subordinate, {{root, L"Exception", L"Exception"}, {root, L"Message", L"Message"}});
    CSchemaBuilder::CIfElse const where = b.IfElse(allowed, L"IfElseTransitive");

    CSchemaBuilder::CSequence const local = b.Branch(where, L"IfSubordinateRequest", CIsSubordinateRequestTrue::m_name);
    b.Node(local, begin,
           {{client, L"ClientSessionId", L"ClientSessionId"},
            {root, L"Exception", L"Exception"},
            {root, L"Message", L"Message"}});
    b.NamedNode(local, journal, L"BeginCollect",
                {{begin, L"SessionId", L"SessionId"},
                 {begin, L"SessionActionInfo", L"SessionActionInfo"},
                 {root, L"Exception", L"Exception"}});
    b.Node(local, collect, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(local, fanOut,
           {{collect, L"ServiceMessage", L"SendMessage"},
            {collect, L"ServicesList", L"ObjectKeys"},
            {collect, L"CollectBalanceParameter", L"BalancingParameter"},
            {root, L"Exception", L"Exception"}});
    b.Node(local, complete, {{fanOut, L"Results", L"Results"}, {root, L"Exception", L"Exception"}});
    b.Node(local, end,
           {{client, L"ClientSessionId", L"ClientSessionId"},
            {root, L"Exception", L"Exception"},
            {collect, L"TypeLogs", L"TypeLogs"},
            {collect, L"Agents", L"Agents"},
            {client, L"ClientComputerName", L"ClientComputerName"},
            {client, L"ClientKey", L"ClientKey"},
            {complete, L"Message", L"Message"}});
    b.Node(local, CResponseMessageActivity::m_name,
           {{complete, L"Message", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.NamedNode(local, journal, L"EndCollect",
                {{end, L"ClientSessionId", L"SessionId"},
                 {end, L"SessionActionInfo", L"SessionActionInfo"},
                 {root, L"Exception", L"Exception"}});
    b.Node(local, CAsyncDeleteFilesActivity::m_name, {{complete, L"TempFiles", L"Files"}});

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
    b.Register(locator);
}

} // namespace VelixProgram
