// The request factory: which idle request it hands out again, and when an
// idle request expires, on a clock the test sets.

#include "quornel/winhttp_request_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/winhttp/tests/https_test_server.h"
#include "eventually.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "platform/winhttp_connect_map.h"
#include "recording_trace.h"

namespace {

using namespace zemclienttransport;
using quornel_test::CRecordingTrace;
using velix_test::HttpsServer;

// An idle entry with a fixed reset stamp.
struct StampedRequest final : IWinHttpAsyncRequest {
    explicit StampedRequest(std::uint64_t resetMs) : m_stamp(resetMs * 10000) {}
    std::uint32_t Create(std::vector<BYTE> const&, ClientTimeouts const&, HINTERNET) override { return 0; }
    void Reset() override {}
    std::uint32_t Start(CompletionDelegate const&) override { return 0; }
    void SetRequest(GUID const&, std::vector<BYTE> const&) override {}
    std::vector<BYTE> GetResponse() override { return {}; }
    std::vector<BYTE> GetRequestBody() override { return {}; }
    std::uint32_t GetError() override { return 0; }
    FILETIME GetResetTime() override
    {
        return FILETIME{static_cast<DWORD>(m_stamp), static_cast<DWORD>(m_stamp >> 32)};
    }
    GUID GetSessionId() override { return GUID_NULL; }
    std::uint64_t m_stamp;
};

std::atomic<std::uint64_t> g_now{0};
std::uint64_t TestClock() { return g_now.load(); }

void DropAllIdle()
{
    WinHttpRequestRegistry::RequestSet idle;
    TLock lock(WinHttpRequestRegistry::Instance().GetLock());
    idle.swap(WinHttpRequestRegistry::Instance().Idle());
}

TEST(WinHttpRequestFactoryTest, AnIdleRequestExpiresOnceItsLastResetIsThreeMinutesOld)
{
    std::uint64_t const now = 13'400'000'000'000ull;
    g_now = now;
    struct Case {
        std::uint64_t age;
        bool kept;
    } const cases[] = {{0, true}, {179000, true}, {179999, true}, {180000, false}, {378000, false}};
    auto& registry = WinHttpRequestRegistry::Instance();
    DropAllIdle();
    std::vector<IWinHttpAsyncRequest*> entries;
    {
        TLock lock(registry.GetLock());
        for (auto const& c : cases) {
            SmartPtr<IWinHttpAsyncRequest> const request(new StampedRequest(now - c.age));
            entries.push_back(request.get());
            registry.Idle().insert(request);
        }
    }
    {
        WinHttpRequestFactory factory(&TestClock);
        factory.DropExpired(WinHttpRequestFactory::kIdleAgeLimit);
        TLock lock(registry.GetLock());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(cases[i].age);
            EXPECT_EQ(registry.Idle().count(entries[i]), cases[i].kept ? 1u : 0u);
        }
    }
    // The factory's end waited for no live request and released the idle ones.
    EXPECT_EQ(registry.IdleCount(), 0u);
}

struct Ended {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void Done(SmartPtr<IWinHttpAsyncRequest>)
    {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    }
};

