// "FederationCommand": a gateway command. Forced synchronisation goes to the
// servers that own the named gateways, one message each, runs here for a
// gateway of this server, and comes back as one reply with an entry per
// gateway; every other command is applied here gateway by gateway.

#include <string>

#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/conditions.h"
#include "meridot/federation_command_activities.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

void BuildFederationCommandSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const force = VelixServer::ForceSynchronizationActivity::m_name;
    std::wstring const send = L"SendMessage2ClientsActivity";
    std::wstring const complete = VelixServer::ForceSynchronizationCompleteActivity::m_name;
    std::wstring const command = VelixServer::FederationCommandActivity::m_name;
    CSchemaBuilder b(L"FederationCommand", shape::kRoot);
    shape::IdentifyClient(b);
    // The privilege depends on the command the body names.
    shape::CheckPrivileges(b, shape::RequestLink::AfterSession);
    shape::SSplit const split = shape::SplitOnException(b);
    shape::RefusedBranch(b, split.refused, shape::Refusal::E1);

    CSchemaBuilder::CIfElse const which = b.IfElse(split.allowed, Velix::CIfElseActivity::m_name);
    CSchemaBuilder::CSequence const forced =
        b.Branch(which, L"IfForceSynchronization", VelixServer::CIsForceSynchronizationCondition::m_name);
    b.Node(forced, force, {{shape::kRoot, L"Message", L"Message"}, {shape::kRoot, L"Exception", L"Exception"}});
    // The send stands on the grouping's exception, so a failed grouping
    // sends nothing.
    b.Node(forced, send,
           {{force, L"MessagesList", L"SendMessages"},
            {force, L"ServersList", L"ObjectKeys"},
            {force, L"BalancingParameter", L"BalancingParameter"},
            {force, L"Exception", L"Exception"}});
    b.Node(forced, complete,
           {{shape::kRoot, L"Message", L"InMessage"},
            {force, L"MessagesList", L"MessagesList"},
            {force, L"SelfSynchronize", L"SelfSynchronize"},
            {send, L"Results", L"Results"}});
    shape::Journal(b, forced, complete);
    shape::MessageReply(b, forced, complete);

    CSchemaBuilder::CSequence const other = b.ElseBranch(which, L"IfNotForceSynchronizationOccured");
    b.Node(other, command, {{shape::kRoot, L"Message", L"Message"}, {shape::kRoot, L"Exception", L"Exception"}});
    shape::Journal(b, other, command);
    shape::MessageReply(b, other, command, L"ResponseActivity");
    b.Register(locator);
}

} // namespace VelixProgram
