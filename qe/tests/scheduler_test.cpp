#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crt_find.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/scoped_machine_root.h"
#include "platform/wait.h"
#include "qe/async_delete_file_service.h"
#include "qe/scheduler_service.h"

namespace {

struct Job : IThreadJob {
    std::function<void()> f;
    explicit Job(std::function<void()> g) : f(std::move(g)) {}
    void Run(SmartPtr<IThreadContext> const&) override { f(); }
};

// Counts the jobs that were dropped without running.
struct CountedJob : IThreadJob {
    std::function<void()> f;
    std::atomic<int>* dropped;
    bool ran = false;
    CountedJob(std::function<void()> g, std::atomic<int>* d) : f(std::move(g)), dropped(d) {}
    ~CountedJob() override
    {
        if (!ran)
            ++*dropped;
    }
    void Run(SmartPtr<IThreadContext> const&) override
    {
        ran = true;
        f();
    }
};

TEST(Scheduler, DestructionDropsWaitingJobsAndWaitsForRunningOnes)
{
    std::atomic<int> started{0}, finished{0}, dropped{0};
    {
        qe::CSchedulerService scheduler(2, 0);
        for (int i = 0; i < 7; ++i) {
            scheduler.RunAnyJob(SmartPtr<IThreadJob>(new CountedJob(
                [&] {
                    ++started;
                    // The running jobs end only once destruction dropped the waiting ones.
                    while (dropped < 5)
                        std::this_thread::yield();
                    ++finished;
                },
                &dropped)));
        }
        while (started < 2)
            std::this_thread::yield();
        scheduler.Dispose(); // leaves the pool running
        EXPECT_FALSE(scheduler.WaitForJobsFinish(0));
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(finished, 2); // destruction returned only after both ended
    EXPECT_EQ(dropped, 5);
}

// A trace sink that keeps its lines.
struct WideTraceLines final : qe::ITraceService {
    std::mutex m;
    std::vector<std::wstring> lines;
    void Keep(std::wstring text)
    {
        std::lock_guard lock(m);
        lines.push_back(std::move(text));
    }
    std::vector<std::wstring> Get()
    {
        std::lock_guard lock(m);
        return lines;
    }
    void WriteTrace(_trc_category, wchar_t const* format, std::va_list args) override
    {
        Keep(platform::VFormatW(format, args));
    }
    void WriteTrace(_trc_category c, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category, char const*, std::va_list) override {}
    void WriteTrace(_trc_category, char const*, ...) override {}
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}
};

class Deletion : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_locator = SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator);
        m_locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(m_lines.get()));
        ASSERT_TRUE(CreateDirectoryW(L"C:\\work", nullptr));
    }
    static void Touch(std::wstring const& path)
    {
        HANDLE const h =
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    static bool Exists(std::wstring const& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

    // A clock for passes that start `offset` seconds after now (so files made
    // by the test count as old); it counts the passes it starts.
    qe::CAsyncDeleteFileServiceCore::Clock Later(long long offset)
    {
        return [this, offset] {
            ++m_passes;
            return _time_t(static_cast<long long>(_time_t::time()) + offset);
        };
    }
    // A clock for passes that all start at the given second.
    qe::CAsyncDeleteFileServiceCore::Clock At(long long seconds)
    {
        return [this, seconds] {
            ++m_passes;
            return _time_t(seconds);
        };
    }
    // Waits until the service's thread has written so many trace lines.
    void Settle(std::size_t lines)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_lines->Get().size() < lines && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    // Returns once the service's thread has worked off all that was queued
    // before the call, though it may write nothing: a pass that starts after
    // the call empties both queues, and the next pass starts only once that
    // one has ended. Each pass is woken by a push of a file that is not there.
    void Drain(qe::CAsyncDeleteFileServiceCore& service)
    {
        int const started = m_passes.load();
        for (int pass = 1; pass <= 2; ++pass) {
            service.PushFileForDelete(L"C:\\work\\absent");
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (m_passes.load() < started + pass && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            ASSERT_GE(m_passes.load(), started + pass);
        }
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<WideTraceLines> m_lines{new WideTraceLines};
    SmartPtr<qe::IServiceLocator> m_locator;
    std::atomic<int> m_passes{0};
};

TEST_F(Deletion, SweepTakesTemporaryFilesOnly)
{
    Touch(L"C:\\work\\a.vtlog");
    Touch(L"C:\\work\\b.TMP");
    Touch(L"C:\\work\\c.txt");
    Touch(L"C:\\worksibling.tmp");
    ASSERT_TRUE(CreateDirectoryW(L"C:\\work\\x.tmp", nullptr));
    qe::CAsyncDeleteFileServiceCore service(m_locator, true, Later(10));
    service.ForceDeleteTempFiles(L"C:\\work"); // no separator: the sibling must stay
    Settle(2);
    service.Dispose();
    EXPECT_FALSE(Exists(L"C:\\work\\a.vtlog"));
    EXPECT_FALSE(Exists(L"C:\\work\\b.TMP"));
    EXPECT_TRUE(Exists(L"C:\\work\\c.txt"));
    EXPECT_TRUE(Exists(L"C:\\work\\x.tmp"));
    EXPECT_TRUE(Exists(L"C:\\worksibling.tmp"));
    auto const lines = m_lines->Get();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] Deleting file: C:\\work\\a.vtlog\n");
    EXPECT_EQ(lines.back(), L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] CAsyncDeleteFileServiceCore(): thread exit.");
}

TEST_F(Deletion, FilesMadeDuringThePassStay)
{
    Touch(L"C:\\work\\new.tmp");
    _wfinddata64i32_t data{};
    std::intptr_t const h = _wfindfirst64i32(L"C:\\work\\new.tmp", &data);
    ASSERT_NE(h, -1);
    _findclose(h);
    // The pass starts in the same second the file was made.
    qe::CAsyncDeleteFileServiceCore service(m_locator, true, At(data.time_create));
    service.ForceDeleteTempFiles(L"C:\\work\\");
    service.PushFileForDelete(L"C:\\work\\marker"); // absent: its failure line says the pass is over
    Settle(2);
    service.Dispose();
    EXPECT_TRUE(Exists(L"C:\\work\\new.tmp"));
}

TEST_F(Deletion, FailuresAndSwitchedOffDeletion)
{
    Touch(L"C:\\work\\busy.tmp");
    Touch(L"C:\\work\\next.tmp");
    Touch(L"C:\\work\\kept.tmp");
    ASSERT_TRUE(SetFileAttributesW(L"C:\\work\\kept.tmp", FILE_ATTRIBUTE_READONLY));
    HANDLE const open = CreateFileW(L"C:\\work\\busy.tmp", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    {
        qe::CAsyncDeleteFileServiceCore service(m_locator, true, Later(10));
        service.PushFileForDelete(L"C:\\work\\busy.tmp");
        service.PushFileForDelete(L"C:\\work\\kept.tmp");
        service.PushFileForDelete(L"C:\\work\\next.tmp");
        Settle(5);
    } // destroyed while its thread may still be in the pass
    CloseHandle(open);
    EXPECT_TRUE(Exists(L"C:\\work\\busy.tmp"));
    EXPECT_TRUE(Exists(L"C:\\work\\kept.tmp")); // read-only: the deletion is refused
    EXPECT_FALSE(Exists(L"C:\\work\\next.tmp"));
    auto const lines = m_lines->Get();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] Failed to delete the file: C:\\work\\busy.tmp\n");
    EXPECT_EQ(lines[3], L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] Failed to delete the file: C:\\work\\kept.tmp\n");

    // Switched off: the thread takes the file and sweeps the folder (busy.tmp
    // is no longer open, and old enough), deletes nothing and says nothing.
    m_lines->lines.clear();
    Touch(L"C:\\work\\swept.vtlog");
    {
        qe::CAsyncDeleteFileServiceCore off(m_locator, false, Later(10));
        off.PushFileForDelete(L"C:\\work\\busy.tmp");
        off.ForceDeleteTempFiles(L"C:\\work\\");
        Drain(off);
        off.Dispose();
    }
    EXPECT_TRUE(Exists(L"C:\\work\\busy.tmp"));
    EXPECT_TRUE(Exists(L"C:\\work\\swept.vtlog"));
    // Only the thread's own end is told: in its wait, or at the last push of Drain.
    auto const quiet = m_lines->Get();
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_TRUE(quiet[0] == L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] CAsyncDeleteFileServiceCore(): thread exit." ||
                quiet[0] == L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] CAsyncDeleteFileServiceCore(): stop event "
                            L"signaled in PopFileForDelete().")
        << quiet[0];
}

// Files pushed from several threads at once all reach the service's thread;
// the service is then destroyed without Dispose.
TEST_F(Deletion, PushesFromManyThreads)
{
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::wstring> paths;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            paths.push_back(L"C:\\work\\f" + std::to_wstring(t) + L"-" + std::to_wstring(i) + L".tmp");
            Touch(paths.back());
        }
    }
    {
        qe::CAsyncDeleteFileServiceCore service(m_locator, true, Later(10));
        std::vector<std::thread> pushers;
        for (int t = 0; t < kThreads; ++t) {
            pushers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i)
                    service.PushFileForDelete(paths[static_cast<std::size_t>(t * kEach + i)]);
            });
        }
        for (auto& pusher : pushers)
            pusher.join();
        Settle(paths.size());
    }
    for (auto const& path : paths)
        EXPECT_FALSE(Exists(path));
    EXPECT_EQ(m_lines->Get().size(), paths.size() + 1); // one line per file, then the exit
}

} // namespace
