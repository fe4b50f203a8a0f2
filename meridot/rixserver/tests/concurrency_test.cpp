// Many threads on the same model objects: marked values, the policy
// manager's shared enumeration position, and filtered selections while the
// selected objects change. Run under ThreadSanitizer too.

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/lock.h"
#include "model_test_support.h"
#include "rix/rix.h"
#include "rixserver/object_filters.h"
#include "rixserver/policy_manager.h"
#include "rixserver/zem_service.h"

using namespace VelixServer;

namespace {

class Concurrency : public model_test::ModelTest {};

Rix::CObjectKey const kModelServer = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-0");

TEST_F(Concurrency, TheHighestMarkerSurvivesAndReadersSeeValueAndMarkerTogether)
{
    constexpr ULONG kWriters = 16;
    constexpr ULONG kRounds = 200;
    SmartPtr<CZemService> const agent(
        new CZemService(kModelServer, Rix::MakeObjectKey(L"Service", L"Vantorel", L"a"), false));
    std::atomic<bool> done{false};
    std::atomic<unsigned> mismatches{0};
    std::latch start(kWriters + 2);
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (ULONG round = 0; round < kRounds; ++round) {
                ULONG const marker = round * kWriters + t + 1; // rising, every one distinct
                CZemService::CState state;
                state.m_session = 1;
                state.m_lockReason = marker;
                state.m_teReady = std::to_wstring(marker);
                agent->SetState(state, marker, CZemService::SenderMarker);
                agent->SetHWConfigurationChange(std::to_wstring(marker), marker, CZemService::SenderMarker);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            while (!done.load()) {
                TLock const lock(*agent);
                SmartPtr<CZemService::MarkedState const> const state = agent->GetState();
                SmartPtr<CZemService::MarkedText const> const hw = agent->GetHWConfigurationChange();
                // Marker 0: nothing stored yet.
                if (state->m_marker != 0 && (state->m_value.m_lockReason != state->m_marker ||
                                             state->m_value.m_teReady != std::to_wstring(state->m_marker)))
                    ++mismatches;
                if (hw->m_marker != 0 && hw->m_value != std::to_wstring(hw->m_marker))
                    ++mismatches;
            }
        });
    }
    for (ULONG t = 0; t < kWriters; ++t)
        threads[t].join();
    done = true;
    for (std::size_t t = kWriters; t < threads.size(); ++t)
        threads[t].join();
    EXPECT_EQ(mismatches.load(), 0u);
    EXPECT_EQ(agent->GetState()->m_marker, kWriters * kRounds);
    EXPECT_EQ(agent->GetState()->m_value.m_lockReason, kWriters * kRounds);
    EXPECT_EQ(agent->GetHWConfigurationChange()->m_value, std::to_wstring(kWriters * kRounds));
}

TEST_F(Concurrency, AWalkOfThePolicyManagerUnderItsLockSeesOneOrderedState)
{
    constexpr int kWriters = 6;
    constexpr int kTypes = 40;
    SmartPtr<CPolicyManager> const manager(new CPolicyManager);
    std::atomic<bool> done{false};
    std::atomic<unsigned> disorder{0};
    std::latch start(kWriters + 1);
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kTypes; ++i) {
                std::wstring const type = L"T" + std::to_wstring((i * kWriters + t) % kTypes);
                manager->SetPolicy(type, L"<Policy type='" + type + L"'/>", static_cast<ULONG>(i + 1),
                                   CZemService::SenderMarker);
                ULONG const marker = manager->GetPolicyMarker(type);
                static_cast<void>(marker);
            }
        });
    }
    std::thread walker([&] {
        start.arrive_and_wait();
        while (!done.load()) {
            TLock const lock(*manager);
            manager->Reset();
            std::wstring previous;
            std::size_t count = 0;
            while (manager->MoveNext()) {
                std::wstring const text = manager->GetCurrent().first;
                if (!previous.empty() && !(previous < text))
                    ++disorder;
                previous = text;
                ++count;
            }
            if (count > static_cast<std::size_t>(kTypes))
                ++disorder;
        }
    });
    for (std::thread& w : writers)
        w.join();
    done = true;
    walker.join();
    EXPECT_EQ(disorder.load(), 0u);
    std::size_t entries = 0;
    TLock const lock(*manager);
    manager->Reset();
    while (manager->MoveNext())
        ++entries;
    EXPECT_EQ(entries, static_cast<std::size_t>(kTypes));
}

TEST_F(Concurrency, FilteredSelectionsWhileObjectsChange)
{
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    std::vector<SmartPtr<CZemService>> agents;
    for (int i = 0; i < 8; ++i) {
        SmartPtr<CZemService> const agent(new CZemService(
            kModelServer, Rix::MakeObjectKey(L"Service", L"Vantorel", L"a" + std::to_wstring(i)), false));
        SmartPtr<Rix::CRixObject> node(agent);
        rix->Insert(node);
        agents.push_back(agent);
    }
    std::atomic<bool> done{false};
    std::atomic<unsigned> wrong{0};
    std::latch start(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 300; ++round) {
                SmartPtr<CZemService> const& agent = agents[(round + t) % agents.size()];
                agent->SetGateway(round % 2 ? L"G" : L"");
                SmartPtr<CZemObject::CReasonCorrupt> const reasons(new CZemObject::CReasonCorrupt);
                if (round % 3 == 0)
                    reasons->m_reasons[L"CN=x"] = {L"d", {1}};
                agent->SetReasonCorrupt(reasons);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            while (!done.load()) {
                std::size_t const own =
                    Select(rix, Rix::MakeObjectClass(L"Service"), ObjectFilter(3, ObjectFilter::Own)).size();
                std::size_t const federated =
                    Select(rix, Rix::MakeObjectClass(L"Service"), ObjectFilter(3, ObjectFilter::Federated)).size();
                if (own > agents.size() || federated > agents.size())
                    ++wrong;
                // Under the store's lock both selections see one state.
                TLock const lock(*rix);
                std::size_t const all = Select(rix, Rix::MakeObjectClass(L"Service"), ObjectFilter(3, 3)).size();
                std::size_t const intact =
                    Select(rix, Rix::MakeObjectClass(L"Service"), ObjectFilter(ObjectFilter::Intact, 3)).size();
                std::size_t const corrupted =
                    Select(rix, Rix::MakeObjectClass(L"Service"), ObjectFilter(ObjectFilter::Corrupted, 3)).size();
                if (all != agents.size() || intact + corrupted != all)
                    ++wrong;
            }
        });
    }
    threads[0].join();
    threads[1].join();
    done = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(wrong.load(), 0u);
}

} // namespace
