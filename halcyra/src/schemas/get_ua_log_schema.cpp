// "GetUALog", reached by the request "GetUADescription": a console reads
// alert descriptions by their identifiers. The cache answers when it holds
// every record asked for; otherwise this server's database does, for its
// own agents, or the server below through which the agents are served. The
// answer carries the descriptions as one attachment; a failure reaches the
// client through the answer of the branch that ran.

#include <string>

#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/conditions.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/is_subordinate_request_activity.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/send_activities.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
using namespace VelixServer;

namespace {

// Answer with the description message (or the shared failure) and drop its file.
void AnswerAndDrop(CSchemaBuilder& b, CSchemaBuilder::CSequence where, std::wstring const& reader)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    b.Node(where, CResponseMessageActivity::m_name,
           {{reader, L"OutMessage", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Node(where, CAsyncDeleteFilesActivity::m_name, {{reader, L"TempFiles", L"Files"}});
}

} // namespace

void BuildGetUALogSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const cached = L"CGetCachedUADescriptionActivity";
    std::wstring const subordinate = CIsSubordinateRequestActivity::m_name;
    std::wstring const stored = L"CGetUADescriptionActivity";
    std::wstring const forward = CSendMessage2ChildClientActivity::m_name;

    CSchemaBuilder b(L"GetUALog", root);
    // The cache is asked before the request is routed, so it also answers
    // for agents a server below serves.
    b.Node(b.Root(), cached, {{root, L"Message", L"InMessage"}, {root, L"Exception", L"Exception"}});
    CSchemaBuilder::CIfElse const cache = b.IfElse(b.Root(), L"IfElseActivityCache");
    AnswerAndDrop(b, b.Branch(cache, L"IfFoundInUaCache", CFoundInUaCacheCondition::m_name), cached);

    CSchemaBuilder::CSequence const missed = b.ElseBranch(cache, L"IfNotFoundInUaCache");
    b.Node(missed, subordinate, {{root, L"Exception", L"Exception"}, {root, L"Message", L"Message"}});
    CSchemaBuilder::CIfElse const where = b.IfElse(missed, Velix::CIfElseActivity::m_name);

    CSchemaBuilder::CSequence const here = b.Branch(where, L"IfSubordinateRequest", CIsSubordinateRequestTrue::m_name);
    b.Node(here, stored, {{root, L"Message", L"InMessage"}, {root, L"Exception", L"Exception"}});
    AnswerAndDrop(b, here, stored);

    CSchemaBuilder::CSequence const down = b.Branch(where, L"IfTransitiveRequest", CIsSubordinateRequestFalse::m_name);
    b.Node(down, forward,
           {{subordinate, L"ChildServerKey", L"ClientKey"},
            {subordinate, L"ChildServerMessage", L"SendMessage"},
            {root, L"Exception", L"Exception"}});
    b.Node(down, CResponseMessageActivity::m_name,
           {{forward, L"RecvMessage", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {root, L"Exception", L"Exception"}});
    b.Register(locator);
}

} // namespace VelixProgram
