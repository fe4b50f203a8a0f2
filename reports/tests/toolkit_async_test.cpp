// The asynchronous wrapper: one OnComplete per build whatever happens, on the
// worker or, after a stop, on the thread that stopped it; and many threads
// racing Abort against their builds' completion.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/threads.h"
#include "toolkit_fixture.h"
#include "toolkit_source.h"

namespace {

using toolkit_test::Control;

// The completions of the builds, with the thread each came on.
class ToolkitCompletions final : public IVtReportComplete {
public:
    void OnComplete(std::int32_t hrResult) override
    {
        std::lock_guard guard(m_lock);
        m_results.push_back(hrResult);
        m_threads.push_back(GetCurrentThreadId());
        m_changed.notify_all();
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(20), [&] { return m_results.size() >= count; });
    }
    std::vector<std::int32_t> Results()
    {
        std::lock_guard guard(m_lock);
        return m_results;
    }
    std::vector<DWORD> Threads()
    {
        std::lock_guard guard(m_lock);
        return m_threads;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::int32_t> m_results;
    std::vector<DWORD> m_threads;
};

// The wrapper over the test source, with short stop waits so that a stop
// costs no seconds.
class ToolkitAsync final : public TReportDataSourceAsync<toolkit_test::TestSource> {
public:
    explicit ToolkitAsync(DWORD abortWait = 200, DWORD releaseWait = 100) { SetStopWaits(abortWait, releaseWait); }
    bool failCreation = false;

protected:
    HANDLE CreateWorker(LPTHREAD_START_ROUTINE start, void* parameter) override
    {
        if (failCreation) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return TReportDataSourceAsync::CreateWorker(start, parameter);
    }
};

// A wrapper whose data source is missing.
class ToolkitEmptyAsync final : public CVtReportDataSourceAsyncImpl {
public:
    ToolkitEmptyAsync() { SetDataSource(nullptr, nullptr); }
};

class ToolkitAsyncTest : public toolkit_test::ToolkitTest {
protected:
    ToolkitAsyncTest() { Control().Reset(); }
    ~ToolkitAsyncTest() override
    {
        // Every stopped worker has run out and let go of its data source.
        Control().OpenGate();
        EXPECT_TRUE(Control().WaitFor([] { return Control().sourcesAlive == 0; }));
    }

    std::wstring Request(std::string const& mode)
    {
        std::wstring const path = Path(L"request.xml");
        toolkit_test::WriteFile(path, toolkit_test::TestRequestText(mode));
        return path;
    }
    std::int32_t Start(IVtReportDataSourceAsync& source, std::string const& mode)
    {
        std::wstring const request = Request(mode);
        return source.BuildAsync(request.c_str(), m_result.c_str(), &m_done);
    }
    bool WorkerStarted(int count = 1)
    {
        return Control().WaitFor([count] { return Control().started >= count; });
    }

    std::wstring const m_result = Path(L"result.vtrep");
    ToolkitCompletions m_done;
};

TEST(ToolkitSmartPtr, AnEmptyPointerRaisesEPointerNamingItself)
{
    CSmartReportPtr<IReportAlgorithm> const empty(nullptr);
    EXPECT_FALSE(empty);
    try {
        empty.operator->();
        ADD_FAILURE() << "nothing was raised";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.GetCode(), 0x80004003u);
        EXPECT_EQ(error.Value(L"Function"), L"CSmartReportPtr<struct IReportAlgorithm>::operator ->");
        EXPECT_EQ(error.Value(L"File"), L"Common\\VtReport\\Include\\ReportHelpers");
    }
}

