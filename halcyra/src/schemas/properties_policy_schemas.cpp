// The server's own settings and the group policies. "SetServersProperties":
// a console sets one property of this server, answered and journaled either
// way. "ApplyZemPolicies": a console's policy blocks stored and merged,
// answered and journaled either way. "GetZemPolicies": an agent's effective
// policies as a file, deleted once sent. "ZemPoliciesChanged": the agents a
// change reaches are told to fetch their policies again, between a begin
// and an end entry in the server's own journal.

#include <string>

#include "halcyra/velix_program.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

namespace {

// The two console writes share their graph: checked, refused with a failure
// entry, or applied (a failed apply is answered with its exception and
// journaled in the same branch).
void BuildConsoleWrite(SmartPtr<Velix::IInstanceSchemaLocatorService> const& locator, std::wstring const& schema,
                       shape::RequestLink request)
{
    std::wstring const error = schema + L"ErrorActivity";
    std::wstring const main = schema + L"Activity";
    CSchemaBuilder b(schema, shape::kRoot);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, request);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E2, error,
                         {{shape::kClient, L"ClientSessionId", L"SessionId"},
                          {shape::kRoot, L"Message", L"InMessage"},
                          {shape::kRoot, L"Exception", L"Exception"}});
    b.Node(split.allowed, main,
           {{shape::kClient, L"ClientSessionId", L"SessionId"},
            {shape::kRoot, L"Message", L"InMessage"},
            {shape::kRoot, L"Exception", L"Exception"}});
    shape::MessageReply(b, split.allowed, main);
    shape::Journal(b, split.allowed, main);
    b.Register(locator);
}

} // namespace

void BuildSetServersPropertiesSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    BuildConsoleWrite(locator, L"SetServersProperties", shape::RequestLink::AfterAction);
}

void BuildApplyZemPoliciesSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    BuildConsoleWrite(locator, L"ApplyZemPolicies", shape::RequestLink::Last);
}

void BuildGetZemPoliciesSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const error = L"GetZemPoliciesErrorActivity";
    std::wstring const main = L"GetZemPoliciesActivity";
    CSchemaBuilder b(L"GetZemPolicies", shape::kRoot);
    shape::IdentifyClient(b);
    shape::CheckPrivileges(b, shape::RequestLink::Last);
    shape::SSplit const split = shape::SplitOnException(b);
    // Refused: answered at once, journaled afterwards. Both activities also
    // take the sender's own key: an agent's policies are its own, whatever
    // "Source" it writes.
    shape::RefusedBranch(b, split.refused, shape::Refusal::E3, error,
                         {{shape::kRoot, L"Exception", L"Exception"},
                          {shape::kRoot, L"Message", L"Message"},
                          {shape::kClient, L"Source", L"ServiceKey"},
                          {shape::kClient, L"ClientKey", L"ClientKey"}});
    b.Node(split.allowed, main,
           {{shape::kRoot, L"Message", L"Message"},
            {shape::kClient, L"Source", L"ServiceKey"},
            {shape::kRoot, L"Exception", L"Exception"},
            {shape::kClient, L"ClientKey", L"ClientKey"}});
    shape::FileReply(b, split.allowed, main, L"PoliciesFile", main);
    shape::DeleteFiles(b, split.allowed, main);
    shape::Journal(b, split.allowed, main);
    b.Register(locator);
}

void BuildZemPoliciesChangedSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = L"ZemPoliciesChangedRootActivity";
    std::wstring const begin = L"ZemPoliciesChangedBeginActivity";
    std::wstring const changed = L"ZemPoliciesChangedActivity";
    std::wstring const end = L"ZemPoliciesChangedEndActivity";
    // The changed servers' list goes by the name the activities give it.
    std::vector<detail::SLink> const lists{{root, L"HalcyrasList", L"HalcyrasList"},
                                           {root, L"AdContainersList", L"AdContainersList"},
                                           {root, L"Exception", L"Exception"}};
    detail::SLink const ownSession{root, L"SessionId", L"SessionId"};

    CSchemaBuilder b(L"ZemPoliciesChanged", root);
    b.Node(b.Root(), begin, lists);
    shape::Journal(b, b.Root(), begin, L"BeginZemPoliciesChanged", ownSession, root);
    b.Node(b.Root(), changed, lists);
    b.Node(b.Root(), L"SendMessage2ClientsActivity",
           {{changed, L"ServiceMessage", L"SendMessage"},
            {changed, L"ServicesList", L"ObjectKeys"},
            {changed, L"BalanceParameter", L"BalancingParameter"},
            {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), end, lists);
    shape::Journal(b, b.Root(), end, L"EndCollect", ownSession, root);
    b.Register(locator);
}

} // namespace VelixProgram
