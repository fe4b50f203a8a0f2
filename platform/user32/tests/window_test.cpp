/*
 * Takes window classes and windows through registering, creating, posting, dispatching and
 * destroying, also from several threads. The fixture registers a class whose procedure records
 * what it receives in thread-local variables, so a test sees just the messages handled on its own
 * thread. Creating and destroying a window call the procedure directly, while posted messages wait
 * in the queue until DispatchMessageW passes them on. Tests destroy their windows before they end,
 * because a class that still has windows cannot be unregistered.
 */
#include "platform/window.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/scoped_machine_root.h"
#include "platform/threads.h"

namespace {

// What the recording procedure saw, on the thread that owns the windows.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Kept per thread because worker threads create windows of the same class; one shared vector would
// be a data race.
thread_local std::vector<Seen> t_seen;
thread_local std::wstring t_createdName;
// What Recording answers to WM_CREATE; -1 makes the creation fail.
thread_local LRESULT t_createAnswer = 0;

// Records every message first, then answers WM_CREATE from t_createAnswer and leaves the others to
// DefWindowProcW.
LRESULT Recording(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    t_seen.push_back({message, wParam, lParam});
    if (message == WM_CREATE) {
        // The name is copied into a string because the structure behind lParam is only good during
        // this call.
        t_createdName = reinterpret_cast<CREATESTRUCTW const*>(lParam)->lpszName;
        return t_createAnswer;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Looks through everything recorded since the last clear, whatever the order or count, so clear
// t_seen first when only later messages matter.
bool SawMessage(UINT message)
{
    for (Seen const& s : t_seen)
        if (s.message == message)
            return true;
    return false;
}

class Windows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Thread-local values outlast a test when the next one runs on the same thread, so they
        // are reset here.
        t_seen.clear();
        t_createAnswer = 0;
        WNDCLASSW c{};
        c.lpfnWndProc = &Recording;
        c.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        c.lpszClassName = L"WindowTestClass";
        ASSERT_NE(RegisterClassW(&c), 0);
    }
    // Frees the class name for the next SetUp, whose RegisterClassW would otherwise return 0 and
    // fail the test.
    void TearDown() override { UnregisterClassW(L"WindowTestClass", nullptr); }

    // The title must not be null, since Recording assigns it to a std::wstring.
    static HWND Make(wchar_t const* title = L"t")
    {
        return CreateWindowExW(0, L"WindowTestClass", title, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
    }

    // As a member it is built before SetUp and destroyed after TearDown, so it spans the
    // registering and unregistering of the class.
    platform::ScopedMachineRoot m_root;
};

TEST_F(Windows, ClassesAreRegisteredOnceByNameWithoutRegardToCase)
{
    WNDCLASSW c{};
    c.lpfnWndProc = &Recording;
    c.lpszClassName = L"windowtestCLASS";
    // Cleared so that the code read afterwards must come from the call being tested.
    SetLastError(0);
    EXPECT_EQ(RegisterClassW(&c), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    HWND const window = Make();
    ASSERT_NE(window, nullptr);
    SetLastError(0);
    // The class stays registered while a window of it lives; the same call succeeds once the
    // window is destroyed.
    EXPECT_FALSE(UnregisterClassW(L"WindowTestClass", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_TRUE(UnregisterClassW(L"WindowTestClass", nullptr));
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassW(L"WindowTestClass", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    SetLastError(0);
    EXPECT_EQ(Make(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // The class is now registered under the other casing, and TearDown still finds it because case
    // is ignored.
    EXPECT_NE(RegisterClassW(&c), 0); // again after unregistering
}

TEST_F(Windows, CreationCallsTheProcedureAndItsAnswerCounts)
{
    HWND const window = Make(L"Title");
    ASSERT_NE(window, nullptr);
    // At least two, because creation may send more messages after the pair whose order is checked.
    ASSERT_GE(t_seen.size(), 2u);
    EXPECT_EQ(t_seen[0].message, WM_NCCREATE);
    EXPECT_EQ(t_seen[1].message, WM_CREATE);
    EXPECT_EQ(t_createdName, L"Title");
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_TRUE(DestroyWindow(window));

    t_createAnswer = -1;
    EXPECT_EQ(Make(), nullptr);
    EXPECT_TRUE(SawMessage(WM_DESTROY));
}

TEST_F(Windows, UserDataShowStateAndIndexes)
{
    HWND const window = Make();
    ASSERT_NE(window, nullptr);
    // The call returns the previous value: 0 for a new window, then 42 when 43 replaces it.
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 42), 0);
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 43), 42);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 43);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&Recording));
    SetLastError(0);
    // An index of 0 or more points into the extra bytes of a window, and this class asks for none.
    // As 0 can also be a stored value, the last error has to tell the two apart.
    EXPECT_EQ(GetWindowLongPtrW(window, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    // ShowWindow returns whether the window was visible before, not whether it succeeded: FALSE
    // here, TRUE when hiding it again.
    EXPECT_FALSE(ShowWindow(window, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_TRUE(ShowWindow(window, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(window));
    DWORD process = 0;
    EXPECT_EQ(GetWindowThreadProcessId(window, &process), GetCurrentThreadId());
    EXPECT_EQ(process, GetCurrentProcessId());
    EXPECT_TRUE(DestroyWindow(window));
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Windows, PeekingForAWindowTakesOnlyItsMessagesAndDispatchCallsItsProcedure)
{
    HWND const first = Make();
    HWND const second = Make();
    ASSERT_TRUE(first && second);
    // Three kinds of message are queued, with the one for the first window last, so a peek for
    // that window has to pass over the others.
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 0));
    ASSERT_TRUE(PostMessageW(second, WM_USER + 2, 2, 0));
    ASSERT_TRUE(PostMessageW(first, WM_USER + 1, 3, 4));
    PostQuitMessage(0);

    MSG message{};
    ASSERT_TRUE(PeekMessageW(&message, first, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.hwnd, first);
    EXPECT_EQ(message.message, WM_USER + 1u);
    EXPECT_FALSE(TranslateMessage(&message));
    // Drops the creation messages, so that the size of 1 below counts the dispatched message
    // alone.
    t_seen.clear();
    DispatchMessageW(&message);
    ASSERT_EQ(t_seen.size(), 1u);
    EXPECT_EQ(t_seen[0].message, WM_USER + 1u);
    EXPECT_EQ(t_seen[0].wParam, 3u);
    EXPECT_EQ(t_seen[0].lParam, 4);
    // Neither the thread's message nor the quit request belongs to a window.
    EXPECT_FALSE(PeekMessageW(&message, first, 0, 0, PM_REMOVE));

    // Destroying a window drops what waits for it.
    t_seen.clear();
    EXPECT_TRUE(DestroyWindow(second));
    EXPECT_TRUE(SawMessage(WM_DESTROY));
    EXPECT_TRUE(SawMessage(WM_NCDESTROY));
    // The message for the second window was posted between the other two, yet only the thread's
    // message and the quit request are left.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_USER);
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));

    SetLastError(0);
    // A destroyed window is reported as an error, unlike a live window with nothing waiting.
    EXPECT_FALSE(PeekMessageW(&message, second, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(second, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_TRUE(DestroyWindow(first));
}

TEST_F(Windows, AWindowBelongsToItsThread)
{
    HWND made = nullptr;
    std::thread owner([&] { made = Make(); });
    // After the join, reading made needs no further locking.
    owner.join();
    // The thread ended, and its window with it.
    EXPECT_FALSE(IsWindow(made));

    HWND const mine = Make();
    ASSERT_NE(mine, nullptr);
    BOOL destroyed = TRUE;
    DWORD error = 0;
    std::thread other([&] {
        destroyed = DestroyWindow(mine);
        // The last error belongs to the thread that made the call, so it has to be read before
        // that thread ends.
        error = GetLastError();
    });
    other.join();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DestroyWindow(mine));
}

TEST_F(Windows, AWindowOfAProcessThatIsGoneTakesNoMessage)
{
    // The handle of window 1 of a process id nothing runs under.
    HWND const gone = reinterpret_cast<HWND>((std::uintptr_t{0x3FFFFF} << 24) | 1);
    SetLastError(0);
    // The handle works out to 0x3FFFFF000001, with the process id above the low 24 bits and the
    // window number in them.
    EXPECT_FALSE(PostMessageW(gone, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Windows, ManyThreadsPostToEachOthersWindowsWhileWindowsComeAndGo)
{
    constexpr int kThreads = 6;
    constexpr int kMessages = 200;
    // Each slot is written by its own thread and read by a neighbour, hence the atomics.
    std::vector<std::atomic<HWND>> windows(kThreads);
    // Counts through three meeting points: with 6 threads, 6 means all windows exist, 12 that all
    // posts are made, 18 that all are counted.
    std::atomic<int> ready{0};
    std::atomic<int> received{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            windows[t] = Make();
            ++ready;
            // Nobody posts before every window exists; an empty slot would lose messages from the
            // count.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            int got = 0;
            for (int k = 0; k < kMessages; ++k) {
                // Each thread posts to the next one and the last to the first (5 to 0), so every
                // window is due exactly 200 messages.
                PostMessageW(windows[(t + 1) % kThreads].load(), WM_USER, 0, 0);
                // A window that comes and goes beside the posted ones.
                HWND const passing = Make();
                DestroyWindow(passing);
                MSG message{};
                while (PeekMessageW(&message, windows[t].load(), 0, 0, PM_REMOVE)) {
                    DispatchMessageW(&message);
                    ++got;
                }
            }
            // Everybody's posts are in once every thread has posted them all.
            ++ready;
            while (ready.load() < 2 * kThreads) {
                std::this_thread::yield();
            }
            // Collects what arrived after the last peek in the loop; these messages are only
            // counted, not dispatched.
            MSG message{};
            while (PeekMessageW(&message, windows[t].load(), 0, 0, PM_REMOVE))
                ++got;
            received += got;
            ++ready;
            // Windows go when their thread does, so nobody posts to a dead one.
            while (ready.load() < 3 * kThreads) {
                std::this_thread::yield();
            }
            DestroyWindow(windows[t].load());
        });
    }
    for (std::thread& t : threads)
        t.join();
    // 6 threads with 200 messages each make 1200; a lost post would leave the sum short.
    EXPECT_EQ(received.load(), kThreads * kMessages);
}

} // namespace
