// Parent links of a load's server and agent records to servers that exist
// nowhere, on a real object model: which records are cleared, the lines and
// bad links they leave, and that the links restore once the parent is there.

#include <list>
#include <string>
#include <vector>

#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot_test_support.h"
#include "qe/locator.h"
#include "rix/rix.h"
#include "rixserver/federation.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CHalcyra;
using VelixServer::CZemService;

std::wstring Sid(std::wstring const& rid) { return L"S-1-5-21-31-32-33-" + rid; }
Rix::CObjectKey ServerKey(std::wstring const& rid) { return Rix::MakeObjectKey(L"Server", L"Vantorel", Sid(rid)); }
Rix::CObjectKey AgentKey(std::wstring const& rid) { return Rix::MakeObjectKey(L"Service", L"Vantorel", Sid(rid)); }

Yarrick2::CServerInfo Record(std::wstring const& rid, std::wstring const& parentRid)
{
    Yarrick2::CServerInfo record;
    record.id = Sid(rid);
    if (!parentRid.empty())
        record.parentId = Yarrick2::CServerId(Sid(parentRid));
    record.hostName = L"host" + rid;
    return record;
}

struct Load : VelixServer::CLoadZemConfigurationActivity {
    using CLoadZemConfigurationActivity::CleaningGhostReferences;
};

class GhostReferences : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        // A server the model already knows, not stored in this load.
        Insert(new CHalcyra(Rix::g_NullKey, ServerKey(L"1000")));
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    std::vector<std::wstring> Warnings()
    {
        std::vector<std::wstring> lines;
        for (auto const& [category, line] : m_trace->Lines())
            if (category == 1)
                lines.push_back(line);
        return lines;
    }

    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
};

TEST_F(GhostReferences, OnlyLinksToParentsThatExistNowhereAreCleared)
{
    std::vector<Yarrick2::CServerInfo> servers{
        Record(L"2001", L"2002"), // parent stored in this load, not yet in the model
        Record(L"2002", L"1000"), // parent only in the model
        Record(L"2003", L"9001"), // parent nowhere
        Record(L"2004", L""),     // top of the hierarchy
    };
    std::vector<Yarrick2::CServiceInfo> agents{
        Record(L"3001", L"9002"), // parent nowhere
        Record(L"3002", L"2001"), // parent stored
        Record(L"3003", L"1000"), // parent in the model
        Record(L"3004", L""),     // no server
        // An agent's id is no server: its parent stays a ghost.
        Record(L"3005", L"3002"),
    };

    SmartPtr<VelixServer::BadLinks> const links = Load().CleaningGhostReferences(m_provider, servers, agents);

    std::vector<std::wstring> parents;
    for (Yarrick2::CServerInfo const& record : servers)
        parents.push_back(record.parentId.toString());
    EXPECT_EQ((std::vector<std::wstring>{Sid(L"2002"), Sid(L"1000"), L"", L""}), parents);
    parents.clear();
    for (Yarrick2::CServiceInfo const& record : agents)
        parents.push_back(record.parentId.toString());
    EXPECT_EQ((std::vector<std::wstring>{L"", Sid(L"2001"), Sid(L"1000"), L"", L""}), parents);
    // Nothing else of a record changes.
    EXPECT_EQ(L"host2003", servers[2].hostName);
    EXPECT_EQ(Sid(L"3001"), agents[0].id);

    EXPECT_EQ((std::vector<std::wstring>{
                  L"VelixServer::CLoadZemConfigurationActivity::CleaningGhostReferencesFor server [" + Sid(L"2003") +
                      L"] main parent server [" + Sid(L"9001") + L"] was selected. Link in Rix nulled",
                  L"VelixServer::CLoadZemConfigurationActivity::CleaningGhostReferencesFor agent [" + Sid(L"3001") +
                      L"] main parent server [" + Sid(L"9002") + L"] was selected. Link in Rix nulled",
                  L"VelixServer::CLoadZemConfigurationActivity::CleaningGhostReferencesFor agent [" + Sid(L"3005") +
                      L"] main parent server [" + Sid(L"3002") + L"] was selected. Link in Rix nulled",
              }),
              Warnings());
    EXPECT_EQ(3u, m_trace->Lines().size());

    EXPECT_EQ((std::list<Rix::CObjectKey>{ServerKey(L"3002"), ServerKey(L"9001"), ServerKey(L"9002")}),
              links->GetParents());
    EXPECT_EQ(std::list<Rix::CObjectKey>{ServerKey(L"2003")}, links->GetChildren(ServerKey(L"9001")));
    EXPECT_EQ(std::list<Rix::CObjectKey>{AgentKey(L"3001")}, links->GetChildren(ServerKey(L"9002")));
    EXPECT_EQ(std::list<Rix::CObjectKey>{AgentKey(L"3005")}, links->GetChildren(ServerKey(L"3002")));
}

TEST_F(GhostReferences, ALinkLeftBehindIsRestoredOnceTheParentAppears)
{
    std::vector<Yarrick2::CServerInfo> servers{Record(L"2003", L"9001")};
    std::vector<Yarrick2::CServiceInfo> agents{Record(L"3001", L"9001")};
    SmartPtr<VelixServer::BadLinks> const links = Load().CleaningGhostReferences(m_provider, servers, agents);

    // The load applies the records without parents; the parent arrives later.
    SmartPtr<CHalcyra> const server = Insert(new CHalcyra(Rix::g_NullKey, ServerKey(L"2003")));
    SmartPtr<CZemService> const agent = Insert(new CZemService(Rix::g_NullKey, AgentKey(L"3001"), false));
    Insert(new CHalcyra(Rix::g_NullKey, ServerKey(L"9001")));

    SmartPtr<VelixServer::BadLinks> const left = VelixServer::CActivityHelper::RestoreBadLinks(m_provider, links);
    EXPECT_EQ(ServerKey(L"9001"), server->GetParentKey());
    EXPECT_EQ(ServerKey(L"9001"), agent->GetParentKey());
    EXPECT_TRUE(left->GetChildren(ServerKey(L"9001")).empty());
}

} // namespace