// Each way a build can end, as the caller hears of it.
TEST_F(ToolkitAsyncTest, EveryBuildEndsWithOneCompletion)
{
    struct Case {
        char const* mode;
        std::int32_t result;
    } const cases[] = {
        {"complete", 0},
        {"fail", 0},                                              // the failure is in the report
        {"noalgo", 0},                                            // so is this one
        {"raise", static_cast<std::int32_t>(0x80070005u)},        // raised while writing the report
        {"throw", static_cast<std::int32_t>(0x8000FFFFu)},        // nobody's error: the build still ends
    };
    auto* const source = new ToolkitAsync;
    std::size_t done = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(Start(*source, c.mode), 0);
        ASSERT_TRUE(m_done.WaitFor(++done));
        EXPECT_EQ(m_done.Results().back(), c.result);
        EXPECT_NE(m_done.Threads().back(), GetCurrentThreadId());
        if (std::string(c.mode) == "complete") {
            EXPECT_EQ(toolkit_test::Canonical(platform::HostPathFromWindows(m_result)),
                      toolkit_test::Canonical(std::string(REPORTS_TOOLKIT_TEST_DATA) + "/toolkit_report_complete.xml"));
        }
        // Abort after the end changes nothing.
        EXPECT_EQ(source->Abort(), 0);
    }
    source->Release();
    EXPECT_EQ(m_done.Results().size(), std::size(cases));
}

TEST_F(ToolkitAsyncTest, RefusedBuildsStartNothing)
{
    auto* const source = new ToolkitAsync;
    std::wstring const request = Request("complete");
    EXPECT_EQ(source->Abort(), 0); // before any build
    EXPECT_EQ(source->BuildAsync(nullptr, m_result.c_str(), &m_done), static_cast<std::int32_t>(0x80070057u));
    EXPECT_EQ(source->BuildAsync(request.c_str(), nullptr, &m_done), static_cast<std::int32_t>(0x80070057u));
    EXPECT_EQ(source->BuildAsync(request.c_str(), m_result.c_str(), nullptr), static_cast<std::int32_t>(0x80070057u));
    source->failCreation = true;
    EXPECT_EQ(source->BuildAsync(request.c_str(), m_result.c_str(), &m_done), static_cast<std::int32_t>(0x80070008u));
    source->Release();
    EXPECT_TRUE(m_done.Results().empty());
    EXPECT_EQ(Control().started, 0);

    auto* const empty = new ToolkitEmptyAsync;
    ASSERT_EQ(empty->BuildAsync(request.c_str(), m_result.c_str(), &m_done), 0);
    ASSERT_TRUE(m_done.WaitFor(1));
    EXPECT_EQ(m_done.Results(), std::vector<std::int32_t>{static_cast<std::int32_t>(0x80004003u)});
    empty->Release();
}

TEST_F(ToolkitAsyncTest, ASecondBuildWaitsForTheFirstToEnd)
{
    auto* const source = new ToolkitAsync;
    ASSERT_EQ(Start(*source, "ignore"), 0);
    ASSERT_TRUE(WorkerStarted());
    EXPECT_EQ(Start(*source, "complete"), static_cast<std::int32_t>(0xE6210001u));
    EXPECT_TRUE(m_done.Results().empty());
    Control().OpenGate();
    ASSERT_TRUE(m_done.WaitFor(1));
    // The thread may still be on its way out; once it is, a build starts.
    std::int32_t second = 0;
    while ((second = Start(*source, "complete")) == static_cast<std::int32_t>(0xE6210001u))
        std::this_thread::yield();
    EXPECT_EQ(second, 0);
    ASSERT_TRUE(m_done.WaitFor(2));
    EXPECT_EQ(m_done.Results(), (std::vector<std::int32_t>{0, 0}));
    source->Release();
}

TEST_F(ToolkitAsyncTest, AbortOfAPollingBuildEndsItOnTheWorker)
{
    auto* const source = new ToolkitAsync(20000);
    ASSERT_EQ(Start(*source, "poll"), 0);
    ASSERT_TRUE(WorkerStarted());
    EXPECT_EQ(source->Abort(), 0);
    ASSERT_TRUE(m_done.WaitFor(1));
    EXPECT_EQ(m_done.Results(), std::vector<std::int32_t>{1});
    EXPECT_NE(m_done.Threads()[0], GetCurrentThreadId());
    source->Release();
    // The unfinished report: the frame up to the list, no end tags.
    std::string const report = toolkit_test::ReadFile(m_result);
    EXPECT_NE(report.find("<TestReport version=\"1.0\">"), std::string::npos) << report;
    EXPECT_EQ(report.find("Items"), std::string::npos) << report;
    EXPECT_EQ(report.find("</Report>"), std::string::npos) << report;
    EXPECT_EQ(m_done.Results().size(), 1u);
}

