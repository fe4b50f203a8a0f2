// The refresh of the agents' unconfirmed-alert counters over a real object
// model: which agents take part, which change, the marker that decides
// between refreshes, and refreshes that run together with intakes.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meridot/activity_helper.h"
#include "meridot/ua_statistics.h"
#include "meridot_test_support.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/nt_system_service.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/ua_confirm_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CUpdateUaStatistics;
using VelixServer::CZemObject;
using VelixServer::CZemService;
using VelixServer::IUaConfirmService;
using Counts = std::vector<std::pair<ULONG, ULONG>>;

// Every agent id is this prefix plus a short suffix. Agent and KeyOf append the suffix and Refresh
// cuts it off again by length, so all three must use the same prefix.
std::wstring const kCounterDomain = L"S-1-5-21-71-72-73-";

// The answer of the confirmation service; only the counts are asked.
class CConfirmAnswer final : public IUaConfirmService {
public:
    void Set(CAgentsUnconfirmedCounts counts)
    {
        // The concurrent test replaces the counts from four threads while refreshes read them, so
        // both sides take the lock.
        std::lock_guard const lock(m_lock);
        m_counts = std::move(counts);
    }
    CAgentsUnconfirmedCounts GetUnconfirmedCounts() override
    {
        std::lock_guard const lock(m_lock);
        // The copy is made before the lock is released, so a refresh keeps working on one whole
        // answer even if Set replaces it meanwhile.
        return m_counts;
    }
    CUnconfirmedCounts GetUnconfirmedCounts(CAgentKey const& /*agent*/) override { return {}; }
    void ConfirmAgents(CAgentKeys const&, std::wstring const&, std::wstring const&, _time_t const&,
                       CThreatLevels const&) override
    {
    }
    void ConfirmEvents(CEventIds const&, std::wstring const&, std::wstring const&, _time_t const&) override {}
    void ConfirmAll(std::wstring const&, std::wstring const&, _time_t const&, CThreatLevels const&) override {}

private:
    std::mutex m_lock;
    CAgentsUnconfirmedCounts m_counts;
};

// Each test gets its own object model, locator and confirmation answer. A test builds agents, sets
// the answer, refreshes, then reads the counts back from the agents.
class UaStatistics : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                         SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(IUaConfirmService), SmartPtr<qe::IService>(m_confirm));
        // Must come before any call of Agent, which takes the parent key of each new agent from
        // this object.
        m_own = Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }
    // The agent enters the model before its counters and marker are set, so no refresh may run
    // until this returns. Empty counts still store a counters object, not null.
    SmartPtr<CZemService> Agent(std::wstring const& rid, Counts counts, ULONG marker = 0)
    {
        SmartPtr<CZemService> const agent = Insert(
            new CZemService(m_own->GetKey(), Rix::MakeObjectKey(L"Service", L"Vantorel", kCounterDomain + rid), false));
        SmartPtr<CZemObject::CUaCounters> const counters(new CZemObject::CUaCounters);
        counters->m_counts = std::move(counts);
        agent->SetUaCounters(counters);
        agent->SetUaMarker(marker);
        return agent;
    }
    static Counts CountsOf(SmartPtr<CZemService> const& agent)
    {
        // Held until the counts are copied out, so the result is one consistent state. An agent
        // with no counters object reads the same as one with empty counts.
        TLock const lock(*agent);
        SmartPtr<CZemObject::CUaCounters> const counters = agent->GetUaCounters();
        return counters ? counters->m_counts : Counts{};
    }
    static IUaConfirmService::CAgentKey KeyOf(std::wstring const& rid)
    {
        // The same three parts as the key built in Agent; if they differed, the answer would name
        // no agent in the model.
        return {L"Service", L"Vantorel", kCounterDomain + rid};
    }
    std::vector<std::wstring> Refresh()
    {
        CUpdateUaStatistics::ChangedAgents changed;
        CUpdateUaStatistics::RefreshAgents(m_provider, &changed);
        std::vector<std::wstring> ids;
        for (SmartPtr<Rix::CObjectKey> const& key : changed) {
            // An id ending in "73-1" comes back as "1", the form the tests compare with.
            ids.push_back(key->GetInstanceID().substr(kCounterDomain.size()));
        }
        return ids;
    }

    platform::ScopedMachineRoot m_root;
    // Declared before the provider, whose initializer uses it.
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    // Kept under its concrete type so that a test can call Set after the service is registered.
    SmartPtr<CConfirmAnswer> m_confirm{new CConfirmAnswer};
    SmartPtr<CHalcyra> m_own;
};

