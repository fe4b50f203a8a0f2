// The schemas that open and end a client's session. Each sorts the client
// into agent, console or child server by its key, with the three client-kind
// conditions reading "ClientKey" of the activity the runtime evaluates them
// on: the runtime hands a condition the if/else's nearest earlier sibling,
// else its parent. That is "FindSessionActivity" in "OpenSession" (its
// "ClientKey" is linked to the request's key), "GetClientKeyActivity" in
// "CloseSession", and the root that the host fills in "TerminateSession".

#include <string>

#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/close_session_activities.h"
#include "meridot/collect_complete_activity.h"
#include "meridot/conditions.h"
#include "meridot/config/zem_hierarchy_parse_activity.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/open_console_session_activity.h"
#include "meridot/open_server_session_activity.h"
#include "meridot/open_service_session_activity.h"
#include "meridot/operation_context.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/send_activities.h"
#include "meridot/session_key_activities.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
using namespace VelixServer;


void BuildOpenSessionSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const find = CFindSessionActivity::m_name;
    std::wstring const openService = COpenServiceSessionActivity::m_name;
    std::wstring const openConsole = COpenConsoleSessionActivity::m_name;
    std::wstring const openServer = COpenServerSessionActivity::m_name;

    CSchemaBuilder b(L"OpenSession", root);
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    b.Node(b.Root(), find, {{client, L"ClientKey", L"ClientKey"}});
    CSchemaBuilder::CIfElse const kind = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);

    // An agent: an old session the model still holds is closed first, and a
    // logon collection may follow the reply.
    CSchemaBuilder::CSequence const service = b.Branch(kind, L"IfServiceKey", CIsServiceKeyCondition::m_name);
    CSchemaBuilder::CIfElse const serviceOpened = b.IfElse(service, Velix::CIfElseActivity::m_name);
    CSchemaBuilder::CSequence const serviceClose =
        b.Branch(serviceOpened, L"ifSessionAreadyOpened", CIsSessionAlreadyOpenedCondition::m_name);
    b.Node(serviceClose, CCloseServiceSessionActivity::m_name,
           {{client, L"ClientKey", L"ServiceKey"},
            {find, L"ClientSessionId", L"ServiceSessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    b.Node(service, openService,
           {{root, L"Message", L"InMessage"},
            {client, L"ClientKey", L"ServiceKey"},
            {client, L"ClientSessionId", L"ServiceSessionId"},
            {client, L"ClientComputerName", L"ServiceComputerName"},
            {client, L"UserToken", L"UserToken"},
            {root, L"Exception", L"Exception"}});
    b.Node(service, CGenerateSessionKeyActivity::m_name,
           {{root, L"Message", L"OpenSessionMessage"},
            {openService, L"OutMessage", L"ResponseMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(service, CSaveCryptoKeysActivity::m_name,
           {{root, L"Message", L"OpenSessionMessage"},
            {openService, L"OutMessage", L"ResponseMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(service, CResponseMessageActivity::m_name,
           {{openService, L"OutMessage", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.NamedNode(service, CSendEventsActivity::m_name, L"Send event to MonitorTamsel",
                {{openService, L"TamselClass", L"ObjectClass"},
                 {openService, L"TamselView", L"ObjectType"},
                 {openService, L"TamselViewMessage", L"Message"}});
    b.Node(service, CSendMessage2ParentServerActivity::m_name, {{openService, L"ParentServerMessage", L"SendMessage"}});
    b.Node(service, CSendMessage2ClientsActivity::m_name,
           {{openService, L"CollectMessage", L"SendMessage"},
            {openService, L"CollectService", L"ObjectKeys"},
            {root, L"Exception", L"Exception"}});
    b.Node(service, CCollectCompleteActivity::m_name,
           {{CSendMessage2ClientsActivity::m_name, L"Results", L"Results"}, {root, L"Exception", L"Exception"}});

    // A console: no old session to close and nothing after the reply.
    CSchemaBuilder::CSequence const console = b.Branch(kind, L"IfConsoleKey", CIsConsoleKeyCondition::m_name);
    b.Node(console, openConsole,
           {{root, L"Message", L"Message"},
            {client, L"ClientKey", L"ConsoleKey"},
            {client, L"ClientSessionId", L"ConsoleSessionId"},
            {client, L"ClientComputerName", L"ConsoleComputerName"},
            {client, L"UserToken", L"UserToken"},
            {root, L"Exception", L"Exception"}});
    b.Node(console, CGenerateSessionKeyActivity::m_name,
           {{root, L"Message", L"OpenSessionMessage"},
            {openConsole, L"ResponseMessage", L"ResponseMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(console, CSaveCryptoKeysActivity::m_name,
           {{root, L"Message", L"OpenSessionMessage"},
            {openConsole, L"ResponseMessage", L"ResponseMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(console, CResponseMessageActivity::m_name,
           {{openConsole, L"ResponseMessage", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});

    // A child server: after the reply it is asked for its hierarchy, which is
    // applied here and announced upwards and to the consoles.
    CSchemaBuilder::CSequence const server = b.Branch(kind, L"IfServerKey", CIsServerKeyCondition::m_name);
    CSchemaBuilder::CIfElse const serverOpened = b.IfElse(server, Velix::CIfElseActivity::m_name);
    CSchemaBuilder::CSequence const serverClose =
        b.Branch(serverOpened, L"IsSessionAlreadyOpened", CIsSessionAlreadyOpenedCondition::m_name);
    b.Node(serverClose, CCloseServerSessionActivity::m_name,
           {{client, L"ClientKey", L"ServerKey"},
            {find, L"ClientSessionId", L"ServerSessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    b.Node(server, openServer,
           {{client, L"ClientKey", L"ServerKey"},
            {client, L"ClientSessionId", L"ServerSessionId"},
            {client, L"ClientComputerName", L"ServerComputerName"},
            {client, L"UserToken", L"UserToken"},
            {root, L"Exception", L"Exception"}});
    b.Node(server, CGenerateSessionKeyActivity::m_name,
           {{root, L"Message", L"OpenSessionMessage"},
            {openServer, L"ResponseMessage", L"ResponseMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(server, CSaveCryptoKeysActivity::m_name,
           {{root, L"Message", L"OpenSessionMessage"},
            {openServer, L"ResponseMessage", L"ResponseMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(server, CResponseMessageActivity::m_name,
           {{openServer, L"ResponseMessage", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Node(server, CSendMessage2ChildClientActivity::m_name,
           {{client, L"ClientKey", L"ClientKey"},
            {openServer, L"ChildServerMessage", L"SendMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(server, CZemHierarchyParseActivity::m_name,
           {{CSendMessage2ChildClientActivity::m_name, L"RecvMessage", L"Message"}});
    b.Node(server, CSendMessage2ParentServerActivity::m_name, {{openServer, L"ParentServerMessage", L"SendMessage"}});
    b.Node(server, CSendEventsActivity::m_name,
           {{openServer, L"TamselClass", L"ObjectClass"},
            {openServer, L"TamselType", L"ObjectType"},
            {openServer, L"TamselMessage", L"Message"}});
    b.Node(server, CAsyncDeleteFilesActivity::m_name, {{CZemHierarchyParseActivity::m_name, L"TempFiles", L"Files"}});

    b.Register(locator);
}

namespace {

// The three close branches that "CloseSession" and "TerminateSession" share;
// `keys` is the node whose "ClientKey", "ClientSessionId" (and in
// "CloseSession", the root's "Message") the closes take, and a reply node
// follows each close when `respond` is set.
void AddCloseBranches(CSchemaBuilder& b, std::wstring const& root, std::wstring const& keys, bool respond)
{
    std::wstring const closeService = CCloseServiceSessionActivity::m_name;
    std::wstring const closeServer = CCloseServerSessionActivity::m_name;
    auto const reply = [&](CSchemaBuilder::CSequence branch) {
        if (respond)
            b.Node(branch, CResponseActivity::m_name,
                   {{root, L"Message", L"Message"},
                    {root, L"RequestContext", L"RequestContext"},
                    {root, L"ReplyChannel", L"ReplyChannel"},
                    {root, L"Exception", L"Exception"}});
    };
    auto const notices = [&](CSchemaBuilder::CSequence branch, std::wstring const& close) {
        b.Node(branch, CSendEventsActivity::m_name,
               {{close, L"TamselClass", L"ObjectClass"},
                {close, L"TamselType", L"ObjectType"},
                {close, L"TamselMessage", L"Message"}});
        b.Node(branch, CSendMessage2ParentServerActivity::m_name, {{close, L"ParentServerMessage", L"SendMessage"}});
    };

    CSchemaBuilder::CIfElse const kind = b.IfElse(b.Root(), L"IfElseKey");

    CSchemaBuilder::CSequence const service = b.Branch(kind, L"IfServiceKeyBranch", CIsServiceKeyCondition::m_name);
    b.Node(service, closeService,
           {{keys, L"ClientKey", L"ServiceKey"},
            {keys, L"ClientSessionId", L"ServiceSessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    reply(service);
    notices(service, closeService);

    CSchemaBuilder::CSequence const console = b.Branch(kind, L"IfConsoleKeyBranch", CIsConsoleKeyCondition::m_name);
    b.Node(console, CCloseConsoleSessionActivity::m_name,
           {{keys, L"ClientKey", L"ConsoleKey"},
            {keys, L"ClientSessionId", L"ConsoleSessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    reply(console);

    CSchemaBuilder::CSequence const server = b.Branch(kind, L"IfServerKeyBranch", CIsServerKeyCondition::m_name);
    b.Node(server, closeServer,
           {{keys, L"ClientKey", L"ServerKey"},
            {keys, L"ClientSessionId", L"ServerSessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    reply(server);
    notices(server, closeServer);
}

} // namespace

void BuildCloseSessionSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    CSchemaBuilder b(L"CloseSession", root);
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    AddCloseBranches(b, root, client, true);
    b.Register(locator);
}

void BuildTerminateSessionSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    // The host fills the root with the lost session's owner and id and an
    // empty message, so each close records the session as terminated.
    std::wstring const root = CTerminateSessionActivity::m_name;
    CSchemaBuilder b(L"TerminateSession", root);
    AddCloseBranches(b, root, root, false);
    b.Register(locator);
}

} // namespace VelixProgram