// A worker that does not react is stopped: its build ends with 1 from the
// caller's thread, and the worker, once it runs out, delivers nothing.
TEST_F(ToolkitAsyncTest, AbortStopsAWorkerThatIgnoresTheProbe)
{
    auto* const source = new ToolkitAsync;
    ASSERT_EQ(Start(*source, "ignore"), 0);
    ASSERT_TRUE(WorkerStarted());
    EXPECT_EQ(source->Abort(), 0);
    EXPECT_EQ(m_done.Results(), std::vector<std::int32_t>{1});
    EXPECT_EQ(m_done.Threads()[0], GetCurrentThreadId());

    // The next build has a data source of its own and ends on its own.
    ASSERT_EQ(Start(*source, "complete"), 0);
    ASSERT_TRUE(m_done.WaitFor(2));
    EXPECT_EQ(m_done.Results(), (std::vector<std::int32_t>{1, 0}));

    Control().OpenGate();
    ASSERT_TRUE(Control().WaitFor([] { return Control().sourcesAlive == 1; }));
    source->Release();
    EXPECT_EQ(m_done.Results().size(), 2u);
}

TEST_F(ToolkitAsyncTest, AStopRunsTheCancelHooksOfTheBuild)
{
    {
        CReportCancelHook const outside([] {});
        EXPECT_FALSE(outside.Registered());
    }
    auto* const source = new ToolkitAsync;
    ASSERT_EQ(Start(*source, "hooked"), 0);
    ASSERT_TRUE(WorkerStarted());
    EXPECT_EQ(source->Abort(), 0);
    EXPECT_TRUE(Control().hookRan);
    EXPECT_EQ(m_done.Results(), std::vector<std::int32_t>{1});
    // The hook opened the gate: the stopped worker runs out by itself.
    ASSERT_TRUE(Control().WaitFor([] { return Control().sourcesAlive == 1; }));
    source->Release();
    EXPECT_EQ(m_done.Results().size(), 1u);
}

TEST_F(ToolkitAsyncTest, ReleaseWaitsForABuildThatEndsAndStopsOneThatDoesNot)
{
    auto* const quick = new ToolkitAsync(200, 20000);
    ASSERT_EQ(Start(*quick, "complete"), 0);
    quick->Release();
    EXPECT_EQ(m_done.Results(), std::vector<std::int32_t>{0});

    auto* const stuck = new ToolkitAsync;
    ASSERT_EQ(Start(*stuck, "ignore"), 0);
    ASSERT_TRUE(WorkerStarted());
    stuck->Release();
    Control().OpenGate();
    ASSERT_TRUE(Control().WaitFor([] { return Control().sourcesAlive == 0; }));
    EXPECT_EQ(m_done.Results(), std::vector<std::int32_t>{0});
}

// Many threads, each with wrappers of its own, abort builds that are about
// to end: whichever side comes first delivers, and only once, also once the
// stopped workers have run out.
TEST_F(ToolkitAsyncTest, ConcurrentAbortsRaceTheCompletionOfTheirBuilds)
{
    constexpr int kThreads = 6;
    constexpr int kBuilds = 8;
    std::wstring const request = Request("complete");
    std::vector<std::unique_ptr<ToolkitCompletions>> completions;
    for (int k = 0; k < kThreads * kBuilds; ++k)
        completions.push_back(std::make_unique<ToolkitCompletions>());
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int b = 0; b < kBuilds; ++b) {
                int const k = t * kBuilds + b;
                ToolkitCompletions& done = *completions[static_cast<std::size_t>(k)];
                // Without a wait, or nearly: the stop and the worker's end meet.
                auto* const source = new ToolkitAsync(static_cast<DWORD>(b % 2), 20000);
                std::wstring const result = Path((L"race" + std::to_wstring(k) + L".vtrep").c_str());
                if (source->BuildAsync(request.c_str(), result.c_str(), &done) != 0)
                    ++refused;
                source->Abort();
                done.WaitFor(1);
                source->Release();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(Control().WaitFor([] { return Control().sourcesAlive == 0; }));
    for (auto const& done : completions) {
        std::vector<std::int32_t> const results = done->Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0] == 0 || results[0] == 1) << results[0];
    }
}

