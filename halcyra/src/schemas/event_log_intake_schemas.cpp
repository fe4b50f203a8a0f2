// The schemas that bring agents' event logs into the database:
// "ScheduleCollectEventLog", which the collection schedule starts to order
// logs from the agents below an object, and "PutEventLog", which takes the
// logs an agent pushes.

#include <string>

#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/collect_complete_activity.h"
#include "meridot/conditions.h"
#include "meridot/event_log_intake_activity.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/operation_context.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/write_session_action_activity.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
using namespace VelixServer;

void BuildScheduleCollectEventLogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    // A straight run with no if/else: every node that shares the root's
    // exception skips its work once one is held, so the end record is the
    // failure record.
    std::wstring const root = L"ScheduleCollectRootActivity";
    std::wstring const begin = L"CollectBeginActivity";
    std::wstring const schedule = L"ScheduleCollectActivity";
    std::wstring const fanOut = CSendMessage2ClientsActivity::m_name;
    std::wstring const complete = CCollectCompleteActivity::m_name;
    std::wstring const end = L"CollectEndActivity";
    std::wstring const journal = CWriteSessionActionActivity::m_name;

    CSchemaBuilder b(L"ScheduleCollectEventLog", root);
    b.Node(b.Root(), begin,
           {{root, L"ClientSessionId", L"ClientSessionId"},
            {root, L"ObjectKey", L"ObjectKey"},
            {root, L"Exception", L"Exception"}});
    b.NamedNode(b.Root(), journal, L"BeginScheduleCollect",
                {{begin, L"SessionId", L"SessionId"},
                 {begin, L"SessionActionInfo", L"SessionActionInfo"},
                 {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), schedule, {{root, L"ObjectKey", L"ObjectKey"}, {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), fanOut,
           {{schedule, L"ServiceMessage", L"SendMessage"},
            {schedule, L"ServicesList", L"ObjectKeys"},
            {schedule, L"CollectBalanceParameter", L"BalancingParameter"},
            {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), complete, {{fanOut, L"Results", L"Results"}, {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), end,
           {{root, L"ClientSessionId", L"ClientSessionId"},
            {schedule, L"TypeLogs", L"TypeLogs"},
            {begin, L"Agents", L"Agents"},
            {schedule, L"ServicesList", L"ObjectKeys"},
            {root, L"Exception", L"Exception"}});
    b.NamedNode(b.Root(), journal, L"EndCollect",
                {{end, L"SessionId", L"SessionId"},
                 {end, L"SessionActionInfo", L"SessionActionInfo"},
                 {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), CAsyncDeleteFilesActivity::m_name, {{complete, L"TempFiles", L"Files"}});
    b.Register(locator);
}

void BuildPutEventLogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const error = CPutEventLogErrorActivity::m_name;
    std::wstring const intake = CPutEventLogActivity::m_name;
    std::wstring const journal = CWriteSessionActionActivity::m_name;

    CSchemaBuilder b(L"PutEventLog", root);
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    // The check also takes the request: it holds the session to the
    // sender, and without the message it refuses every caller.
    b.Node(b.Root(), CCheckPrivilegesActivity::m_name,
           {{client, L"Action", L"Action"},
            {client, L"ClientSessionId", L"SessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    CSchemaBuilder::CIfElse const failed = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);

    // Refused: the failure record, the error reply, the record journaled.
    CSchemaBuilder::CSequence const refused =
        b.Branch(failed, L"IfExceptionOccured", CIsExceptionOccuredCondition::m_name);
    b.Node(refused, error,
           {{root, L"Exception", L"Exception"},
            {client, L"ClientComputerName", L"ClientComputerName"},
            {client, L"ClientKey", L"ClientKey"}});
    b.Node(refused, CResponseExceptionActivity::m_name,
           {{root, L"Exception", L"Exception"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"}});
    b.Node(refused, journal,
           {{client, L"ClientSessionId", L"SessionId"},
            {error, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});

    // Taken: the logs loaded, the record journaled, then the reply.
    CSchemaBuilder::CSequence const taken = b.ElseBranch(failed, L"IfNotExceptionOccured");
    b.Node(taken, intake,
           {{client, L"ClientSessionId", L"SessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    b.Node(taken, journal,
           {{client, L"ClientSessionId", L"SessionId"},
            {intake, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    b.Node(taken, CResponseActivity::m_name,
           {{root, L"Message", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});

    b.Node(b.Root(), CDeleteMessageFilesActivity::m_name, {{root, L"Message", L"Message"}});
    b.Register(locator);
}

} // namespace VelixProgram
