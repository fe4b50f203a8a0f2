// Software on the protected computers, driven by task items.
// "InstallSoftware": the product installed on a computer without an agent.
// "InstallCommand": a maintenance command to an agent and its first answer.
// Both are started by the task executor and journal into the server's own
// session. "InstallCommandResult" and "InstallCommandNotify": an agent's
// final result and its progress, answered plainly.

#include <string>

#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

void BuildInstallSoftwareSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = L"InstallSoftwareRootActivity";
    std::wstring const main = L"InstallSoftwareActivity";
    CSchemaBuilder b(L"InstallSoftware", root);
    b.Node(b.Root(), main,
           {{root, L"Context", L"Context"}, {root, L"Flags", L"Flags"}, {root, L"Exception", L"Exception"}});
    CSchemaBuilder::CIfElse const write = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);
    shape::Journal(b, b.Branch(write, L"IfNeedToWriteCommand", L"IsInstallSoftwareWriteCondition"), main,
                   L"BeginInstallSoftware", {main, L"ClientSessionId", L"SessionId"}, root);
    b.Register(locator);
}

void BuildInstallCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = L"InstallCommandRootActivity";
    std::wstring const main = L"InstallCommandActivity";
    std::wstring const entry = L"CInstallCommandWriteActivity";
    std::wstring const send = L"SendMessage2ClientsActivity";
    CSchemaBuilder b(L"InstallCommand", root);
    b.Node(b.Root(), main, {{root, L"Context", L"Context"}, {root, L"Exception", L"Exception"}});
    CSchemaBuilder::CIfElse const write = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);
    CSchemaBuilder::CSequence const writing = b.Branch(write, L"IfNeedToWriteCommand", L"IsInstallCommandWriteCondition");
    b.Node(writing, entry, {{root, L"Context", L"Context"}, {root, L"Exception", L"Exception"}});
    shape::Journal(b, writing, entry, L"BeginInstallCommand", {entry, L"ClientSessionId", L"SessionId"}, root);
    // This one Name is held as a narrow text; it reads back wide.
    CSchemaBuilder::CIfElse const sending = b.NarrowIfElse(b.Root(), "IfElse-SendMessage2Clients");
    CSchemaBuilder::CSequence const message = b.Branch(sending, L"IfNotEmptyMessage", L"IsNotEmptyInstallMessageCondition");
    b.Node(message, send,
           {{main, L"ServiceMessage", L"SendMessage"},
            {main, L"ServicesList", L"ObjectKeys"},
            {main, L"BalanceParameter", L"BalancingParameter"},
            {root, L"Exception", L"Exception"}});
    b.Node(message, L"InstallCommandCompleteActivity",
           {{root, L"Context", L"Context"}, {send, L"Results", L"Results"}, {root, L"Exception", L"Exception"}});
    b.Register(locator);
}

namespace {

// The agent's report read by its activity, then answered.
void BuildAgentReport(SmartPtr<Velix::IInstanceSchemaLocatorService> const& locator, std::wstring const& schema,
                      bool journaled)
{
    std::wstring const main = L"C" + schema + L"Activity";
    CSchemaBuilder b(schema, shape::kRoot);
    shape::IdentifyClient(b);
    b.Node(b.Root(), main,
           {{shape::kClient, L"ClientKey", L"ServiceKey"},
            {shape::kRoot, L"Message", L"Message"},
            {shape::kRoot, L"Exception", L"Exception"}});
    if (journaled)
        shape::Journal(b, b.Root(), main, L"ResultInstallCommand", {main, L"ClientSessionId", L"SessionId"});
    shape::PlainReply(b, b.Root());
    b.Register(locator);
}

} // namespace

void BuildInstallCommandResultSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    BuildAgentReport(locator, L"InstallCommandResult", true);
}

void BuildInstallCommandNotifySchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    BuildAgentReport(locator, L"InstallCommandNotify", false);
}

} // namespace VelixProgram
