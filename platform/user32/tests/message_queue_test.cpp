/*
 * Drives message queues through post, peek, get and wait calls, and checks delivery order, the
 * quit request, what ends a wait and the size limit. Tests that use the runner's own thread share
 * one queue, which outlives each test, so they begin with DrainQueue; a leftover message would
 * change their results. Where a second thread takes part, events and joins fix the order of the
 * steps.
 */
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace {

// An unnamed manual-reset event, closed at the end of the scope.
struct Event {
    Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    HANDLE handle;
};

// Removes until nothing is left, a waiting quit request included, since PeekMessageW hands that
// out as a message too. The first peek also gives the thread its queue, without which a later
// PostThreadMessageW to it would fail.
void DrainQueue()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
}

TEST(MessageQueue, AThreadHasAQueueFromItsFirstCallUntilItEnds)
{
    std::atomic<DWORD> id{0};
    Event ready;
    Event done;
    std::thread owner([&] {
        id = GetCurrentThreadId();
        EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0)) << "no queue yet";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
        MSG message;
        EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
        // Set only after the peek above has made the queue; set any earlier, the other thread's
        // post could still find no queue.
        SetEvent(ready.handle);
        WaitForSingleObject(done.handle, INFINITE);
        EXPECT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(message.message, WM_USER + 1);
        EXPECT_EQ(message.wParam, 7u);
        EXPECT_EQ(message.lParam, -3);
        EXPECT_EQ(message.hwnd, nullptr);
    });
    // Past this wait, id holds the owner's thread id and its queue exists; the post below needs
    // both.
    WaitForSingleObject(ready.handle, INFINITE);
    EXPECT_TRUE(PostThreadMessageW(id, WM_USER + 1, 7, -3));
    SetEvent(done.handle);
    owner.join();
    EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0)) << "the queue went with its thread";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageQueue, MessagesComeInOrderThroughTheFilterAndQuitComesLast)
{
    DWORD const self = GetCurrentThreadId();
    DrainQueue();
    // Quit is requested before anything is posted, so its late arrival below cannot come from the
    // order of the calls.
    PostQuitMessage(4);
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostThreadMessageW(self, WM_APP, 2, 0));
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 2, 3, 0));

    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.message, WM_USER + 1) << "left in the queue";
    // The range from WM_APP to WM_APP reaches past the first message and takes the second, leaving
    // those with wParam 1 and 3 in place.
    ASSERT_TRUE(PeekMessageW(&message, kThreadMessagesOnly, WM_APP, WM_APP, PM_REMOVE));
    EXPECT_EQ(message.wParam, 2u);
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(message.wParam, 1u);
    // The message has no window, so there is no procedure to call and the result is 0.
    EXPECT_EQ(DispatchMessageW(&message), 0);
    // A filter that lets no message through still gives the quit request.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_APP, WM_APP, PM_REMOVE));
    // The message with wParam 3 still waits here, but the filter hides it, so the quit request is
    // next.
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 4u);
    // The peek above removed the quit request, so GetMessageW returns TRUE for the ordinary
    // message that was left.
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(message.wParam, 3u);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));

    EXPECT_FALSE(PeekMessageW(&message, reinterpret_cast<HWND>(0x1234), 0, 0, PM_REMOVE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << "no windows exist";
}

TEST(MessageQueue, GetMessageGivesZeroForQuit)
{
    DrainQueue();
    PostQuitMessage(9);
    MSG message;
    // FALSE is what ends a usual message loop; the message is still filled in, with the exit code
    // in wParam.
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), FALSE);
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 9u);
}

TEST(MessageQueue, WaitsEndForInputThatArrivedSinceTheLastLook)
{
    DWORD const self = GetCurrentThreadId();
    DrainQueue();
    // This event is not signaled anywhere, so only the queue can end a wait on it.
    Event never;
    Event posted;
    std::thread poster([&] {
        EXPECT_TRUE(PostThreadMessageW(self, WM_USER, 0, 0));
        SetEvent(posted.handle);
    });
    // With one handle, WAIT_OBJECT_0 + 1 stands for input, one past the last object. The result is
    // the same whether the post lands before or during the wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never.handle, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    poster.join();

    // Seen and left in the queue: no longer new.
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never.handle, FALSE, 5, QS_ALLINPUT), WAIT_TIMEOUT);
    // MWMO_INPUTAVAILABLE counts input that was already seen, so the message that just failed to
    // end a wait ends this one.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &never.handle, 5, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
    // Kinds of input that never come here leave only the objects to wait for.
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER, 0, 0));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never.handle, FALSE, 5, QS_KEY | QS_MOUSE), WAIT_TIMEOUT);
    // The objects are looked at before the queue.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &posted.handle, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    // Waiting for all needs every object and new input.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &posted.handle, TRUE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    DrainQueue();
    // The manual-reset event is still signaled, so it is the missing input alone that makes this
    // wait time out.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &posted.handle, TRUE, 5, QS_ALLINPUT), WAIT_TIMEOUT);
}

TEST(MessageQueue, AQueueHoldsAtMostTenThousandMessages)
{
    DWORD const self = GetCurrentThreadId();
    DrainQueue();
    for (DWORD i = 0; i < kPostedMessageLimit; ++i)
        ASSERT_TRUE(PostThreadMessageW(self, WM_USER, i, 0));
    // The queue is exactly full at this point, so one more message is refused.
    EXPECT_FALSE(PostThreadMessageW(self, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    // Room returns once messages are taken out: the limit counts those waiting, not those ever
    // posted.
    DrainQueue();
    EXPECT_TRUE(PostThreadMessageW(self, WM_USER, 0, 0));
    DrainQueue();
}

} // namespace
