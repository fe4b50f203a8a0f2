/*
 * Keeps this process's window classes and windows in one locked table and routes messages to them.
 * CreateWindowExW needs a registered class, gives the thread a queue, enters the window and then
 * calls its procedure. A post goes to the queue of the window's thread or, when the handle names
 * another process, as a datagram to that process's socket, where a receiver thread posts it again
 * locally. Procedures run on the window's own thread with no lock held, so they can call these
 * functions themselves. The receiver stops when the last window goes.
 */
#include "platform/window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/threads.h"
#include "platform/unix_address.h"
#include "window_table.h"
#include "window_wire.h"

namespace {

using platform::user32::DecodeWire;
using platform::user32::EncodeWire;
using platform::user32::kWireSize;
using platform::user32::WireMessage;

// A handle is the process id above 24 bits of a counter, so it names its
// process on the whole machine.
constexpr unsigned kIndexBits = 24;
// The low 24 bits. With process id 1234 (0x4D2) the first window is 0x4D2000001, and shifting it
// right by 24 gives 1234 back.
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;

std::uint64_t HandleValue(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }
HWND HandleOf(std::uint64_t value) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value)); }
// With 64-bit handles this is 0 for small values such as 0x123 and -1 for kThreadMessagesOnly, so
// only a positive result can name a process.
pid_t ProcessOf(HWND window) { return static_cast<pid_t>(HandleValue(window) >> kIndexBits); }

// Folds a name to the key the class table uses: "Main" and "MAIN" both become "main". The name
// must not be null.
std::wstring ClassKey(wchar_t const* name)
{
    std::wstring key(name);
    for (wchar_t& c : key)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return key;
}

// The windows field counts the living windows of the class. Unregister refuses while it isn't 0,
// so a window's class stays in the table as long as the window does.
struct WindowClass {
    WNDPROC procedure;
    HINSTANCE instance;
    ATOM atom;
    int windows;
};

// The procedure is copied from the class, so replacing it changes this window alone; the instance
// comes from the creating call. The classKey leads back to the class whose count must drop when
// the window goes.
struct Window {
    DWORD thread;
    std::wstring classKey;
    WNDPROC procedure;
    HINSTANCE instance;
    LONG_PTR userData;
    bool visible;
    bool destroying;
};

std::string SocketFolder() { return platform::MachineRoot() + "/windows"; }
std::string SocketName(pid_t pid) { return std::to_string(pid) + ".sock"; }

// Reads the datagrams other processes send to this process's windows while
// any window exists.
class Receiver {
public:
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    Receiver() = default;
    ~Receiver() { Stop(); }

    // Does nothing while the thread runs. If the socket or pipe can't be set up the thread isn't
    // started, and creating the next window tries again; the window still takes messages from its
    // own process.
    void Start()
    {
        if (m_thread.joinable())
            return;
        m_folder = SocketFolder();
        ::mkdir(m_folder.c_str(), 0700);
        m_name = SocketName(::getpid());
        int const sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0)
            return;
        ::unlink((m_folder + "/" + m_name).c_str());
        // bind refuses a path that exists, so a socket file left under the same process id has to
        // be unlinked first.
        if (platform::WithUnixAddress(m_folder, m_name,
                        [sock](sockaddr const* a, socklen_t n) { return ::bind(sock, a, n); }) != 0 ||
            ::pipe2(m_stop, O_CLOEXEC) != 0) {
            ::close(sock);
            return;
        }
        m_socket = sock;
        m_thread = std::thread([this] { Run(); });
    }

    // Wakes the poll in Run with a byte on the pipe and joins before closing, so that Run never
    // uses a closed descriptor.
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        char const byte = 0;
        while (::write(m_stop[1], &byte, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
        ::close(m_socket);
        m_socket = -1;
        ::unlink((m_folder + "/" + m_name).c_str());
    }

private:
    void Run()
    {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // The pipe is looked at first: a stop wins over datagrams still waiting in the socket,
            // which are lost with it.
            if (fds[1].revents != 0)
                return;
            // One byte more than a message: a longer datagram then shows as kWireSize + 1 bytes
            // rather than being cut to a length that fits.
            unsigned char data[kWireSize + 1];
            // poll can report a socket that then has nothing to read; blocking here would leave
            // Stop waiting in join.
            ssize_t const n = ::recv(m_socket, data, sizeof data, MSG_DONTWAIT);
            WireMessage wire{};
            if (n < 0 || !DecodeWire(data, static_cast<std::size_t>(n), wire))
                continue;
            HWND const window = HandleOf(wire.window);
            // Only this process's windows are reached this way.
            if (ProcessOf(window) == ::getpid())
                PostMessageW(window, wire.message, static_cast<WPARAM>(wire.wParam),
                             static_cast<LPARAM>(wire.lParam));
        }
    }

    std::string m_folder;
    std::string m_name;
    int m_socket = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

