// The configuration writes. "ApplyZemConfiguration": a console's changes to
// the directory store and the object model, checked against the caller's
// right, journaled either way, answered, and announced to the monitoring
// consoles when the hierarchy changed. "PutZemConfiguration": an agent's or
// a child server's report of its own state, merged, answered at once and
// passed to the monitoring consoles and the parent server. Both drop the
// request's attachment files whichever way they went. "ApplyPenlark": a
// console's change of the firewall product's configuration, checked,
// journaled either way and answered.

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
#include "meridot/write_session_action_activity.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
using namespace VelixServer;

namespace {

// The check also takes the request: it holds the session to the sender, and
// without the message it refuses every caller.
void CheckPrivileges(CSchemaBuilder& b)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    b.Node(b.Root(), CCheckPrivilegesActivity::m_name,
           {{client, L"Action", L"Action"},
            {client, L"ClientSessionId", L"SessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
}

} // namespace

void BuildApplyZemConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const error = L"ApplyZemConfigurationErrorActivity";
    std::wstring const apply = L"ApplyZemConfigurationActivity";
    std::wstring const complete = L"ApplyZemConfigurationCompleteActivity";
    std::wstring const journal = CWriteSessionActionActivity::m_name;

    CSchemaBuilder b(L"ApplyZemConfiguration", root);
    CheckPrivileges(b);
    CSchemaBuilder::CIfElse const failed = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);

    CSchemaBuilder::CSequence const refused =
        b.Branch(failed, L"IfExceptionOccured", CIsExceptionOccuredCondition::m_name);
    b.Node(refused, error, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(refused, journal,
           {{client, L"ClientSessionId", L"SessionId"},
            {error, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    b.Node(refused, CResponseExceptionActivity::m_name,
           {{root, L"Exception", L"Exception"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"}});

    // A failed apply goes on in this branch: its failure entry is built,
    // answered and journaled like a success.
    CSchemaBuilder::CSequence const allowed = b.ElseBranch(failed, L"IfNotExceptionOccured");
    b.Node(allowed, apply, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(allowed, complete,
           {{root, L"Message", L"Message"},
            {apply, L"RemovedObjects", L"RemovedObjects"},
            {apply, L"CorruptedRemovedObjects", L"CorruptedRemovedObjects"},
            {root, L"Exception", L"Exception"}});
    b.Node(allowed, CResponseActivity::m_name,
           {{root, L"Message", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Node(allowed, journal,
           {{client, L"ClientSessionId", L"SessionId"},
            {complete, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    // One branch without a condition: always taken; an empty notice sends
    // nothing.
    CSchemaBuilder::CIfElse const notify = b.IfElse(allowed, Velix::CIfElseActivity::m_name);
    b.NamedNode(b.ElseBranch(notify, L"IfNotExceptionOccured"), CSendEventsActivity::m_name,
                L"Send event to MonitorTamsel",
                {{apply, L"TamselClass", L"ObjectClass"},
                 {apply, L"TamselView", L"ObjectType"},
                 {apply, L"EventMessage", L"Message"}});

    b.Node(b.Root(), CDeleteMessageFilesActivity::m_name, {{root, L"Message", L"Message"}});
    b.Register(locator);
}

void BuildPutZemConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const put = L"PutZemConfigurationActivity";
    std::wstring const gateway = L"GatewayFilterActivity";

    CSchemaBuilder b(L"PutZemConfiguration", root);
    CheckPrivileges(b);
    CSchemaBuilder::CIfElse const failed = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);
    b.Node(b.Branch(failed, L"IfExceptionOccured", CIsExceptionOccuredCondition::m_name),
           CResponseExceptionActivity::m_name,
           {{root, L"Exception", L"Exception"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"}});

    // Merged, answered at once, then passed on; a failed merge leaves both
    // messages empty, so nothing is passed on.
    CSchemaBuilder::CSequence const taken = b.ElseBranch(failed, L"IfNotExceptionOccured");
    b.Node(taken, put, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(taken, CFastResponseActivity::m_name,
           {{root, L"Message", L"Message"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Node(taken, gateway, {{client, L"ClientKey", L"ClientKey"}});
    b.Node(taken, CSendEventsActivity::m_name,
           {{put, L"TamselClass", L"ObjectClass"},
            {put, L"TamselType", L"ObjectType"},
            {put, L"TamselMessage", L"Message"},
            {gateway, L"BlackListSessions", L"BlackListSessions"}});
    b.Node(taken, CSendMessage2ParentServerActivity::m_name, {{put, L"ParentServerMessage", L"SendMessage"}});

    b.Node(b.Root(), CDeleteMessageFilesActivity::m_name, {{root, L"Message", L"Message"}});
    b.Register(locator);
}

void BuildApplyPenlarkSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const error = L"ApplyPenlarkErrorActivity";
    std::wstring const apply = L"ApplyPenlarkActivity";
    std::wstring const complete = L"ApplyPenlarkCompleteActivity";
    std::wstring const journal = CWriteSessionActionActivity::m_name;

    CSchemaBuilder b(L"ApplyPenlark", root);
    CheckPrivileges(b);
    CSchemaBuilder::CIfElse const failed = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);

    CSchemaBuilder::CSequence const refused =
        b.Branch(failed, L"IfExceptionOccured", CIsExceptionOccuredCondition::m_name);
    b.Node(refused, error,
           {{client, L"ClientSessionId", L"SessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    b.Node(refused, journal,
           {{client, L"ClientSessionId", L"SessionId"},
            {error, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    b.Node(refused, CResponseExceptionActivity::m_name,
           {{root, L"Exception", L"Exception"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"}});

    // A failed apply goes on in this branch: its entry is built, answered
    // (with the exception) and journaled like a success.
    CSchemaBuilder::CSequence const allowed = b.ElseBranch(failed, L"IfNotExceptionOccured");
    b.Node(allowed, apply, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(allowed, complete,
           {{client, L"ClientSessionId", L"SessionId"},
            {apply, L"AddList", L"AddList"},
            {apply, L"RemoveList", L"RemoveList"},
            {root, L"Exception", L"Exception"},
            {root, L"Message", L"Message"}});
    b.Node(allowed, CResponseActivity::m_name,
           {{root, L"Message", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Node(allowed, journal,
           {{client, L"ClientSessionId", L"SessionId"},
            {complete, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    b.Register(locator);
}

} // namespace VelixProgram
