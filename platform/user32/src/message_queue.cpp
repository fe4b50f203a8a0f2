/*
 * Keeps a queue of posted messages for each thread that asks for one, and lets the thread take
 * them or wait for them together with other handles. A thread_local holder makes the queue on
 * first use and enters it in a process-wide table by thread id, which is how other threads find it
 * to post. A successful post sets the queue's input event and a look resets it, both under the
 * queue's lock, so a waiter misses no arrival. window.cpp posts and drops window messages through
 * PostToThread and DropWindowMessages.
 */
#include "platform/message_queue.h"

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "window_table.h"

namespace {

// The wake bits that posted messages answer to; a mask with neither makes WaitWithInput ignore the
// queue.
constexpr DWORD kPostedInput = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;

// One thread's queue. The input event is set while messages have arrived
// that the thread has not looked at yet; looking at the queue resets it.
class Queue {
public:
    // Manual reset and unset at first: a wait that ends on the event leaves it set, so further
    // waits end at once too until Take resets it.
    Queue() : m_input(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Queue()
    {
        if (m_input)
            CloseHandle(m_input);
    }
    Queue(Queue const&) = delete;
    Queue& operator=(Queue const&) = delete;

    bool Valid() const { return m_input != nullptr; }
    HANDLE InputEvent() const { return m_input; }

    // Returns an error code and leaves setting the last error to the public functions. With 10000
    // messages waiting the next is refused, and the event stays as it was.
    DWORD Post(MSG const& message)
    {
        std::lock_guard lock(m_lock);
        if (m_posted.size() >= kPostedMessageLimit)
            return ERROR_NOT_ENOUGH_QUOTA;
        m_posted.push_back(message);
        Arrived();
        return ERROR_SUCCESS;
    }

    // A quit is a flag beside the messages, so it takes no room from the limit, and a second call
    // before it is taken just replaces the exit code.
    void PostQuit(int exitCode)
    {
        std::lock_guard lock(m_lock);
        m_quitPending = true;
        m_quitCode = exitCode;
        Arrived();
    }

    // Looks at the queue (which counts as having seen what is there) and
    // takes, or only copies, the first message the filters let through.
    bool Take(MSG& out, HWND window, UINT filterMin, UINT filterMax, bool remove)
    {
        std::lock_guard lock(m_lock);
        // Reset whatever the filters let through: messages left behind count as seen and won't end
        // a later wait. The lock keeps a post from slipping in between the reset and the search.
        ResetEvent(m_input);
        bool const all = filterMin == 0 && filterMax == 0;
        for (auto it = m_posted.begin(); it != m_posted.end(); ++it) {
            bool const ofWindow = window == nullptr || (window == kThreadMessagesOnly ? it->hwnd == nullptr
                                                                                        : it->hwnd == window);
            // With a range of 0x0400 to 0x7FFF, WM_TIMER (0x0113) stays queued while WM_USER
            // (0x0400) is taken; a WM_QUIT posted as an ordinary message passes any range, in its
            // turn.
            if (ofWindow &&
                (all || it->message == WM_QUIT || (it->message >= filterMin && it->message <= filterMax))) {
                out = *it;
                if (remove)
                    m_posted.erase(it);
                return true;
            }
        }
        // A quit request comes last, whatever the filter, but to no window.
        if (m_quitPending && (window == nullptr || window == kThreadMessagesOnly)) {
            out = MSG{};
            out.message = WM_QUIT;
            // Widened through the signed type, so exit code -1 fills all bits of wParam and reads
            // back as -1.
            out.wParam = static_cast<WPARAM>(static_cast<LONG_PTR>(m_quitCode));
            out.time = GetTickCount();
            if (remove)
                m_quitPending = false;
            return true;
        }
        return false;
    }

    void DropFor(HWND window)
    {
        std::lock_guard lock(m_lock);
        std::erase_if(m_posted, [window](MSG const& m) { return m.hwnd == window; });
    }

    // Whether a wait asking for input available (not only new) ends at once.
    bool HasInput()
    {
        std::lock_guard lock(m_lock);
        return !m_posted.empty() || m_quitPending;
    }

private:
    void Arrived() { SetEvent(m_input); }

    // Guards the messages, the quit fields and the changes to the event's state.
    std::mutex m_lock;
    HANDLE const m_input;
    std::deque<MSG> m_posted;
    bool m_quitPending = false;
    int m_quitCode = 0;
};

// Maps thread ids to queues for posters. Find hands out a shared pointer, so a queue found just
// before its thread ends lives until the poster is done with it.
class Registry {
public:
    static Registry& Instance()
    {
        // Outlives every thread's queue holder.
        static Registry* const registry = new Registry;
        return *registry;
    }