// The process's one table of classes and windows, with the receiver that serves it. m_lock guards
// the maps and counters and is held for short steps only, never while a procedure runs, a queue is
// changed or the receiver is stopped.
class Windows {
public:
    static Windows& Instance()
    {
        // Outlives every thread's windows.
        static Windows* const windows = new Windows;
        return *windows;
    }

    ATOM Register(WNDCLASSW const& c)
    {
        std::lock_guard lock(m_lock);
        std::wstring key = ClassKey(c.lpszClassName);
        if (m_classes.count(key) != 0) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
        // The first atom is 0xC000. After 0xFFFF the 16-bit counter wraps to 0 and is set back to
        // 0xC000, which keeps 0 free to mean failure.
        if (++m_nextAtom < 0xC000)
            m_nextAtom = 0xC000;
        m_classes.emplace(std::move(key), WindowClass{c.lpfnWndProc, c.hInstance, m_nextAtom, 0});
        return m_nextAtom;
    }

    BOOL Unregister(wchar_t const* name)
    {
        std::lock_guard lock(m_lock);
        auto const it = m_classes.find(ClassKey(name));
        if (it == m_classes.end()) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return FALSE;
        }
        if (it->second.windows != 0) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
        m_classes.erase(it);
        return TRUE;
    }

    HWND Add(wchar_t const* className, HINSTANCE instance, DWORD style)
    {
        HWND window = nullptr;
        {
            std::lock_guard lock(m_lock);
            auto const c = m_classes.find(ClassKey(className));
            if (c == m_classes.end()) {
                SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
                return nullptr;
            }
            std::uint64_t const base = static_cast<std::uint64_t>(::getpid()) << kIndexBits;
            // Goes on from the last index instead of taking the lowest free one, so the handle of
            // a destroyed window isn't soon given to a new one. Past 0xFFFFFF it wraps to 0, which
            // is skipped.
            do {
                m_nextIndex = (m_nextIndex + 1) & kIndexMask;
            } while (m_nextIndex == 0 || m_windows.count(base | m_nextIndex) != 0);
            window = HandleOf(base | m_nextIndex);
            m_windows.emplace(HandleValue(window),
                              Window{GetCurrentThreadId(), c->first, c->second.procedure, instance, 0,
                                     (style & WS_VISIBLE) != 0, false});
            ++c->second.windows;
        }
        // The window is already in the table here: a StopWhenIdle running at the same time either
        // sees it and leaves the receiver alone, or stops the receiver before this Start brings it
        // back.
        std::lock_guard lock(m_receiverLock);
        m_receiver.Start();
        return window;
    }

    // Takes the window out; the thread's queue loses its messages.
    void Remove(HWND window)
    {
        DWORD thread = 0;
        {
            std::lock_guard lock(m_lock);
            auto const it = m_windows.find(HandleValue(window));
            if (it == m_windows.end())
                return;
            thread = it->second.thread;
            auto const c = m_classes.find(it->second.classKey);
            if (c != m_classes.end())
                --c->second.windows;
            m_windows.erase(it);
        }
        platform::user32::DropWindowMessages(thread, window);
        StopWhenIdle();
    }

    void RemoveThread(DWORD thread)
    {
        // Handles are collected first because Remove takes the same lock, which isn't recursive,
        // and erases from the map being walked.
        std::vector<HWND> gone;
        {
            std::lock_guard lock(m_lock);
            for (auto const& [value, w] : m_windows)
                if (w.thread == thread)
                    gone.push_back(HandleOf(value));
        }
        for (HWND const window : gone)
            Remove(window);
    }

    // Runs f on the window's record under the lock; false when there is none.
    template <typename F>
    bool With(HWND window, F f)
    {
        // The lock is held while f runs, so f must not call back into this class; callers copy out
        // what they need and act on it afterwards.
        std::lock_guard lock(m_lock);
        auto const it = m_windows.find(HandleValue(window));
        if (it == m_windows.end())
            return false;
        f(it->second);
        return true;
    }

private:
    void StopWhenIdle()
    {
        // Held across the check and the stop, so Add can't start the receiver in between. m_lock
        // is let go before Stop, which joins a thread that may be waiting for m_lock inside
        // PostMessageW.
        std::lock_guard receiver(m_receiverLock);
        {
            std::lock_guard lock(m_lock);
            if (!m_windows.empty())
                return;
        }
        m_receiver.Stop();
    }

    std::mutex m_lock;
    std::unordered_map<std::wstring, WindowClass> m_classes;
    std::map<std::uint64_t, Window> m_windows;
    ATOM m_nextAtom = 0xC000 - 1;
    std::uint64_t m_nextIndex = 0;
    // Taken before m_lock, never while holding it.
    std::mutex m_receiverLock;
    Receiver m_receiver;
};

