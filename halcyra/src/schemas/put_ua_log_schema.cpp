// "PutUALog": an agent, or a child server relaying one, hands in a batch of
// alerts. The sender is answered at once, before any database work, but only
// once a batch of this server's own agent is kept durably (copied and synced,
// stored from the copy whatever fails later); a request that names no agent
// or whose batch cannot be kept gets the exception reply and is sent again;
// a refused batch is journaled and its files dropped, a taken one is
// stored, cached, announced, journaled, mailed and passed to the parent
// server. After the answer, failures reach only the journal and the trace.

#include <string>

#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/conditions.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/send_activities.h"
#include "meridot/ua_log_activities.h"
#include "meridot/write_session_action_activity.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
using namespace VelixServer;

void BuildPutUALogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const error = L"PutUaLogErrorActivity";
    std::wstring const gateway = L"GatewayFilterActivity";
    std::wstring const intake = L"PutUALogActivity";
    std::wstring const result = L"PutUaLogResultActivity";
    std::wstring const journal = CWriteSessionActionActivity::m_name;
    std::wstring const keep = CKeepUALogActivity::m_name;

    CSchemaBuilder b(L"PutUALog", root);
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    // The check also takes the request: it holds the session to the
    // sender, and without the message it refuses every caller.
    b.Node(b.Root(), CCheckPrivilegesActivity::m_name,
           {{client, L"Action", L"Action"},
            {client, L"ClientSessionId", L"SessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    // The answer promises only what is kept.
    b.Node(b.Root(), keep,
           {{root, L"Message", L"Message"},
            {client, L"Source", L"ServiceKey"},
            {client, L"ClientKey", L"ClientKey"},
            {client, L"ClientComputerName", L"ClientComputerName"},
            {client, L"ClientSessionId", L"SessionId"},
            {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), CFastResponseActivity::m_name,
           {{root, L"Message", L"Message"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    CSchemaBuilder::CIfElse const failed = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);

    CSchemaBuilder::CSequence const refused =
        b.Branch(failed, L"IfExceptionOccured", CIsExceptionOccuredCondition::m_name);
    b.Node(refused, error,
           {{root, L"Exception", L"Exception"},
            {client, L"ClientComputerName", L"ClientComputerName"},
            {client, L"ClientKey", L"ClientKey"},
            {root, L"Message", L"Message"}});
    b.Node(refused, journal,
           {{client, L"ClientSessionId", L"SessionId"},
            {error, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    b.Node(refused, CDeleteMessageFilesActivity::m_name, {{root, L"Message", L"Message"}});

    CSchemaBuilder::CSequence const taken = b.ElseBranch(failed, L"IfNotExceptionOccured");
    b.Node(taken, gateway, {{client, L"ClientKey", L"ClientKey"}});
    // The agent is the message's "Source": a child server relays for it.
    b.Node(taken, intake,
           {{root, L"Message", L"Message"},
            {client, L"Source", L"ServiceKey"},
            {gateway, L"BlackListSessions", L"BlackListSessions"},
            {keep, L"UaId", L"KeptUaId"},
            {root, L"Exception", L"Exception"}});
    b.Node(taken, result,
           {{intake, L"UaId", L"UaId"},
            {keep, L"Kept", L"Kept"},
            {intake, L"UaCount", L"UaCount"},
            {client, L"ClientComputerName", L"ClientComputerName"},
            {client, L"ClientKey", L"ClientKey"},
            {root, L"Exception", L"Exception"}});
    b.Node(taken, journal,
           {{client, L"ClientSessionId", L"SessionId"},
            {result, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    b.Node(taken, L"UaMailActivity", {{client, L"Source", L"ServiceKey"}, {intake, L"UaId", L"UaId"}});
    b.Node(taken, CSendMessage2ParentServerActivity::m_name, {{intake, L"ParentServerMessage", L"SendMessage"}});
    b.Node(taken, CAsyncDeleteFilesActivity::m_name, {{intake, L"TempFiles", L"Files"}});
    b.Register(locator);
}

} // namespace VelixProgram
