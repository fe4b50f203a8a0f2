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

#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

void BuildApplyZemConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = shape::kRoot;
    std::wstring const error = L"ApplyZemConfigurationErrorActivity";
    std::wstring const apply = L"ApplyZemConfigurationActivity";
    std::wstring const complete = L"ApplyZemConfigurationCompleteActivity";

    CSchemaBuilder b(L"ApplyZemConfiguration", root);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::AfterSession);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E2, error,
                         {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});

    // A failed apply goes on in this branch: its failure entry is built,
    // answered and journaled like a success.
    b.Node(split.allowed, apply, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(split.allowed, complete,
           {{root, L"Message", L"Message"},
            {apply, L"RemovedObjects", L"RemovedObjects"},
            {apply, L"CorruptedRemovedObjects", L"CorruptedRemovedObjects"},
            {root, L"Exception", L"Exception"}});
    shape::PlainReply(b, split.allowed);
    shape::Journal(b, split.allowed, complete);
    // One branch without a condition: always taken; an empty notice sends
    // nothing.
    CSchemaBuilder::CIfElse const notify = b.IfElse(split.allowed, Velix::CIfElseActivity::m_name);
    shape::ConsoleEvent(b, b.ElseBranch(notify, L"IfNotExceptionOccured"), apply, L"TamselView",
                        L"Send event to MonitorTamsel", L"EventMessage");

    shape::DeleteMessageFiles(b, b.Root());
    b.Register(locator);
}

void BuildPutZemConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = shape::kRoot;
    std::wstring const put = L"PutZemConfigurationActivity";
    std::wstring const gateway = L"GatewayFilterActivity";

    CSchemaBuilder b(L"PutZemConfiguration", root);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::AfterSession);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E1);

    // Merged, answered at once, then passed on; a failed merge leaves both
    // messages empty, so nothing is passed on.
    b.Node(split.allowed, put, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(split.allowed, L"FastResponseActivity",
           {{root, L"Message", L"Message"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Node(split.allowed, gateway, {{shape::kClient, L"ClientKey", L"ClientKey"}});
    // The event skips the consoles the gateway filter names.
    b.Node(split.allowed, L"SendEventsActivity",
           {{put, L"TamselClass", L"ObjectClass"},
            {put, L"TamselType", L"ObjectType"},
            {put, L"TamselMessage", L"Message"},
            {gateway, L"BlackListSessions", L"BlackListSessions"}});
    shape::ParentServerMessage(b, split.allowed, put);

    shape::DeleteMessageFiles(b, b.Root());
    b.Register(locator);
}

void BuildApplyPenlarkSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = shape::kRoot;
    std::wstring const client = shape::kClient;
    std::wstring const error = L"ApplyPenlarkErrorActivity";
    std::wstring const apply = L"ApplyPenlarkActivity";
    std::wstring const complete = L"ApplyPenlarkCompleteActivity";

    CSchemaBuilder b(L"ApplyPenlark", root);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::AfterSession);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E2, error,
                         {{client, L"ClientSessionId", L"SessionId"},
                          {root, L"Message", L"Message"},
                          {root, L"Exception", L"Exception"}});

    // A failed apply goes on in this branch: its entry is built, answered
    // (with the exception) and journaled like a success.
    b.Node(split.allowed, apply, {{root, L"Message", L"Message"}, {root, L"Exception", L"Exception"}});
    b.Node(split.allowed, complete,
           {{client, L"ClientSessionId", L"SessionId"},
            {apply, L"AddList", L"AddList"},
            {apply, L"RemoveList", L"RemoveList"},
            {root, L"Exception", L"Exception"},
            {root, L"Message", L"Message"}});
    shape::PlainReply(b, split.allowed);
    shape::Journal(b, split.allowed, complete);
    b.Register(locator);
}

} // namespace VelixProgram
