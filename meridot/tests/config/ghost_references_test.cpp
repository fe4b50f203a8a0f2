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

// Ids differ only in their last part, so GhostSid(L"9001") gives S-1-5-21-31-32-33-9001, and one
// rid gives the same text in a record, a key and an expected trace line.
std::wstring GhostSid(std::wstring const& rid) { return L"S-1-5-21-31-32-33-" + rid; }
// Differs from GhostAgentKey only in the class name, so the same rid yields two unequal keys. The
// 3005 case below depends on this: 3002 exists as an agent but not as a server.
Rix::CObjectKey GhostServerKey(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Server", L"Vantorel", GhostSid(rid));
}
Rix::CObjectKey GhostAgentKey(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Service", L"Vantorel", GhostSid(rid));
}

// An empty parentRid leaves parentId at its default, which the first test reads back as an empty
// string, the same result as a cleared link. The agent lists are filled from this builder too.
Yarrick2::CServerInfo ServerRecord(std::wstring const& rid, std::wstring const& parentRid)
{
    Yarrick2::CServerInfo record;
    record.id = GhostSid(rid);
    if (!parentRid.empty())
        record.parentId = Yarrick2::CServerId(GhostSid(parentRid));
    record.hostName = L"host" + rid;
    return record;
}

// The using-declaration gives the inherited method public access here, so a test can call this one
// step directly without running the whole activity.
struct GhostLoad : VelixServer::CLoadZemConfigurationActivity {
    using CLoadZemConfigurationActivity::CleaningGhostReferences;
};

// Each test gets a fresh model holding only server 1000. The code under test is handed m_provider,
// while the test keeps m_rix and m_trace to set up the model and read the results.
class GhostReferences : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        // A server the model already knows, not stored in this load.
        Insert(new CHalcyra(Rix::g_NullKey, GhostServerKey(L"1000")));
    }

    // Takes over the raw pointer at once and returns it with its own type, so a test can still
    // query the very object that the model holds.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    // Keeps category 1 lines only, in the order they were traced. Lines of other categories are
    // dropped here, so a test must look at m_trace itself to notice them.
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
    // Members are initialised in declaration order, so m_locator has to stay above this one, which
    // is built from it.
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
};

