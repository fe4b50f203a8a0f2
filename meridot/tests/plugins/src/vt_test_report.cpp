// A report data source for the tests, loaded as "VtTestReport.dll". What it
// does is chosen by the request document's text testMode="...":
//   ok        writes the result file and completes with 0
//   hresult   completes with E_ABORT
//   refuse    BuildAsync refuses with 0xE6210001
//   slow      builds until Abort signals it, then completes with 1
//   stubborn  ignores Abort and builds until the test opens the gate
// A build that Abort or Release could not stop is marked stopped and
// delivers nothing; its state outlives the data source, so the detached
// worker never touches a destroyed object.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host_path.h"
#include "reports/report_data_source.h"

namespace {

constexpr std::int32_t kInvalidArgument = static_cast<std::int32_t>(0x80070057);
constexpr std::int32_t kBusy = static_cast<std::int32_t>(0xE6210001);
constexpr std::int32_t kAbortCode = static_cast<std::int32_t>(0x80004004);

// What the tests see of all builds, and the gate of the stubborn ones.
struct TestReportBoard {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int ended = 0;
    bool gateOpen = false;
    // How long Release and Abort wait for a build that reacts: long enough
    // for a slow machine, as each ends once the build has; a test that wants
    // them to run out shortens them.
    int releaseWaitMs = 30000;
    int abortWaitMs = 30000;
};

TestReportBoard& Board()
{
    static TestReportBoard board;
    return board;
}

struct TestReportBuild {
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;
    bool abortSignal = false;
    bool stopped = false;
    IVtReportComplete* complete = nullptr;
};

std::string TestReportRead(std::wstring const& windowsPath)
{
    std::ifstream in(platform::HostPathFromWindows(windowsPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TestReportMode(std::string const& request)
{
    std::string const key = "testMode=\"";
    std::size_t const at = request.find(key);
    if (at == std::string::npos)
        return "ok";
    std::size_t const end = request.find('"', at + key.size());
    return request.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

void TestReportWork(std::shared_ptr<TestReportBuild> build, std::string mode, std::wstring result)
{
    std::int32_t code = 0;
    if (mode == "hresult") {
        code = kAbortCode;
    } else if (mode == "slow") {
        std::unique_lock wait(build->lock);
        build->changed.wait(wait, [&] { return build->abortSignal; });
        code = 1;
    } else if (mode == "stubborn") {
        TestReportBoard& board = Board();
        std::unique_lock wait(board.lock);
        board.changed.wait(wait, [&] { return board.gateOpen; });
    }
    if (code == 0)
        std::ofstream(platform::HostPathFromWindows(result), std::ios::binary) << "<TestReport mode=\"" << mode << "\"/>";
    {
        // The completion goes out under the build's lock: once Abort or
        // Release marked the build stopped, nothing more is delivered.
        std::lock_guard const guard(build->lock);
        if (!build->stopped)
            build->complete->OnComplete(code);
        build->running = false;
    }
    build->changed.notify_all();
    TestReportBoard& board = Board();
    {
        std::lock_guard const guard(board.lock);
        ++board.ended;
    }
    board.changed.notify_all();
}

class CTestReportSource : public IVtReportDataSourceAsync {
public:
    void Release() override
    {
        int const wait = WaitOf(&TestReportBoard::releaseWaitMs);
        {
            std::unique_lock lock(m_build->lock);
            if (!m_build->changed.wait_for(lock, std::chrono::milliseconds(wait), [&] { return !m_build->running; })) {
                m_build->stopped = true;
                m_build->abortSignal = true;
            }
        }
        m_build->changed.notify_all();
        if (m_worker.joinable()) {
            // A worker that did not end keeps only the shared state.
            if (m_build->stopped)
                m_worker.detach();
            else
                m_worker.join();
        }
        delete this;
    }

    std::int32_t BuildAsync(wchar_t const* request, wchar_t const* result, IVtReportComplete* complete) override
    {
        if (request == nullptr || result == nullptr || complete == nullptr)
            return kInvalidArgument;
        std::string const mode = TestReportMode(TestReportRead(request));
        std::lock_guard const guard(m_build->lock);
        if (m_build->running || mode == "refuse")
            return kBusy;
        if (m_worker.joinable())
            m_worker.join();
        m_build->running = true;
        m_build->abortSignal = false;
        m_build->complete = complete;
        {
            TestReportBoard& board = Board();
            std::lock_guard const count(board.lock);
            ++board.started;
        }
        Board().changed.notify_all();
        m_worker = std::thread(TestReportWork, m_build, mode, std::wstring(result));
        return 0;
    }

    std::int32_t Abort() override
    {
        int const wait = WaitOf(&TestReportBoard::abortWaitMs);
        IVtReportComplete* late = nullptr;
        {
            std::unique_lock lock(m_build->lock);
            if (!m_build->running)
                return 0;
            m_build->abortSignal = true;
            m_build->changed.notify_all();
            if (!m_build->changed.wait_for(lock, std::chrono::milliseconds(wait), [&] { return !m_build->running; })) {
                m_build->stopped = true;
                late = m_build->complete;
            }
        }
        if (late != nullptr)
            late->OnComplete(1);
        return 0;
    }

private:
    static int WaitOf(int TestReportBoard::*member)
    {
        TestReportBoard& board = Board();
        std::lock_guard const guard(board.lock);
        return board.*member;
    }

    std::shared_ptr<TestReportBuild> m_build = std::make_shared<TestReportBuild>();
    std::thread m_worker;
};

} // namespace

extern "C" IVtReportDataSourceAsync* VtGetReportDataSourceAsync() { return new CTestReportSource(); }

// For the tests: the waits of Release and Abort in milliseconds.
extern "C" void VtTestReportSetWaits(int releaseMs, int abortMs)
{
    TestReportBoard& board = Board();
    std::lock_guard const guard(board.lock);
    board.releaseWaitMs = releaseMs;
    board.abortWaitMs = abortMs;
}

// Waits until at least that many builds started (resp. ended); false after
// the time-out.
extern "C" bool VtTestReportWaitStarted(int count, int timeoutMs)
{
    TestReportBoard& board = Board();
    std::unique_lock wait(board.lock);
    return board.changed.wait_for(wait, std::chrono::milliseconds(timeoutMs), [&] { return board.started >= count; });
}

extern "C" bool VtTestReportWaitEnded(int count, int timeoutMs)
{
    TestReportBoard& board = Board();
    std::unique_lock wait(board.lock);
    return board.changed.wait_for(wait, std::chrono::milliseconds(timeoutMs), [&] { return board.ended >= count; });
}

extern "C" int VtTestReportStarted()
{
    TestReportBoard& board = Board();
    std::lock_guard const guard(board.lock);
    return board.started;
}

extern "C" int VtTestReportEnded()
{
    TestReportBoard& board = Board();
    std::lock_guard const guard(board.lock);
    return board.ended;
}

// Lets the stubborn builds end.
extern "C" void VtTestReportOpenGate()
{
    TestReportBoard& board = Board();
    {
        std::lock_guard const guard(board.lock);
        board.gateOpen = true;
    }
    board.changed.notify_all();
}

// Holds the stubborn builds that start from now on.
extern "C" void VtTestReportCloseGate()
{
    TestReportBoard& board = Board();
    std::lock_guard const guard(board.lock);
    board.gateOpen = false;
}
