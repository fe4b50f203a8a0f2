// The server hierarchy. "ZemConfigurationChanged": a child's notice,
// answered at once; when the child's hierarchy changed it is pulled, applied
// and shown to the monitoring consoles; the notice always goes on up.
// "GetChildServerConfiguration": a child's configuration asked for and
// applied after a configuration load, announced to the consoles and the
// parent. "GetSecurityDomainInfo": the computers of security domains as a
// file, deleted once sent.

#include <string>

#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/conditions.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
namespace shape = detail::shape;

void BuildZemConfigurationChangedSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const notice = L"ZemConfigurationChangedActivity";
    std::wstring const pull = L"SendMessage2ChildClientActivity";
    std::wstring const parse = L"ZemHierarchyParseActivity";
    CSchemaBuilder b(L"ZemConfigurationChanged", shape::kRoot);
    // The sender is answered before anything can fail; no privilege is
    // checked: the notice only makes this server ask the sender.
    shape::PlainReply(b, b.Root());
    shape::IdentifyClient(b);
    b.Node(b.Root(), notice, {{shape::kRoot, L"Message", L"Message"}});
    // One branch and no else: without a hierarchy request nothing is pulled
    // and the consoles are not told.
    CSchemaBuilder::CIfElse const changed = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);
    CSchemaBuilder::CSequence const hierarchy = b.Branch(changed, VelixServer::CIsGetHierarchyMessageCondition::m_name,
                                                         VelixServer::CIsGetHierarchyMessageCondition::m_name);
    b.Node(hierarchy, pull,
           {{shape::kClient, L"ClientKey", L"ClientKey"},
            {notice, L"ChildServerMessage", L"SendMessage"},
            {shape::kRoot, L"Exception", L"Exception"}});
    b.Node(hierarchy, parse, {{pull, L"RecvMessage", L"Message"}});
    shape::ConsoleEvent(b, hierarchy, notice);
    shape::DeleteFiles(b, hierarchy, parse);
    shape::ParentServerMessage(b, b.Root(), notice);
    b.Register(locator);
}

void BuildGetChildServerConfigurationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    // The root prepares the request and both announcements from the child's
    // key it is started with; the parse finds that key on the root itself.
    std::wstring const root = L"GetChildServerConfigurationActivity";
    std::wstring const ask = L"SendMessage2ChildClientActivity";
    std::wstring const parse = L"ZemConfigurationParseActivity";
    CSchemaBuilder b(L"GetChildServerConfiguration", root);
    b.Node(b.Root(), ask,
           {{root, L"ServerKey", L"ClientKey"}, {root, L"Message", L"SendMessage"}, {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), parse, {{ask, L"RecvMessage", L"Message"}});
    shape::ConsoleEvent(b, b.Root(), root);
    shape::ParentServerMessage(b, b.Root(), root);
    shape::DeleteFiles(b, b.Root(), parse);
    b.Register(locator);
}

void BuildGetSecurityDomainInfoSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const main = L"GetSecurityDomainInfoActivity";
    CSchemaBuilder b(L"GetSecurityDomainInfo", shape::kRoot);
    // The activity answers its own failures with an exception reply, and
    // refuses agents' sessions itself; the dispatcher's session check is
    // the only other gate.
    b.Node(b.Root(), main, {{shape::kRoot, L"Message", L"InMessage"}});
    shape::MessageReply(b, b.Root(), main);
    shape::DeleteFiles(b, b.Root(), main);
    b.Register(locator);
}

} // namespace VelixProgram
