/*
 * Checks how services are defined, opened, started, queried and closed, along with the error codes
 * for refused calls. A test defines a service by name, opens it through the fixture's manager
 * handle and asks for a start, which takes it only as far as start pending. The test then plays
 * the runner itself, setting further states with SetServiceState and reading them back through the
 * State helper. Defined services are shared state, so the fixture resets them before and after
 * each test.
 */
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/services.h"

namespace {

class ServicesTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The tests reuse names such as W3SVC, and the first one expects that name to be missing
        // until it defines it.
        platform::ResetServices();
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        // A fatal failure here keeps the test body from running with a null manager handle.
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override
    {
        EXPECT_TRUE(CloseServiceHandle(m_manager));
        platform::ResetServices();
    }

    // The state the manager reports, or 0 when the query fails.
    static DWORD State(SC_HANDLE service)
    {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                  &needed)) {
            // No service state has the value 0 (SERVICE_STOPPED is 1), so a failed query can't
            // pass for a state. The last error is left for the caller to read.
            return 0;
        }
        return status.dwCurrentState;
    }

    SC_HANDLE m_manager = nullptr;
};

TEST_F(ServicesTest, AServiceIsFoundOnlyOnceDefinedAndByAnySpelling)
{
    // Has to come before DefineService, since the same name opens successfully afterwards.
    EXPECT_EQ(OpenServiceW(m_manager, L"W3SVC", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    platform::DefineService(L"W3SVC");
    for (wchar_t const* name : {L"W3SVC", L"w3svc", L"W3Svc"}) {
        SC_HANDLE const service = OpenServiceW(m_manager, name, SERVICE_QUERY_STATUS);
        ASSERT_NE(service, nullptr) << name;
        EXPECT_EQ(State(service), SERVICE_STOPPED);
        EXPECT_TRUE(CloseServiceHandle(service));
    }
}

TEST_F(ServicesTest, AStartRequestMovesStoppedToPendingAndTheRunnerReportsTheRest)
{
    platform::DefineService(L"Halcyra");
    SC_HANDLE const service = OpenServiceW(m_manager, L"Halcyra", SERVICE_START | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);

    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(State(service), SERVICE_START_PENDING);
    // Start pending already counts as running: the second request is refused although no runner
    // has reported anything yet.
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    struct Step {
        DWORD reported;
        bool startAccepted;
    };
    // Whatever state the runner reports is what readers see; only a stopped
    // service takes a start request.
    for (Step const step : {Step{SERVICE_RUNNING, false}, Step{SERVICE_STOP_PENDING, false},
                            Step{SERVICE_STOPPED, true}, Step{SERVICE_RUNNING, false}}) {
        // The service was defined as "Halcyra", so this also shows that the runner's side ignores
        // case.
        ASSERT_TRUE(platform::SetServiceState(L"HALCYRA", step.reported));
        EXPECT_EQ(State(service), step.reported);
        if (step.startAccepted) {
            EXPECT_TRUE(StartServiceW(service, 0, nullptr));
            EXPECT_EQ(State(service), SERVICE_START_PENDING);
            // The accepted start left the service pending. Reporting the step's state again, here
            // stopped, restores it before the last step reports running, the state the query after
            // the loop depends on.
            ASSERT_TRUE(platform::SetServiceState(L"Halcyra", step.reported));
        } else {
            EXPECT_FALSE(StartServiceW(service, 0, nullptr));
        }
    }
    // The running service reports the process that runs it and that it takes a stop.
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                     sizeof status, &needed));
    EXPECT_NE(status.dwProcessId, 0u);
    EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP);

    // A bad state is refused even for a defined service, and a good state is refused for an
    // undefined name.
    EXPECT_FALSE(platform::SetServiceState(L"Halcyra", 5));
    EXPECT_FALSE(platform::SetServiceState(L"Halcyra", 0));
    EXPECT_FALSE(platform::SetServiceState(L"Unknown", SERVICE_RUNNING));
    EXPECT_TRUE(CloseServiceHandle(service));
}

TEST_F(ServicesTest, BadArgumentsGiveTheirCodes)
{
    platform::DefineService(L"W3SVC");
    SC_HANDLE const service = OpenServiceW(m_manager, L"W3SVC", SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);

    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // One byte short is enough to fail, and needed still receives the full size.
    EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                      sizeof status - 1, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, sizeof status);
    // The buffer has the right size here, so only the level can be at fault.
    EXPECT_FALSE(QueryServiceStatusEx(service, static_cast<SC_STATUS_TYPE>(7), reinterpret_cast<BYTE*>(&status),
                                      sizeof status, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

    // A manager handle is no service handle and the other way round.
    EXPECT_EQ(State(m_manager), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenServiceW(service, L"W3SVC", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenServiceW(m_manager, L"", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    EXPECT_EQ(OpenSCManagerW(L"\\\\some-other-machine", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(OpenSCManagerW(nullptr, L"ServicesFailed", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    // A closed handle is refused, not used.
    EXPECT_TRUE(CloseServiceHandle(service));
    // The variable keeps its old value after the close, so these calls pass a stale handle rather
    // than null.
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServicesTest, ManyThreadsStartQueryAndReportTheSameService)
{
    platform::DefineService(L"W3SVC");
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start and indexed by thread number: each thread writes only its own
    // element, so the counts need no lock.
    std::vector<int> starts(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &starts] {
            SC_HANDLE const service = OpenServiceW(m_manager, L"W3SVC", SERVICE_ALL_ACCESS);
            ASSERT_NE(service, nullptr);
            for (int i = 0; i < 200; ++i) {
                if (StartServiceW(service, 0, nullptr)) {
                    ++starts[static_cast<std::size_t>(t)];
                }
                DWORD const state = State(service);
                // The lower bound also catches a failed query, which State returns as 0.
                EXPECT_GE(state, SERVICE_STOPPED);
                EXPECT_LE(state, SERVICE_RUNNING);
                if (t % 2 == 0) {
                    // Even rounds report running and odd rounds stopped, so each even-numbered
                    // thread reports 100 stops in its 200 rounds.
                    platform::SetServiceState(L"W3SVC", i % 2 == 0 ? SERVICE_RUNNING : SERVICE_STOPPED);
                }
            }
            EXPECT_TRUE(CloseServiceHandle(service));
        });
    }
    for (std::thread& thread : threads) {
        // The threads use m_manager and starts, so they must end before the totals are read and
        // TearDown closes the manager.
        thread.join();
    }
    // Each start moved a stopped service on: never more starts than reported stops plus one.
    int total = 0;
    for (int const n : starts) {
        total += n;
    }
    // With 8 threads, 4 report 100 stops each, so the limit is 1 + 4 * 100 = 401, the 1 being the
    // service's initial stopped state. It is only an upper limit, because a stop may be
    // overwritten by a running report before any thread starts the service.
    EXPECT_LE(total, 1 + (kThreads / 2) * 100);
}

} // namespace