TEST_F(UaStatistics, OnlyOwnIntactAgentsWhoseCountsDifferChange)
{
    SmartPtr<CZemService> const fresh = Agent(L"1", {{3, 1}});        // new counts
    SmartPtr<CZemService> const same = Agent(L"2", {{5, 2}, {9, 1}}); // unchanged
    SmartPtr<CZemService> const cleared = Agent(L"3", {{1, 4}});      // nothing unconfirmed any more
    SmartPtr<CZemService> const empty = Agent(L"4", {});              // none before, none now
    // This agent and the federated one start empty but are given {1, 1} in the answer, so if
    // either took part it would show both in the changed list and in its counts.
    SmartPtr<CZemService> const corrupted = Agent(L"5", {});
    SmartPtr<CZemObject::CReasonCorrupt> const reasons(new CZemObject::CReasonCorrupt);
    reasons->m_reasons[L"CN=PC5,DC=alpha,DC=test"].m_codes.insert(CZemObject::CReasonCorrupt::Lost);
    corrupted->SetReasonCorrupt(reasons);
    SmartPtr<CZemService> const federated = Agent(L"6", {});
    federated->SetGateway(L"gw-1");
    ULONG const sameMarker = same->GetUaMarker();
    // Agents 3 and 4 are left out on purpose: a missing entry means zero, which clears the {1, 4}
    // of agent 3 and leaves agent 4 as it was.
    m_confirm->Set({{KeyOf(L"1"), {{3, 2}, {7, 1}}},
                    {KeyOf(L"2"), {{5, 2}, {9, 1}}},
                    {KeyOf(L"5"), {{1, 1}}},
                    {KeyOf(L"6"), {{1, 1}}}});

    std::vector<std::wstring> changed = Refresh();
    // The order of the changed list is not part of what is tested.
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::wstring>{L"1", L"3"}));
    EXPECT_EQ(CountsOf(fresh), (Counts{{3, 2}, {7, 1}}));
    EXPECT_EQ(CountsOf(same), (Counts{{5, 2}, {9, 1}}));
    // Equal counts must not only stay out of the list, they must leave the marker alone too.
    EXPECT_EQ(same->GetUaMarker(), sameMarker);
    EXPECT_EQ(CountsOf(cleared), Counts{});
    EXPECT_EQ(CountsOf(corrupted), Counts{});
    EXPECT_EQ(CountsOf(federated), Counts{});
    // The agent was made with marker 0, so a larger value shows that the refresh stored its own.
    EXPECT_GT(fresh->GetUaMarker(), 0u);

    // A second refresh with the same answer changes nothing.
    EXPECT_TRUE(Refresh().empty());
    // Without a list (the server's call at start) the counts still change.
    m_confirm->Set({{KeyOf(L"4"), {{2, 2}}}});
    CUpdateUaStatistics::UpdateUaStatistics(m_provider, nullptr);
    EXPECT_EQ(CountsOf(empty), (Counts{{2, 2}}));
}

// The answer {4, 1} differs from the stored {4, 4}, so only the marker can hold the change back.
// The added 1000 keeps it ahead of the one the refresh uses.
TEST_F(UaStatistics, AnAgentStoredUnderANewerMarkerKeepsItsCounts)
{
    // An intake that drew a later marker already stored its counts.
    SmartPtr<CZemService> const agent = Agent(L"1", {{4, 4}}, CActivityHelper::GetUaMarker() + 1000);
    m_confirm->Set({{KeyOf(L"1"), {{4, 1}}}});
    EXPECT_TRUE(Refresh().empty());
    EXPECT_EQ(CountsOf(agent), (Counts{{4, 4}}));
}

TEST_F(UaStatistics, ConcurrentRefreshesLeaveTheNewestCounts)
{
    std::vector<SmartPtr<CZemService>> agents;
    for (int i = 0; i < 20; ++i) {
        agents.push_back(Agent(std::to_wstring(i), {}));
    }
    std::atomic<int> round{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < 25; ++n) {
                // Each pass gets its own number, 1 to 100 over four threads of 25 passes, and uses
                // it as the count for all twenty agents.
                int const r = ++round;
                IUaConfirmService::CAgentsUnconfirmedCounts counts;
                for (int i = 0; i < 20; ++i) {
                    counts[KeyOf(std::to_wstring(i))] = {{1, static_cast<std::uint32_t>(r)}};
                }
                // Another thread may call Set between this and the refresh, so a pass may apply a
                // different round than its own. That is why no counts are checked inside the
                // threads.
                m_confirm->Set(counts);
                CUpdateUaStatistics::UpdateUaStatistics(m_provider, nullptr);
            }
        });
    }
    for (std::thread& t : threads) {
        // The threads use locals of this test by reference, and the final answer must not compete
        // with a refresh still running.
        t.join();
    }
    // One last refresh after all of them: every agent holds its answer.
    m_confirm->Set({{KeyOf(L"0"), {{1, 999}}}});
    CUpdateUaStatistics::UpdateUaStatistics(m_provider, nullptr);
    // No round reaches 999, so this value can come only from the last refresh.
    EXPECT_EQ(CountsOf(agents[0]), (Counts{{1, 999}}));
    for (int i = 1; i < 20; ++i) {
        // The last answer omits these agents, so a count left over from any round would show here.
        EXPECT_EQ(CountsOf(agents[i]), Counts{}) << i;
    }
}

} // namespace