    void Add(DWORD threadId, std::shared_ptr<Queue> queue)
    {
        std::lock_guard lock(m_lock);
        m_queues[threadId] = std::move(queue);
    }
    void Remove(DWORD threadId)
    {
        std::lock_guard lock(m_lock);
        m_queues.erase(threadId);
    }
    std::shared_ptr<Queue> Find(DWORD threadId)
    {
        std::lock_guard lock(m_lock);
        auto const it = m_queues.find(threadId);
        return it == m_queues.end() ? nullptr : it->second;
    }

private:
    std::mutex m_lock;
    std::unordered_map<DWORD, std::shared_ptr<Queue>> m_queues;
};

// The calling thread's queue, made on first use and dropped when the thread ends.
class ThreadQueue {
public:
    ~ThreadQueue()
    {
        if (m_queue)
            Registry::Instance().Remove(m_id);
    }
    Queue* Get()
    {
        if (!m_queue) {
            auto queue = std::make_shared<Queue>();
            // A queue without an event isn't kept, so the next call tries again.
            if (!queue->Valid())
                return nullptr;
            m_id = GetCurrentThreadId();
            Registry::Instance().Add(m_id, queue);
            m_queue = std::move(queue);
        }
        return m_queue.get();
    }

private:
    DWORD m_id = 0;
    std::shared_ptr<Queue> m_queue;
};

thread_local ThreadQueue t_queue;

Queue* CallersQueue()
{
    Queue* const queue = t_queue.Get();
    if (!queue)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return queue;
}

bool WindowAllowed(HWND window)
{
    if (window == nullptr || window == kThreadMessagesOnly ||
        platform::user32::IsWindowOfThread(window, GetCurrentThreadId()))
        return true;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

// Puts the queue's input event behind the caller's handles and waits on the lot, so with 2 handles
// arriving input gives WAIT_OBJECT_0 + 2 and the lower results keep their meaning.
DWORD WaitWithInput(DWORD count, HANDLE const* handles, DWORD milliseconds, DWORD wakeMask, DWORD flags)
{
    // The event needs a slot of its own, hence at most MAXIMUM_WAIT_OBJECTS - 1 handles.
    if (count >= MAXIMUM_WAIT_OBJECTS || (count != 0 && !handles) ||
        (flags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Queue* const queue = CallersQueue();
    if (!queue)
        return WAIT_FAILED;
    BOOL const waitAll = (flags & MWMO_WAITALL) != 0;
    BOOL const alertable = (flags & MWMO_ALERTABLE) != 0;
    if ((wakeMask & kPostedInput) == 0) {
        // No kind of input that exists here was asked for: only the objects count.
        if (count == 0)
            return SleepEx(milliseconds, alertable) == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : WAIT_TIMEOUT;
        return WaitForMultipleObjectsEx(count, handles, waitAll, milliseconds, alertable);
    }
    // The event may be reset though messages still wait, so this flag asks the queue itself.
    if ((flags & MWMO_INPUTAVAILABLE) != 0 && !waitAll && queue->HasInput()) {
        // A wait of zero length lets an object that is already signalled win over the input.
        DWORD const ready = WaitForMultipleObjectsEx(count, handles, FALSE, 0, FALSE);
        return ready == WAIT_TIMEOUT ? WAIT_OBJECT_0 + count : ready;
    }
    std::vector<HANDLE> all(handles, handles + count);
    all.push_back(queue->InputEvent());
    return WaitForMultipleObjectsEx(count + 1, all.data(), waitAll, milliseconds, alertable);
}

} // namespace

namespace platform::user32 {

bool MakeCallersQueue() { return CallersQueue() != nullptr; }

// Stamps a copy with the time of posting and returns the error code for the caller to set.
DWORD PostToThread(DWORD threadId, MSG const& message)
{
    std::shared_ptr<Queue> const queue = Registry::Instance().Find(threadId);
    if (!queue)
        return ERROR_INVALID_THREAD_ID;
    MSG posted = message;
    posted.time = GetTickCount();
    return queue->Post(posted);
}

void DropWindowMessages(DWORD threadId, HWND window)
{
    if (std::shared_ptr<Queue> const queue = Registry::Instance().Find(threadId))
        queue->DropFor(window);
}

} // namespace platform::user32

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<Queue> const queue = Registry::Instance().Find(threadId);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    MSG posted{};
    posted.message = message;
    posted.wParam = wParam;
    posted.lParam = lParam;
    posted.time = GetTickCount();
    DWORD const code = queue->Post(posted);
    if (code != ERROR_SUCCESS) {
        SetLastError(code);
        return FALSE;
    }
    return TRUE;
}

void PostQuitMessage(int exitCode)
{
    if (Queue* const queue = CallersQueue())
        queue->PostQuit(exitCode);
}

BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage)
{
    if (!message) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!WindowAllowed(window))
        return FALSE;
    Queue* const queue = CallersQueue();
    if (!queue)
        return FALSE;
    // Only the PM_REMOVE bit is looked at; PM_NOYIELD changes nothing.
    return queue->Take(*message, window, filterMin, filterMax, (removeMessage & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax)
{
    if (!message) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // -1 rather than 0, which would read as WM_QUIT.
        return -1;
    }
    if (!WindowAllowed(window))
        return -1;
    Queue* const queue = CallersQueue();
    if (!queue)
        return -1;
    // Looking resets the input event, so a message posted after the look sets
    // it again and ends the wait.
    while (!queue->Take(*message, window, filterMin, filterMax, true)) {
        if (WaitForSingleObject(queue->InputEvent(), INFINITE) == WAIT_FAILED)
            return -1;
    }
    return message->message == WM_QUIT ? FALSE : TRUE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, HANDLE const* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask)
{
    return WaitWithInput(count, handles, milliseconds, wakeMask, waitAll ? MWMO_WAITALL : 0);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, HANDLE const* handles, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags)
{
    return WaitWithInput(count, handles, milliseconds, wakeMask, flags);
}
