// The software repository. "GetZemRepositoryInfo": the installers, the
// patches or both listed in a file, deleted once it is sent.
// "ApplyZemRepository": packages added from the request's attachments or
// removed, one result and one journal entry per item, the attachments left
// over deleted. "ZemRepositoryChanged": a ready-made event posted to every
// console of a kind; its starters set the root's properties themselves.

#include <string>

#include "halcyra/velix_program.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

void BuildGetZemRepositoryInfoSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const main = L"GetZemRepositoryInfoActivity";
    CSchemaBuilder b(L"GetZemRepositoryInfo", shape::kRoot);
    // Anyone's session but an agent's may read the list (the activity
    // refuses agents); its failure is answered by the file reply. The
    // listing is deleted once the reply is sent.
    b.Node(b.Root(), main, {{shape::kRoot, L"Message", L"Message"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::FileReply(b, b.Root(), main, L"File", main);
    shape::DeleteFiles(b, b.Root(), main);
    b.Register(locator);
}

void BuildApplyZemRepositorySchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const error = L"CApplyZemRepositoryErrorActivity";
    std::wstring const main = L"ApplyZemRepositoryActivity";
    CSchemaBuilder b(L"ApplyZemRepository", shape::kRoot);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E2, error,
                         {{shape::kClient, L"ClientSessionId", L"SessionId"}, {shape::kRoot, L"Exception", L"Exception"}});
    // The activity finds the caller's session by the request's own header.
    b.Node(split.allowed, main, {{shape::kRoot, L"Message", L"InMessage"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::MessageReply(b, split.allowed, main);
    shape::Journal(b, split.allowed, main);
    shape::DeleteMessageFiles(b, split.allowed);
    b.Register(locator);
}

void BuildZemRepositoryChangedSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    CSchemaBuilder b(L"ZemRepositoryChanged", L"SendEventsActivity");
    b.Register(locator);
}

} // namespace VelixProgram