// The windows of a thread go when the thread ends.
class ThreadWindows {
public:
    ~ThreadWindows()
    {
        if (m_thread != 0)
            Windows::Instance().RemoveThread(m_thread);
    }
    void Note() { m_thread = GetCurrentThreadId(); }

private:
    DWORD m_thread = 0;
};

thread_local ThreadWindows t_windows;

// The procedure of a window of the calling thread; null (with the error set) otherwise.
WNDPROC ProcedureForCaller(HWND window)
{
    WNDPROC procedure = nullptr;
    DWORD thread = 0;
    if (!Windows::Instance().With(window, [&](Window const& w) {
            procedure = w.procedure;
            thread = w.thread;
        })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (thread != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return nullptr;
    }
    return procedure;
}

// Sends one datagram to the socket named after the window's process. TRUE means it was handed over
// whole; only the receiving process finds out whether the window exists.
BOOL PostToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    int const sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    unsigned char data[kWireSize];
    EncodeWire(WireMessage{message, HandleValue(window), static_cast<std::uint64_t>(wParam),
                           static_cast<std::uint64_t>(lParam)},
               data);
    int const sent = platform::WithUnixAddress(SocketFolder(), SocketName(ProcessOf(window)), [&](sockaddr const* a, socklen_t n) {
        return static_cast<int>(::sendto(sock, data, sizeof data, MSG_NOSIGNAL, a, n));
    });
    ::close(sock);
    if (sent != static_cast<int>(sizeof data)) {
        // No process that reads for windows: the window is gone.
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

} // namespace

namespace platform::user32 {

// False for a window that doesn't exist and for one of another process, since the table holds this
// process's windows only.
bool IsWindowOfThread(HWND window, DWORD threadId)
{
    bool mine = false;
    return Windows::Instance().With(window, [&](Window const& w) { mine = w.thread == threadId; }) && mine;
}

} // namespace platform::user32

ATOM RegisterClassW(WNDCLASSW const* windowClass)
{
    if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc || windowClass->cbClsExtra < 0 ||
        windowClass->cbWndExtra < 0 || windowClass->lpszClassName[0] == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Windows::Instance().Register(*windowClass);
}

BOOL UnregisterClassW(wchar_t const* className, HINSTANCE)
{
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Windows::Instance().Unregister(className);
}

HWND CreateWindowExW(DWORD exStyle, wchar_t const* className, wchar_t const* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* parameter)
{
    if (!className || parent != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Comes before the window exists, because a message posted to it needs the thread's queue;
    // without one, PostToThread answers ERROR_INVALID_THREAD_ID.
    if (!platform::user32::MakeCallersQueue())
        return nullptr;
    HWND const window = Windows::Instance().Add(className, instance, style);
    if (!window)
        return nullptr;
    // Noted so that the window is removed if the thread ends without destroying it.
    t_windows.Note();
    CREATESTRUCTW create{parameter, instance, menu,  parent,    height,    width,
                         y,         x,        static_cast<LONG>(style), windowName, className, exStyle};
    LPARAM const created = reinterpret_cast<LPARAM>(&create);
    // A procedure that hands both messages to DefWindowProcW answers TRUE and 0, and the creation
    // goes on. FALSE from the first leaves WM_CREATE unsent.
    if (SendMessageW(window, WM_NCCREATE, 0, created) == FALSE || SendMessageW(window, WM_CREATE, 0, created) == -1) {
        DestroyWindow(window);
        // Set after DestroyWindow, whose messages to the procedure may change the last error.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return window;
}

BOOL DestroyWindow(HWND window)
{
    DWORD thread = 0;
    bool again = false;
    // The old flag is read and the new one set under one lock. A call from another thread leaves
    // the flag alone, so the owner can still destroy the window.
    if (!Windows::Instance().With(window, [&](Window& w) {
            thread = w.thread;
            again = w.destroying;
            if (thread == GetCurrentThreadId())
                w.destroying = true;
        })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A procedure that destroys its window while being destroyed changes nothing.
    if (again)
        return TRUE;
    // The window stays in the table through both messages, so the procedure can still read its
    // user data, for instance to free it.
    SendMessageW(window, WM_DESTROY, 0, 0);
    SendMessageW(window, WM_NCDESTROY, 0, 0);
    Windows::Instance().Remove(window);
    return TRUE;
}

BOOL IsWindow(HWND window) { return Windows::Instance().With(window, [](Window const&) {}) ? TRUE : FALSE; }

BOOL IsWindowVisible(HWND window)
{
    bool visible = false;
    return Windows::Instance().With(window, [&](Window const& w) { visible = w.visible; }) && visible;
}

BOOL ShowWindow(HWND window, int command)
{
    bool was = false;
    if (!Windows::Instance().With(window, [&](Window& w) {
            was = w.visible;
            // Every command but SW_HIDE counts as showing.
            w.visible = command != SW_HIDE;
        })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return was ? TRUE : FALSE;
}

// 0 is both a possible value and the failure result, and success doesn't clear the last error.
LONG_PTR GetWindowLongPtrW(HWND window, int index)
{
    if (index != GWLP_USERDATA && index != GWLP_WNDPROC && index != GWLP_HINSTANCE) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR value = 0;
    if (!Windows::Instance().With(window, [&](Window const& w) {
            value = index == GWLP_USERDATA ? w.userData
                    : index == GWLP_WNDPROC ? reinterpret_cast<LONG_PTR>(w.procedure)
                                            : reinterpret_cast<LONG_PTR>(w.instance);
        })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return value;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value)
{
    if (index != GWLP_USERDATA && index != GWLP_WNDPROC && index != GWLP_HINSTANCE) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // A null from ProcedureForCaller means failure, so a window must never hold a null procedure;
    // RegisterClassW refuses one as well.
    if (index == GWLP_WNDPROC && value == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LONG_PTR previous = 0;
    if (!Windows::Instance().With(window, [&](Window& w) {
            if (index == GWLP_USERDATA) {
                previous = w.userData;
                w.userData = value;
            } else if (index == GWLP_WNDPROC) {
                previous = reinterpret_cast<LONG_PTR>(w.procedure);
                w.procedure = reinterpret_cast<WNDPROC>(value);
            } else {
                previous = reinterpret_cast<LONG_PTR>(w.instance);
                w.instance = reinterpret_cast<HINSTANCE>(value);
            }
        })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return previous;
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId)
{
    DWORD thread = 0;
    if (!Windows::Instance().With(window, [&](Window const& w) { thread = w.thread; })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Windows in the table all belong to this process. On failure processId is left unwritten.
    if (processId)
        *processId = static_cast<DWORD>(::getpid());
    return thread;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Without a window this is a message to the calling thread itself, which must have a queue
    // already.
    if (window == nullptr) {
        MSG posted{};
        posted.message = message;
        posted.wParam = wParam;
        posted.lParam = lParam;
        DWORD const code = platform::user32::PostToThread(GetCurrentThreadId(), posted);
        if (code != ERROR_SUCCESS) {
            SetLastError(code);
            return FALSE;
        }
        return TRUE;
    }
    if (ProcessOf(window) != ::getpid()) {
        // Rules out handles that CreateWindowExW can't have made, such as 0x123, whose process
        // part is 0.
        if (ProcessOf(window) > 0)
            return PostToOtherProcess(window, message, wParam, lParam);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    DWORD thread = 0;
    if (!Windows::Instance().With(window, [&](Window const& w) { thread = w.thread; })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    MSG posted{};
    posted.hwnd = window;
    posted.message = message;
    posted.wParam = wParam;
    posted.lParam = lParam;
    DWORD const code = platform::user32::PostToThread(thread, posted);
    if (code != ERROR_SUCCESS) {
        SetLastError(code);
        return FALSE;
    }
    return TRUE;
}

// Runs the procedure to its end on the calling thread, past the queue. 0 also comes back when the
// window is gone or belongs to another thread; the last error tells which.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC const procedure = ProcedureForCaller(window);
    return procedure ? procedure(window, message, wParam, lParam) : 0;
}

BOOL TranslateMessage(MSG const* message)
{
    if (!message)
        SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

LRESULT DispatchMessageW(MSG const* message)
{
    if (!message) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (message->hwnd == nullptr)
        return 0;
    // A message taken before its window was destroyed calls nothing, as SendMessageW no longer
    // finds the window.
    return SendMessageW(message->hwnd, message->message, message->wParam, message->lParam);
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM)
{
    switch (message) {
    case WM_NCCREATE:
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_CLOSE:
        // The procedure gets WM_DESTROY and WM_NCDESTROY before this returns, nested inside its
        // own WM_CLOSE call.
        DestroyWindow(window);
        return 0;
    default:
        return 0;
    }
}

HGDIOBJ GetStockObject(int index)
{
    // Stand-in objects: distinct addresses nobody frees or draws with.
    static char objects[20];
    if (index < 0 || index >= 20)
        return nullptr;
    // An index gives the same address each time: BLACK_BRUSH is &objects[4].
    return reinterpret_cast<HGDIOBJ>(&objects[index]);
}