TEST_F(GhostReferences, OnlyLinksToParentsThatExistNowhereAreCleared)
{
    std::vector<Yarrick2::CServerInfo> servers{
        ServerRecord(L"2001", L"2002"), // parent stored in this load, not yet in the model
        ServerRecord(L"2002", L"1000"), // parent only in the model
        ServerRecord(L"2003", L"9001"), // parent nowhere
        ServerRecord(L"2004", L""),     // top of the hierarchy
    };
    std::vector<Yarrick2::CServiceInfo> agents{
        ServerRecord(L"3001", L"9002"), // parent nowhere
        ServerRecord(L"3002", L"2001"), // parent stored
        ServerRecord(L"3003", L"1000"), // parent in the model
        ServerRecord(L"3004", L""),     // no server
        // An agent's id is no server: its parent stays a ghost.
        ServerRecord(L"3005", L"3002"),
    };

    // The records are edited in place, while the returned object keeps each cut link as a parent
    // key with its child keys.
    SmartPtr<VelixServer::BadLinks> const links = GhostLoad().CleaningGhostReferences(m_provider, servers, agents);

    std::vector<std::wstring> parents;
    for (Yarrick2::CServerInfo const& record : servers)
        parents.push_back(record.parentId.toString());
    // 2001 keeps its parent although the model lacks 2002, because 2002 is in the same list. 2003
    // loses 9001, and 2004 had no parent to lose.
    EXPECT_EQ((std::vector<std::wstring>{GhostSid(L"2002"), GhostSid(L"1000"), L"", L""}), parents);
    parents.clear();
    for (Yarrick2::CServiceInfo const& record : agents)
        parents.push_back(record.parentId.toString());
    EXPECT_EQ((std::vector<std::wstring>{L"", GhostSid(L"2001"), GhostSid(L"1000"), L"", L""}), parents);
    // Nothing else of a record changes.
    EXPECT_EQ(L"host2003", servers[2].hostName);
    EXPECT_EQ(GhostSid(L"3001"), agents[0].id);

    // Servers are reported before agents, each in list order. The method name runs straight into
    // "For" without a separator, and the comparison is exact. Records with no parent, such as 2004
    // and 3004, leave no line.
    EXPECT_EQ(
        (std::vector<std::wstring>{
            L"VelixServer::CLoadZemConfigurationActivity::CleaningGhostReferencesFor server [" + GhostSid(L"2003") +
                L"] main parent server [" + GhostSid(L"9001") + L"] was selected. Link in Rix nulled",
            L"VelixServer::CLoadZemConfigurationActivity::CleaningGhostReferencesFor agent [" + GhostSid(L"3001") +
                L"] main parent server [" + GhostSid(L"9002") + L"] was selected. Link in Rix nulled",
            L"VelixServer::CLoadZemConfigurationActivity::CleaningGhostReferencesFor agent [" + GhostSid(L"3005") +
                L"] main parent server [" + GhostSid(L"3002") + L"] was selected. Link in Rix nulled",
        }),
        Warnings());
    // Counts lines of every category, so together with the check above it shows that nothing but
    // the three warnings was traced.
    EXPECT_EQ(3u, m_trace->Lines().size());

    // List equality depends on order: the parents come back as 3002, 9001, 9002, not in the order
    // they were met, which was 9001, 9002, 3002. 3002 is expected as a server key, even though
    // only an agent has that id.
    EXPECT_EQ((std::list<Rix::CObjectKey>{GhostServerKey(L"3002"), GhostServerKey(L"9001"), GhostServerKey(L"9002")}),
              links->GetParents());
    EXPECT_EQ(std::list<Rix::CObjectKey>{GhostServerKey(L"2003")}, links->GetChildren(GhostServerKey(L"9001")));
    EXPECT_EQ(std::list<Rix::CObjectKey>{GhostAgentKey(L"3001")}, links->GetChildren(GhostServerKey(L"9002")));
    EXPECT_EQ(std::list<Rix::CObjectKey>{GhostAgentKey(L"3005")}, links->GetChildren(GhostServerKey(L"3002")));
}

TEST_F(GhostReferences, ALinkLeftBehindIsRestoredOnceTheParentAppears)
{
    // A server and an agent share the missing parent 9001, so a single parent entry has to restore
    // children of both classes.
    std::vector<Yarrick2::CServerInfo> servers{ServerRecord(L"2003", L"9001")};
    std::vector<Yarrick2::CServiceInfo> agents{ServerRecord(L"3001", L"9001")};
    SmartPtr<VelixServer::BadLinks> const links = GhostLoad().CleaningGhostReferences(m_provider, servers, agents);

    // The load applies the records without parents; the parent arrives later.
    SmartPtr<CHalcyra> const server = Insert(new CHalcyra(Rix::g_NullKey, GhostServerKey(L"2003")));
    SmartPtr<CZemService> const agent = Insert(new CZemService(Rix::g_NullKey, GhostAgentKey(L"3001"), false));
    // The parent goes in after both children and before RestoreBadLinks, which can only resolve
    // 9001 once the model holds it.
    Insert(new CHalcyra(Rix::g_NullKey, GhostServerKey(L"9001")));

    SmartPtr<VelixServer::BadLinks> const left = VelixServer::CActivityHelper::RestoreBadLinks(m_provider, links);
    EXPECT_EQ(GhostServerKey(L"9001"), server->GetParentKey());
    EXPECT_EQ(GhostServerKey(L"9001"), agent->GetParentKey());
    // The returned object holds what could not be restored, so no child may remain under 9001.
    EXPECT_TRUE(left->GetChildren(GhostServerKey(L"9001")).empty());
}

} // namespace
