#include "vtinstalllib/notification_window.h"

#include <iterator>

#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/wait.h"
#include "platform/wts_session.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/lib_trace.h"

namespace {

constexpr wchar_t kClassName[] = L"2FBF9153-C21C-4BE8-B9ED-DEBA6B157B23";
constexpr wchar_t kTitle[] = L"Vantorel";
constexpr DWORD kPollMilliseconds = 50;

// The event codes 1 to 11 as they are traced.
wchar_t const* const kEventFormats[] = {
    L"WTS_CONSOLE_CONNECT:%d",   L"WTS_CONSOLE_DISCONNECT:%d",     L"WTS_REMOTE_CONNECT:%d",
    L"WTS_REMOTE_DISCONNECT:%d", L"WTS_SESSION_LOGON:%d",          L"WTS_SESSION_LOGOFF:%d",
    L"WTS_SESSION_LOCK:%d",      L"WTS_SESSION_UNLOCK:%d",         L"WTS_SESSION_REMOTE_CONTROL:%d",
    L"WTS_SESSION_CREATE:%d",    L"WTS_SESSION_TERMINATE:%d",
};

// One notification window exists at a time.
std::atomic<HWND> g_window{nullptr};

} // namespace

HWND NotificationWindow() { return g_window.load(); }

LRESULT _WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_QUERYENDSESSION: {
        ClibFuncTraceContext context(L"_WndProc", L"" __FILE__, __LINE__);
        // The reason bits, as a signed number.
        context.Trace(VtBase::TraceInformation, L"WM_QUERYENDSESSION:%d", static_cast<int>(lParam));
        return 0;
    }
    case WM_WTSSESSION_CHANGE: {
        ClibFuncTraceContext context(L"_WndProc", L"" __FILE__, __LINE__);
        if (wParam >= 1 && wParam <= std::size(kEventFormats))
            context.Trace(VtBase::TraceInformation, kEventFormats[wParam - 1], static_cast<int>(lParam));
        auto* const receiver = reinterpret_cast<ISessionNotifyReceiver*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (receiver)
            receiver->Notify(static_cast<DWORD>(wParam), static_cast<DWORD>(lParam));
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

void _NotificationThread(std::atomic<bool> const& run, ISessionNotifyReceiver* receiver)
{
    ClibFuncTraceContext context(L"_NotificationThread", L"" __FILE__, __LINE__);
    VtBase::CSehCatcher const seh;
    if (!run.load())
        return;
    try {
        HINSTANCE const instance = GetModuleHandleW(nullptr);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &_WndProc;
        windowClass.hInstance = instance;
        windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        windowClass.lpszClassName = kClassName;
        // The class stays registered for the life of the process; a later
        // thread finds it there.
        if (!RegisterClassW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return;
        HWND const window = CreateWindowExW(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                                            instance, nullptr);
        if (!window) {
            context.Trace(VtBase::TraceError, L"CreateWindowEx: %d", static_cast<int>(GetLastError()));
            return;
        }
        WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(receiver));
        ShowWindow(window, SW_HIDE);
        g_window.store(window);
        while (run.load()) {
            MSG message{};
            while (PeekMessageW(&message, window, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            Sleep(kPollMilliseconds);
        }
        g_window.store(nullptr);
        DestroyWindow(window);
    } catch (VtBase::CVtError const& error) {
        context.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
    } VELIX_CATCH_ALL {
        context.Trace(VtBase::TraceInformation, L"Unknown error");
    }
    // A window left behind by an error goes with its thread.
    g_window.store(nullptr);
    context.Trace(VtBase::TraceInformation, L"_NotificationThread end");
}
