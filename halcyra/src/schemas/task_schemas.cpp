// The administrators' tasks. "GetZemTasksInfo": every task as a file,
// deleted once sent. "ApplyZemTask": a console's task document applied,
// answered and journaled, and every console told that the tasks changed.

#include <string>

#include "halcyra/velix_program.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

void BuildGetZemTasksInfoSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const main = L"GetZemTasksInfoActivity";
    CSchemaBuilder b(L"GetZemTasksInfo", shape::kRoot);
    shape::IdentifyClient(b);
    // The list is anyone's to read; its failure stays its own and is
    // answered by the file reply.
    b.Node(b.Root(), main, {{shape::kRoot, L"Message", L"Message"}});
    shape::FileReply(b, b.Root(), main, L"ResponseFile", main);
    shape::DeleteFiles(b, b.Root(), main);
    b.Register(locator);
}

void BuildApplyZemTaskSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const error = L"ApplyZemTaskErrorActivity";
    std::wstring const main = L"ApplyZemTaskActivity";
    std::wstring const event = L"PrepareZemTaskEventActivity";
    CSchemaBuilder b(L"ApplyZemTask", shape::kRoot);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E2, error,
                         {{shape::kClient, L"ClientSessionId", L"SessionId"}, {shape::kRoot, L"Exception", L"Exception"}});
    b.Node(split.allowed, main,
           {{shape::kClient, L"ClientSessionId", L"SessionId"},
            {shape::kRoot, L"Message", L"InMessage"},
            {shape::kRoot, L"Exception", L"Exception"}});
    shape::MessageReply(b, split.allowed, main);
    shape::Journal(b, split.allowed, main);
    b.Node(split.allowed, event, {{shape::kClient, L"ClientSessionId", L"SessionId"}});
    b.Node(split.allowed, L"SendMessage2ClientsActivity",
           {{event, L"ZemTaskEvent", L"SendMessage"},
            {event, L"TamselKeys", L"ObjectKeys"},
            {shape::kRoot, L"Exception", L"Exception"}});
    b.Register(locator);
}

} // namespace VelixProgram
