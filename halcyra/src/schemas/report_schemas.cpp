// The reports. "BuildReport": a server report built by a data source
// plug-in, or a clients' report merged from the agents' parts; answered
// with the report file, journaled at its start, its end and an abort, the
// request's file deleted on every path. "AbortReport": an abort posted to
// the running builds, answered plainly.

#include <string>

#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

void BuildBuildReportSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = shape::kRoot;
    std::wstring const client = shape::kClient;
    std::wstring const begin = L"BeginBuildReportActivity";
    std::wstring const build = L"BuildReportActivity";
    std::wstring const server = L"BuildServerReportActivity";
    std::wstring const complete = L"BuildReportCompleteActivity";
    std::wstring const send = L"SendMessage2ClientsActivity";

    CSchemaBuilder b(L"BuildReport", root);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    b.Node(b.Root(), begin, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    shape::Journal(b, b.Root(), begin, L"BeginBuildReport");
    b.Node(b.Root(), build,
           {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}, {begin, L"Agents", L"Agents"}});
    CSchemaBuilder::CIfElse const kind = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);

    // The server builds it through the plug-in the request names. The two
    // "BeginBuildReport" nodes share a Name no link reads.
    CSchemaBuilder::CSequence const here = b.Branch(kind, L"IfServerReport", L"IsServerReport");
    b.Node(here, server,
           {{build, L"ReportDll", L"ReportDll"},
            {build, L"RequestReportFile", L"RequestReportFile"},
            {build, L"FormatSetting", L"FormatSetting"},
            {root, L"Message", L"Message"},
            {begin, L"ReportType", L"ReportType"},
            {root, L"Exception", L"Exception"}});
    shape::FileReply(b, here, server, L"ResultFile", server);
    // An if/else without an else: nothing to journal unless aborted.
    CSchemaBuilder::CIfElse const serverAbort = b.IfElse(here, Velix::CIfElseActivity::m_name);
    b.Node(b.Branch(serverAbort, L"IfAbortReport", L"AbortServereReportCondition "), shape::kJournal,
           {{client, L"ClientSessionId", L"SessionId"},
            {server, L"SessionAbortInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    shape::Journal(b, here, server, L"BeginBuildReport");
    shape::DeleteFiles(b, here, server, L"TempFiles", L"DeleteTempFile");

    // The agents build their parts; the server merges them.
    CSchemaBuilder::CSequence const agents = b.ElseBranch(kind, L"IfNotServerReport");
    b.Node(agents, send,
           {{build, L"ServiceMessage", L"SendMessage"},
            {build, L"ServicesList", L"ObjectKeys"},
            {build, L"ReportBalanceParameter", L"BalancingParameter"},
            {root, L"Exception", L"Exception"}});
    b.Node(agents, complete,
           {{build, L"FormatSetting", L"FormatSetting"},
            {send, L"Results", L"Results"},
            {begin, L"ReportType", L"ReportType"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    shape::FileReply(b, agents, complete, L"FileName", complete);
    CSchemaBuilder::CIfElse const clientsAbort = b.IfElse(agents, Velix::CIfElseActivity::m_name);
    b.Node(b.Branch(clientsAbort, L"IfAbortReport", L"AbortClientsReportCondition "), shape::kJournal,
           {{client, L"ClientSessionId", L"SessionId"},
            {complete, L"SessionAbortInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    shape::Journal(b, agents, complete);
    shape::DeleteFiles(b, agents, complete, L"TempFiles", L"DeleteTempFile");

    // On every path, the request's own file.
    shape::DeleteFiles(b, b.Root(), build, L"TempFiles", L"DeleteRequestFile");
    b.Register(locator);
}

void BuildAbortReportSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    CSchemaBuilder b(L"AbortReport", shape::kRoot);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E1);
    b.Node(split.allowed, L"AbortReportActivity",
           {{shape::kRoot, L"Message", L"Message"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::PlainReply(b, split.allowed);
    b.Register(locator);
}

} // namespace VelixProgram
