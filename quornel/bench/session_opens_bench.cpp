// Session opens on a server that already holds many: two servers' messaging
// runtimes (the communication manager with the server's KWB service, so each
// bind session opens with its real dispatcher and request channel factory),
// one holding 1,000 open sessions and one 20,000. By turns, each opens a batch
// of new sessions as the session activities announce them (the
// session-information service's opened event), then looks held sessions up
// with FindSession as every request does, then closes the batch again. The
// figure to watch is the rate of opens at 20,000 over the rate at 1,000
// (goal: at least 0.8, an open costing no more with more sessions open).
// Each figure is the best of the rounds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ko/critical_section.h"
#include "platform/scoped_machine_root.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/server/kwb_server.h"
#include "quornel/session_tracking.h"

namespace {

namespace network = velix::network;
using velix::networkwraper::IVelixSessionInfoService;
using Clock = std::chrono::steady_clock;
using Info = IVelixSessionInfoService::CSessionInfo;

constexpr int kRounds = 15;
constexpr int kBatch = 500;
constexpr int kFinds = 5000;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void Fail(char const* what)
{
    std::fprintf(stderr, "session_opens_bench: %s\n", what);
    std::exit(2);
}

// The session-information service as the session activities raise it.
class CAnnouncements final : public IVelixSessionInfoService {
public:
    SessionOpenedEvent& GetSessionOpenedEvent() override { return m_opened; }
    SessionClosedEvent& GetSessionClosedEvent() override { return m_closed; }
    void Opened(Info const& session, network::CEndpointComponent const& endpoint) { m_opened.Invoke(session, endpoint); }
    void Closed(Info const& session) { m_closed.Invoke(session); }

private:
    TCriticalSection m_lock;
    SessionOpenedEvent m_opened{&m_lock};
    SessionClosedEvent m_closed{&m_lock};
};

// No packet layer: nothing is sent in this benchmark.
class CNoPackets final : public network::IKWBPacketPort {
public:
    bool TerminateSession(qe::CGuid const&) override { return false; }
    bool HasSession(qe::CGuid const&) override { return false; }
    DWORD QueueEvent(qe::CGuid const&, std::vector<BYTE>, network::server::ZempEventCompletion,
                     std::uint64_t) override
    {
        return 0;
    }
    void Dispose() override {}
};

Info NewInfo(int n) { return Info{L"S-1-5-21-1-2-3-" + std::to_wstring(n), L"Console", L"Vantorel", qe::CGuid()}; }

class CServer {
public:
    explicit CServer(int held)
    {
        m_manager = network::CreateCommunicationManager(m_locator, L"", network::CCommunicationTimeout());
        m_service = network::CreateCommunicationManagerService(m_manager);
        m_locator->Add(qe::TypeInfo(typeid(network::ICommunicationManagerService)), SmartPtr<qe::IService>(m_service));
        m_kwb = network::CreateServerKWBService(
            [](network::server::IZempServerSink*) { return std::unique_ptr<network::IKWBPacketPort>(new CNoPackets); },
            m_locator);
        m_locator->Add(qe::TypeInfo(typeid(network::IKWBService)), SmartPtr<qe::IService>(m_kwb));
        m_locator->Add(qe::TypeInfo(typeid(IVelixSessionInfoService)), SmartPtr<qe::IService>(m_announcements));
        m_manager->Open();
        for (int i = 0; i < held; ++i) {
            m_held.push_back(NewInfo(i));
            m_announcements->Opened(m_held.back(), m_self);
        }
        if (m_manager->GetBindSessions().size() != static_cast<std::size_t>(held))
            Fail("the held sessions were not all bound");
    }
    ~CServer()
    {
        m_service->Dispose();
        m_kwb->Dispose();
        m_locator->RemoveAll();
    }

    // Seconds for opening the batch.
    double Open(std::vector<Info> const& batch)
    {
        auto const start = Clock::now();
        for (auto const& info : batch)
            m_announcements->Opened(info, m_self);
        double const seconds = Seconds(start);
        // Each looked up rather than the whole list copied, which would walk
        // every held session between the timed parts.
        for (auto const& info : batch) {
            if (!m_manager->FindSession(info.session))
                Fail("a batch's session was not bound");
        }
        return seconds;
    }

    // Seconds for kFinds look-ups of held sessions picked at random.
    double Find(std::mt19937& random)
    {
        std::uniform_int_distribution<std::size_t> pick(0, m_held.size() - 1);
        std::vector<qe::CGuid const*> guids;
        for (int i = 0; i < kFinds; ++i)
            guids.push_back(&m_held[pick(random)].session);
        std::size_t found = 0;
        auto const start = Clock::now();
        for (qe::CGuid const* guid : guids)
            found += m_manager->FindSession(*guid) ? 1 : 0;
        double const seconds = Seconds(start);
        if (found != guids.size())
            Fail("a held session was not found");
        return seconds;
    }

    // Seconds for closing the batch again.
    double Close(std::vector<Info> const& batch)
    {
        auto const start = Clock::now();
        for (auto const& info : batch)
            m_announcements->Closed(info);
        double const seconds = Seconds(start);
        for (auto const& info : batch) {
            if (m_manager->FindSession(info.session))
                Fail("a batch's session was not closed");
        }
        return seconds;
    }

    std::size_t Held() const { return m_held.size(); }
    std::size_t Listed() const { return m_manager->GetBindSessions().size(); }

private:
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<network::ICommunicationManager> m_manager;
    SmartPtr<network::ICommunicationManagerService> m_service;
    SmartPtr<network::IKWBService> m_kwb;
    SmartPtr<CAnnouncements> m_announcements{new CAnnouncements};
    network::CEndpointComponent const m_self{L"Server", L"Vantorel", L"SRVP", L"S-1-5-21-1-2-3-1000"};
    std::vector<Info> m_held;
};

struct CBest {
    double open = 1e9;
    double find = 1e9;
    double close = 1e9;
};

} // namespace

int main()
{
    platform::ScopedMachineRoot const root;
    auto const filling = Clock::now();
    CServer small(1000);
    CServer large(20000);
    std::printf("filled: 1,000 and 20,000 open sessions in %.1f s\n", Seconds(filling));

    std::mt19937 random(12345);
    CServer* const servers[] = {&small, &large};
    CBest best[2];
    int next = 100000;
    for (int round = 0; round < kRounds; ++round) {
        // Turn about which goes first, so neither always meets a warmer cache.
        for (int k = 0; k < 2; ++k) {
            int const side = (round + k) % 2;
            std::vector<Info> batch;
            for (int i = 0; i < kBatch; ++i)
                batch.push_back(NewInfo(next++));
            best[side].open = std::min(best[side].open, servers[side]->Open(batch));
            best[side].find = std::min(best[side].find, servers[side]->Find(random));
            best[side].close = std::min(best[side].close, servers[side]->Close(batch));
        }
    }

    for (int side = 0; side < 2; ++side) {
        if (servers[side]->Listed() != servers[side]->Held())
            Fail("the held sessions are not all listed");
        std::printf("%6zu open: %8.0f opens/s, %8.0f closes/s, FindSession %8.0f ns\n", servers[side]->Held(),
                    kBatch / best[side].open, kBatch / best[side].close, best[side].find / kFinds * 1e9);
    }
    std::printf("ratio of open rates (20,000 / 1,000): %.2f (goal: at least 0.8); closes %.2f; FindSession time "
                "%.2f\n",
                best[0].open / best[1].open, best[0].close / best[1].close, best[1].find / best[0].find);
    return 0;
}
