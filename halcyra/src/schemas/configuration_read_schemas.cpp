// The configuration reads of the consoles. "GetZemConfiguration" answers
// with the selected objects' configuration, or, when the agents asked about
// belong to a server below, passes the request one level down and relays
// that server's answer. "GetZemHierarchy" is always answered here. Either
// may ask for a reload from the store first, followed by the collection and
// archive timers, whose schedules come from the reloaded objects.

#include <string>

#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "drumlet/terminate_activity.h"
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

namespace {

std::wstring const kPreRead = L"PreGetZemConfigurationActivity";
std::wstring const kLoad = L"LoadZemConfigurationActivity";
std::wstring const kCollectTimers = L"InitScheduleCollectActivity";
std::wstring const kArchiveTimers = L"InitScheduleBackupActivity";

// Journal the read, answer with its document (or its failure), drop its files.
void JournalAnswerAndDrop(CSchemaBuilder& b, CSchemaBuilder::CSequence where, std::wstring const& reader)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    b.Node(where, CWriteSessionActionActivity::m_name,
           {{CGetClientInfoActivity::m_name, L"ClientSessionId", L"SessionId"},
            {reader, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    b.Node(where, CResponseFileMessageActivity::m_name,
           {{root, L"Message", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {reader, L"ConfigurationFile", L"File"},
            {reader, L"Exception", L"Exception"}});
    b.Node(where, CAsyncDeleteFilesActivity::m_name, {{reader, L"TempFiles", L"Files"}});
}

} // namespace

void BuildGetZemConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const subordinate = CIsSubordinateRequestActivity::m_name;
    std::wstring const reader = L"GetZemConfigurationActivity";
    std::wstring const forward = CSendMessage2ChildClientActivity::m_name;

    CSchemaBuilder b(L"GetZemConfiguration", root);
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    b.Node(b.Root(), subordinate, {{root, L"Exception", L"Exception"}, {root, L"Message", L"Message"}});
    CSchemaBuilder::CIfElse const where = b.IfElse(b.Root(), L"IfElseTransitive");

    // Answered here: the reload when asked for, then the read. A failed
    // reload has no branch of its own; the read shows the model as it is.
    CSchemaBuilder::CSequence const here = b.Branch(where, L"IfSubordinateRequest", CIsSubordinateRequestTrue::m_name);
    b.Node(here, kPreRead, {{root, L"Message", L"Message"}}, {{L"Format", L"GetZemConfiguration"}});
    CSchemaBuilder::CIfElse const force = b.IfElse(here, Velix::CIfElseActivity::m_name);
    CSchemaBuilder::CSequence const reload = b.Branch(force, L"IfForceConfigurationRead", CIsForceReadCondition::m_name);
    b.Node(reload, kLoad, {{root, L"Exception", L"Exception"}});
    b.Node(reload, kCollectTimers);
    b.Node(reload, kArchiveTimers);
    b.Node(here, reader, {{root, L"Message", L"Message"}});
    JournalAnswerAndDrop(b, here, reader);

    // The agents are below: one level down, and that answer passed back.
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

void BuildGetZemHierarchySchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;
    std::wstring const reader = L"GetZemHierarchyActivity";
    std::wstring const loadError = L"LoadZemConfigurationErrorActivity";

    CSchemaBuilder b(L"GetZemHierarchy", root);
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    b.Node(b.Root(), kPreRead, {{root, L"Message", L"Message"}}, {{L"Format", L"GetZemHierarchy"}});
    CSchemaBuilder::CIfElse const force = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);
    CSchemaBuilder::CSequence const reload = b.Branch(force, L"IfForceConfigurationRead", CIsForceReadCondition::m_name);
    b.Node(reload, kLoad, {{root, L"Exception", L"Exception"}});

    // A failed reload is journaled and answered, and the instance ends:
    // no timers, no document, no second answer.
    CSchemaBuilder::CIfElse const failed = b.IfElse(reload, L"IfElseHaveError");
    CSchemaBuilder::CSequence const error = b.Branch(failed, L"IfHaveError", CIsExceptionOccuredCondition::m_name);
    b.Node(error, loadError, {{root, L"Exception", L"Exception"}});
    b.Node(error, CWriteSessionActionActivity::m_name,
           {{client, L"ClientSessionId", L"SessionId"},
            {loadError, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    b.Node(error, CResponseExceptionActivity::m_name,
           {{root, L"Exception", L"Exception"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"}});
    b.Node(error, Velix::CTerminateActivity::m_name);
    b.Node(reload, kCollectTimers);
    b.Node(reload, kArchiveTimers);

    b.Node(b.Root(), reader, {{root, L"Message", L"Message"}});
    JournalAnswerAndDrop(b, b.Root(), reader);
    b.Register(locator);
}

} // namespace VelixProgram
