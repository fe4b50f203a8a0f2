#pragma once
// Windows without a screen: classes, top-level windows with their procedure
// and user data, and messages posted to them. A window belongs to the thread
// that made it; its messages wait in that thread's queue (message_queue.h)
// until PeekMessageW or GetMessageW takes them, and DispatchMessageW calls
// the class's procedure. When a thread ends, its windows go with it, as on
// Windows, without their procedures being called.
//
// Window handles are unique on the machine: one names its process, so
// PostMessageW reaches a window of another process of the same machine root
// (through a datagram socket below the root that the window's process reads
// while it has windows). Nothing is drawn; showing a window only records it.

#include "platform/message_queue.h"
#include "platform/module.h"
#include "platform/types.h"

using ATOM = WORD;

struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
using HBRUSH = HGDIOBJ;
struct HMENU__;
using HMENU = HMENU__*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    wchar_t const* lpszMenuName;
    wchar_t const* lpszClassName;
};

struct CREATESTRUCTW {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    wchar_t const* lpszName;
    wchar_t const* lpszClass;
    DWORD dwExStyle;
};

inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr DWORD ERROR_INVALID_INDEX = 1413;

inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;

inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;

inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_HINSTANCE = -6;
inline constexpr int GWLP_USERDATA = -21;

inline constexpr int BLACK_BRUSH = 4;

// Class names compare without regard to case. A second class of a name that
// is registered already fails with ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassW(WNDCLASSW const* windowClass);
// ERROR_CLASS_DOES_NOT_EXIST for a name not registered, ERROR_CLASS_HAS_WINDOWS
// while windows of the class exist.
BOOL UnregisterClassW(wchar_t const* className, HINSTANCE instance);

// Top-level windows only: a parent fails with ERROR_INVALID_PARAMETER. The
// procedure gets WM_NCCREATE and WM_CREATE (with the CREATESTRUCTW) before the
// call returns; FALSE or -1 from them fails the creation. An unknown class
// fails with ERROR_CANNOT_FIND_WND_CLASS.
HWND CreateWindowExW(DWORD exStyle, wchar_t const* className, wchar_t const* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* parameter);
// Only the owning thread destroys a window (else ERROR_ACCESS_DENIED). The
// procedure gets WM_DESTROY and WM_NCDESTROY; messages still waiting for the
// window are dropped.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL IsWindowVisible(HWND window);
// Whether the window was visible before.
BOOL ShowWindow(HWND window, int command);

// GWLP_USERDATA, GWLP_WNDPROC and GWLP_HINSTANCE; other indexes fail with
// ERROR_INVALID_INDEX. Set returns the previous value.
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);

// The owning thread's id, and its process's id when processId is not null; 0
// for a handle that names no window.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

// Posts to the window's thread, in this process or another. ERROR_INVALID_WINDOW_HANDLE
// for a window that does not exist (a window of another process counts as
// existing while its process's socket takes the message).
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the procedure of a window of the calling thread directly.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// There are no key messages, so there is nothing to translate: FALSE.
BOOL TranslateMessage(MSG const* message);
// WM_NCCREATE: TRUE; WM_CLOSE: destroys the window; WM_QUERYENDSESSION: TRUE;
// anything else 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A fixed, never-freed object for each stock index 0 to 19; null otherwise.
HGDIOBJ GetStockObject(int index);
