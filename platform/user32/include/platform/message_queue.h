#pragma once
// Thread message queues: the messages posted to a thread and to its windows
// (window.h). A thread gets its queue with its first call of one of these
// functions (as with the first call of a window function on Windows), and it
// goes when the thread ends; posting to a thread without a queue fails with
// ERROR_INVALID_THREAD_ID.
//
// A wait for input (MsgWaitForMultipleObjects) returns for messages that
// arrived since the thread last looked at its queue (PeekMessageW,
// GetMessageW); messages it has seen and left there do not end the wait.

#include "platform/types.h"
#include "platform/wait.h"
#include "platform/win_aliases.h"

struct HWND__;
using HWND = HWND__*;
using UINT_PTR = std::uintptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
    DWORD lPrivate;
};
using LPMSG = MSG*;

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

// Kinds of input a wait can ask for; only posted messages exist here.
inline constexpr DWORD QS_KEY = 0x0001;
inline constexpr DWORD QS_MOUSEMOVE = 0x0002;
inline constexpr DWORD QS_MOUSEBUTTON = 0x0004;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_PAINT = 0x0020;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_HOTKEY = 0x0080;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_RAWINPUT = 0x0400;
inline constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
inline constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
inline constexpr DWORD QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
inline constexpr DWORD QS_ALLINPUT = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE;

inline constexpr DWORD MWMO_WAITALL = 0x0001;
inline constexpr DWORD MWMO_ALERTABLE = 0x0002;
inline constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

// A queue holds at most this many posted messages; more fail with
// ERROR_NOT_ENOUGH_QUOTA.
inline constexpr DWORD kPostedMessageLimit = 10000;

// The window handle given to PeekMessageW and GetMessageW that asks for the
// thread's own messages only.
inline HWND const kThreadMessagesOnly = reinterpret_cast<HWND>(~std::uintptr_t{0});

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// WM_QUIT comes out of the queue once no other message is waiting there.
void PostQuitMessage(int exitCode);

// A filter of 0 to 0 takes every message; WM_QUIT is taken whatever the
// filter. A null window takes the thread's messages and those of its windows,
// kThreadMessagesOnly only the thread's, a window of the thread only that
// window's (never WM_QUIT, which belongs to no window). Any other window
// fails with ERROR_INVALID_WINDOW_HANDLE.
BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
// Waits for a message; 0 for WM_QUIT, -1 on failure.
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax);
// Calls the procedure of the message's window (window.h); a thread message
// belongs to no window, so nothing receives it: 0.
LRESULT DispatchMessageW(MSG const* message);

// The objects' results as WaitForMultipleObjects gives them, or
// WAIT_OBJECT_0 + count when input of the asked kinds arrived. With waitAll
// every object must be signalled and input must have arrived.
DWORD MsgWaitForMultipleObjects(DWORD count, HANDLE const* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);
// MWMO_INPUTAVAILABLE also counts messages that were there already.
DWORD MsgWaitForMultipleObjectsEx(DWORD count, HANDLE const* handles, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags);
