// The server's own loads, started by its timers and its federation
// synchronisation, never by a request. "LoadConfiguration" reloads the object
// model from the store, journals what changed, refreshes the alert counters
// when an agent joined, tells the monitoring consoles and rebuilds the
// timers. "LoadFederation" carries the federated hierarchies' changes into
// the model, asks transit servers for the agents first met through it and
// tells the consoles which gateways changed. "FdSync" synchronises the
// federation in the mode it is started with.

#include <string>

#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/conditions.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/send_activities.h"
#include "meridot/write_session_action_activity.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
using namespace VelixServer;

void BuildLoadConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = L"LoadZemConfigurationRootActivity";
    std::wstring const load = L"LoadZemConfigurationActivity";
    std::wstring const tracking = L"LoadZemConfigurationTrackingActivity";

    CSchemaBuilder b(L"LoadConfiguration", root);
    b.Node(b.Root(), load, {{root, L"Exception", L"Exception"}});
    b.Node(b.Root(), tracking, {{load, L"ObjectList", L"ObjectList"}, {root, L"Exception", L"Exception"}});
    CSchemaBuilder::CIfElse const statistics = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);
    b.Node(b.Branch(statistics, L"NeedUpdateUaStatistic", CNeedUpdateUaStatisticCondition::m_name),
           L"UpdateUaStatistics", {{root, L"Exception", L"Exception"}});
    // Journaled only when the load changed something, or failed.
    CSchemaBuilder::CIfElse const write = b.IfElse(b.Root(), L"CIfElseActivity-WriteConfiguration");
    b.Node(b.Branch(write, L"IsNeedWriteConfigurationCondition", CIsNeedWriteConfigurationCondition::m_name),
           CWriteSessionActionActivity::m_name,
           {{tracking, L"SessionId", L"SessionId"},
            {tracking, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    b.NamedNode(b.Root(), CSendEventsActivity::m_name, L"Send event to MonitorTamsel",
                {{load, L"TamselClass", L"ObjectClass"},
                 {load, L"TamselView", L"ObjectType"},
                 {load, L"TamselViewMessage", L"Message"}});
    b.Node(b.Root(), L"InitScheduleCollectActivity");
    b.Node(b.Root(), L"InitScheduleBackupActivity");
    b.Register(locator);
}

void BuildLoadFederationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = L"LoadFederationRootActivity";
    std::wstring const load = L"LoadFederationActivity";
    std::wstring const ghosts = L"UpdateGhostServiceActivity";
    std::wstring const send = CSendMessage2ClientsActivity::m_name;
    std::wstring const parse = L"ZemHierarchyParseActivity";

    // No node shares a root exception: each step works on what the one
    // before it set, and only the ghost step can stop the sends.
    CSchemaBuilder b(L"LoadFederation", root);
    b.Node(b.Root(), load);
    b.Node(b.Root(), ghosts, {{load, L"ApplyServices", L"ServicesToCheck"}});
    b.Node(b.Root(), send,
           {{ghosts, L"Messages", L"SendMessages"},
            {ghosts, L"Servers", L"ObjectKeys"},
            {ghosts, L"BalancingParameter", L"BalancingParameter"},
            {ghosts, L"Exception", L"Exception"}});
    b.Node(b.Root(), parse, {{send, L"Results", L"Results"}});
    b.Node(b.Root(), CAsyncDeleteFilesActivity::m_name, {{parse, L"TempFiles", L"Files"}});
    b.Node(b.Root(), L"SendFederationEventsActivity", {{load, L"ChangedGateways", L"ChangedGateways"}});
    b.Register(locator);
}

void BuildFdSyncSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = L"SyncFederationRootActivity";
    CSchemaBuilder b(L"FdSync", root);
    b.Node(b.Root(), L"SyncFederationActivity", {{root, L"Exception", L"Exception"}, {root, L"Mode", L"Mode"}});
    b.Register(locator);
}

} // namespace VelixProgram