TEST(WinHttpRequestFactoryTest, AFinishedRequestIsHandedOutAgainOnlyForItsOwnTarget)
{
    ASSERT_FALSE(velix_test::CertificateFolder().empty());
    HttpsServer server(R"({"answers": [{"body": "ok"}]})", "good");
    ASSERT_NE(server.Port(), 0);
    platform::WinHttpMapConnect(L"server:443", L"127.0.0.1:" + std::to_wstring(server.Port()));
    HINTERNET const session = WinHttpOpen(L"Velix-Test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                          WINHTTP_FLAG_ASYNC);
    SmartPtr<CRecordingTrace> const trace(new CRecordingTrace);
    SmartPtr<qe::ITraceService> const traceService(trace.get());
    auto& registry = WinHttpRequestRegistry::Instance();
    {
        WinHttpRequestFactory factory;
        auto const create = [&](wchar_t const* host, std::uint16_t port, bool secure) {
            return factory.CreateWinHttpAsyncRequest(64, {}, host, L"/p", L"POST", L"", port, secure, traceService);
        };
        auto const first = create(L"server", 443, true);
        ASSERT_EQ(first->Create({}, {}, session), 0u);
        first->SetRequest(GUID_NULL, std::vector<BYTE>(80, 1));
        Ended ended;
        IWinHttpAsyncRequest::CompletionDelegate completion;
        completion.Add(std::make_pair(&ended, &Ended::Done));
        ASSERT_EQ(first->Start(completion), 0u);
        {
            std::unique_lock lock(ended.m);
            ASSERT_TRUE(ended.cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended.done; }));
        }
        first->Reset();
        ASSERT_EQ(WaitForSingleObject(registry.NoLiveRequestEvent(), quornel_test::kPatienceMs), WAIT_OBJECT_0);
        ASSERT_EQ(registry.IdleCount(), 1u);

        struct Case {
            wchar_t const* host;
            std::uint16_t port;
            bool secure;
        } const others[] = {{L"other", 443, true}, {L"server", 8443, true}, {L"server", 443, false}};
        for (auto const& c : others) {
            auto const fresh = create(c.host, c.port, c.secure);
            EXPECT_NE(fresh.get(), first.get());
            EXPECT_EQ(registry.IdleCount(), 1u);
        }
        // Nor for another account or request path: the frame would leave
        // under the first caller's credentials or to its path.
        auto const logon = [](wchar_t const* user, wchar_t const* secret, wchar_t const* domain) {
            std::wstring text(secret);
            return velix::network::Logon(user, qe::SecureBuf<wchar_t>(text), domain);
        };
        struct Asked {
            velix::network::Logon credentials;
            wchar_t const* path;
        } const asked[] = {{logon(L"alice", L"", L""), L"/p"},
                           {logon(L"", L"secret", L""), L"/p"},
                           {logon(L"", L"", L"DOM"), L"/p"},
                           {logon(L"", L"", L""), L"/q"}};
        for (auto const& a : asked) {
            auto const fresh =
                factory.CreateWinHttpAsyncRequest(64, a.credentials, L"server", a.path, L"POST", L"", 443, true,
                                                  traceService);
            EXPECT_NE(fresh.get(), first.get()) << a.path;
            EXPECT_EQ(registry.IdleCount(), 1u);
        }
        EXPECT_EQ(trace->CountStarting("WinHttpRequestFactory::CreateWinHttpAsyncRequest new connect"), 8u);

        auto const again = create(L"server", 443, true);
        EXPECT_EQ(again.get(), first.get());
        EXPECT_EQ(registry.IdleCount(), 0u);
        EXPECT_EQ(trace->CountStarting("WinHttpRequestFactory::CreateWinHttpAsyncRequest repeated connect"), 1u);

        // The reused request goes out over the connection it kept.
        ended.done = false;
        ASSERT_EQ(again->Create({}, {}, session), 0u);
        ASSERT_EQ(again->Start(completion), 0u);
        {
            std::unique_lock lock(ended.m);
            ASSERT_TRUE(ended.cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended.done; }));
        }
        EXPECT_EQ(again->GetError(), 0u);
        EXPECT_EQ(server.Count("request"), 2);
        EXPECT_EQ(server.Count("accept"), 1);
        // Live while the factory ends: its end resets the request and waits for it.
    }
    EXPECT_EQ(registry.LiveCount(), 0u);
    EXPECT_EQ(registry.IdleCount(), 0u);
    WinHttpCloseHandle(session);
    platform::WinHttpClearConnectMap();
}

// A Close racing a send resets a request that was created but never sent;
// its handle's closing carries no context, yet the request must leave the
// live set, or every later wait for the live requests would time out.
TEST(WinHttpRequestFactoryTest, ARequestResetBeforeItWasSentLeavesTheLiveSet)
{
    HINTERNET const session = WinHttpOpen(L"Velix-Test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                          WINHTTP_FLAG_ASYNC);
    auto& registry = WinHttpRequestRegistry::Instance();
    {
        WinHttpRequestFactory factory;
        auto const request =
            factory.CreateWinHttpAsyncRequest(64, {}, L"server", L"/p", L"POST", L"", 443, true, nullptr);
        ASSERT_EQ(request->Create({}, {}, session), 0u);
        EXPECT_EQ(registry.LiveCount(), 1u);
        request->Reset();
        ASSERT_EQ(WaitForSingleObject(registry.NoLiveRequestEvent(), quornel_test::kPatienceMs), WAIT_OBJECT_0);
        EXPECT_EQ(registry.IdleCount(), 1u);
        // Handed out again, it is sent and reset as usual.
        auto const again =
            factory.CreateWinHttpAsyncRequest(64, {}, L"server", L"/p", L"POST", L"", 443, true, nullptr);
        EXPECT_EQ(again.get(), request.get());
        ASSERT_EQ(again->Create({}, {}, session), 0u);
        factory.WaitAllRequests();
        EXPECT_EQ(registry.LiveCount(), 0u);
    }
    WinHttpCloseHandle(session);
}

} // namespace
