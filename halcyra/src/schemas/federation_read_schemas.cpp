// Two straight reads of the consoles: "GetZemFederation", the configuration
// reached through the gateways the request names, which the client's session
// then follows, and "GetZemObjectsProperties", chosen sections of the
// properties of chosen servers and agents. Each reads, journals, answers with
// the document (or the read's failure) and drops its files; neither reloads
// nor passes the request on.

#include <string>
#include <vector>

#include "drumlet/factories.h"
#include "halcyra/velix_program.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/write_session_action_activity.h"
#include "workflow/schema_builder.h"

namespace VelixProgram {

using detail::CSchemaBuilder;
using namespace VelixServer;

namespace {

// The reader keeps its failure to itself: only the answer reads it. The
// journal shares the request's exception, which nothing later reads.
void BuildReadSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> const& locator, std::wstring const& schema,
                     std::wstring const& reader, bool readerTakesSession)
{
    std::wstring const root = CRootNetworkActivity::m_name;
    std::wstring const client = CGetClientInfoActivity::m_name;

    CSchemaBuilder b(schema, root);
    b.Node(b.Root(), client, {{root, L"Message", L"Message"}});
    std::vector<detail::SLink> readerLinks{{root, L"Message", L"Message"}};
    // The federation read records the followed gateways in the session.
    if (readerTakesSession)
        readerLinks.push_back({client, L"ClientSessionId", L"SessionId"});
    b.Node(b.Root(), reader, readerLinks);
    b.Node(b.Root(), CWriteSessionActionActivity::m_name,
           {{client, L"ClientSessionId", L"SessionId"},
            {reader, L"SessionActionInfo", L"SessionActionInfo"},
            {root, L"Exception", L"Exception"}});
    b.Node(b.Root(), CResponseFileMessageActivity::m_name,
           {{root, L"Message", L"Message"},
            {root, L"RequestContext", L"RequestContext"},
            {root, L"ReplyChannel", L"ReplyChannel"},
            {reader, L"ConfigurationFile", L"File"},
            {reader, L"Exception", L"Exception"}});
    b.Node(b.Root(), CAsyncDeleteFilesActivity::m_name, {{reader, L"TempFiles", L"Files"}});
    b.Register(locator);
}

} // namespace

void BuildGetZemFederationSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    BuildReadSchema(locator, L"GetZemFederation", L"GetZemFederationActivity", true);
}

void BuildGetZemObjectsPropertiesSchema(SmartPtr<Velix::IInstanceSchemaLocatorService> locator)
{
    BuildReadSchema(locator, L"GetZemObjectsProperties", L"GetZemObjectsPropertiesActivity", false);
}

} // namespace VelixProgram
