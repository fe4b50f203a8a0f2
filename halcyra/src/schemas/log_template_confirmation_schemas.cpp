// The consoles' log templates and alert confirmation. "GetServerLogTemplate":
// the server's templates file in the console's language and the firewall
// product's document, both attached; only the latter, a temporary copy, is
// deleted after. "ConfirmUaEvent": alerts confirmed under the session's
// privilege, answered, journaled either way, and the agents' unconfirmed
// counters refreshed and spread.

#include <string>

#include "halcyra/velix_program.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

void BuildGetServerLogTemplateSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = shape::kRoot;
    std::wstring const main = L"GetServerLogTemplatesActivity";
    CSchemaBuilder b(L"GetServerLogTemplate", root);
    // It also stores into the root's Exception: an agent's session is
    // refused there, and the file reply, given no file, answers with it.
    b.Node(b.Root(), main, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), L"ResponseFileMessageActivity",
           {{root, L"Message", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {main, L"File", L"File"},
            {main, L"TempFiles", L"TempFiles"},
            {main, L"TempFileUri", L"TempFileUri"},
            {main, L"TempFileNamespaces", L"TempFileNamespaces"},
            {root, L"Exception", L"Exception"}});
    // The templates file belongs to the installation and stays.
    shape::DeleteFiles(b, b.Root(), main, L"TempFiles", L"AsyncDeleteFilesActivity");
    b.Register(locator);
}

void BuildConfirmUaEventSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = shape::kRoot;
    std::wstring const main = L"ConfirmUAEventsActivity";
    CSchemaBuilder b(L"ConfirmUaEvent", root);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E2, L"ConfirmUAEventsErrorActivity",
                         {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(split.allowed, main,
           {{shape::kClient, L"ClientSessionId", L"SessionId"},
            {root, L"Message", L"Message"},
            {root, L"Exception", L"Exception"}});
    shape::PlainReply(b, split.allowed);
    shape::Journal(b, split.allowed, main);
    shape::AlertStatisticsTail(b, split.allowed);
    b.Register(locator);
}

} // namespace VelixProgram