// A completion that is slow to return, and may release the wrapper from
// inside itself.
class SlowCompletion final : public IVtReportComplete {
public:
    explicit SlowCompletion(std::function<void()> inside = nullptr) : m_inside(std::move(inside)) {}
    void OnComplete(std::int32_t hrResult) override
    {
        entered = true;
        if (m_inside)
            m_inside();
        // Far longer than the wrapper waits for its worker before it stops it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        result = hrResult;
        left = true;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::atomic<std::int32_t> result{-1};

private:
    std::function<void()> m_inside;
};

bool Eventually(std::atomic<bool> const& flag)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The caller frees its completion object once Release has returned: by then
// no call into it may still come, however the completion came and whoever
// releases, also from inside the completion itself.
TEST_F(ToolkitAsyncTest, ReleaseReturnsOnlyOnceNoCompletionCanStillCome)
{
    enum class Releaser { AnotherThread, AfterAnAbort, InsideOnTheWorker, InsideTheAbortsCompletion };
    struct Case {
        char const* what;
        char const* mode;
        Releaser releaser;
        std::int32_t result;
    } const cases[] = {
        {"the worker is inside its completion", "complete", Releaser::AnotherThread, 0},
        {"an abort found the worker inside its completion", "complete", Releaser::AfterAnAbort, 0},
        {"released from inside on the worker", "complete", Releaser::InsideOnTheWorker, 0},
        {"released from inside the stop's completion", "ignore", Releaser::InsideTheAbortsCompletion, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Control().Reset();
        auto* const source = new ToolkitAsync(100, 100);
        bool const inside =
            c.releaser == Releaser::InsideOnTheWorker || c.releaser == Releaser::InsideTheAbortsCompletion;
        std::atomic<bool> released{false};
        SlowCompletion done(inside ? std::function<void()>([&] {
            source->Release();
            released = true;
        })
                                   : std::function<void()>());
        std::wstring const request = Request(c.mode);
        ASSERT_EQ(source->BuildAsync(request.c_str(), m_result.c_str(), &done), 0);
        switch (c.releaser) {
        case Releaser::AnotherThread:
            ASSERT_TRUE(Eventually(done.entered));
            source->Release();
            EXPECT_TRUE(done.left.load()) << "Release returned while OnComplete ran";
            break;
        case Releaser::AfterAnAbort:
            ASSERT_TRUE(Eventually(done.entered));
            EXPECT_EQ(source->Abort(), 0);
            source->Release();
            EXPECT_TRUE(done.left.load()) << "Release returned while OnComplete ran";
            break;
        case Releaser::InsideOnTheWorker:
            ASSERT_TRUE(Eventually(done.left)) << "the worker's own Release waited for itself";
            EXPECT_TRUE(released.load());
            break;
        case Releaser::InsideTheAbortsCompletion:
            ASSERT_TRUE(WorkerStarted());
            EXPECT_EQ(source->Abort(), 0);
            EXPECT_TRUE(released.load());
            EXPECT_TRUE(done.left.load());
            Control().OpenGate();
            break;
        }
        EXPECT_EQ(done.result.load(), c.result);
        ASSERT_TRUE(Control().WaitFor([] { return Control().sourcesAlive == 0; }));
    }
}

} // namespace
