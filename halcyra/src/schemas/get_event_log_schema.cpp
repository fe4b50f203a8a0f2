// "GetEventLog": a console reads a stored log of this server or of a server
// below it. Here the matching records are unloaded into a file that the
// answer carries; for a server below, the request goes one level down and
// that server's answer is passed back. The read is journaled before it is
// routed and again after the answer, whichever way it went; failures reach
// the client through the answer of the branch that ran.

#include <string>

#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/conditions.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/is_subordinate_request_activity.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/send_activities.h"
#include "meridot/write_session_action_activity.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
using namespace VelixServer;

void BuildGetEventLogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const begin = L"GetEventLogBeginActivity";
    std::wstring const subordinate = CIsSubordinateRequestActivity::m_name;
    std::wstring const read = L"GetEventLogActivity";
    std::wstring const forward = CSendMessage2ChildClientActivity::m_name;
    std::wstring const transitive = L"GetTransitiveEventLogActivity";
    std::wstring const end = L"GetEventLogEndActivity";
    std::wstring const journal = CWriteSessionActionActivity::m_name;

    CSchemaBuilder b(L"GetEventLog", root);
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    // The begin step holds an agent's refusal in the request's "Exception",
    // so that the routing check and the answer here skip.
    b.Node(b.Root(), begin,
           {{client, L"ClientSessionId", L"ClientSessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    b.NamedNode(b.Root(), journal, L"GetEventLogBeginTracking",
                {{root, L"Exception", L"Exception"},
                 {begin, L"DBSessionId", L"SessionId"},
                 {begin, L"SessionActionInfo", L"SessionActionInfo"}});
    b.Node(b.Root(), subordinate, {{root, L"Exception", L"Exception"}, {root, L"Message", L"Message"}});
    CSchemaBuilder::CIfElse const where = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);

    // The store is this server's: unload, answer with the file, drop the files.
    CSchemaBuilder::CSequence const here = b.Branch(where, L"IfSubordinateRequest", CIsSubordinateRequestTrue::m_name);
    b.Node(here, read, {{root, L"Exception", L"Exception"}, {root, L"Message", L"Message"}});
    b.Node(here, CResponseFileMessageActivity::m_name,
           {{root, L"Message", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {read, L"LogFile", L"File"},
            {root, L"Exception", L"Exception"}});
    b.Node(here, CAsyncDeleteFilesActivity::m_name, {{read, L"TempFiles", L"Files"}});

    // The store is below: one level down, and that answer passed back.
    CSchemaBuilder::CSequence const down = b.Branch(where, L"IfTransitiveRequest", CIsSubordinateRequestFalse::m_name);
    b.Node(down, forward,
           {{subordinate, L"ChildServerKey", L"ClientKey"},
            {subordinate, L"ChildServerMessage", L"SendMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(down, transitive, {{forward, L"RecvMessage", L"Message"}});
    b.Node(down, CResponseMessageActivity::m_name,
           {{transitive, L"ResponseMessage", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Node(down, CAsyncDeleteFilesActivity::m_name, {{transitive, L"TempFiles", L"Files"}});

    // The end record, under the session the begin record chose.
    b.Node(b.Root(), end,
           {{client, L"ClientSessionId", L"ClientSessionId"},
            {client, L"ClientComputerName", L"ClientComputerName"},
            {client, L"ClientKey", L"ClientKey"},
            {begin, L"TypeLog", L"TypeLog"},
            {begin, L"PseudoQuery", L"PseudoQuery"},
            {root, L"Exception", L"Exception"}});
    b.NamedNode(b.Root(), journal, L"GetEventLogEndTracking",
                {{root, L"Exception", L"Exception"},
                 {begin, L"DBSessionId", L"SessionId"},
                 {end, L"SessionActionInfo", L"SessionActionInfo"}});
    b.Register(locator);
}

} // namespace VelixProgram
