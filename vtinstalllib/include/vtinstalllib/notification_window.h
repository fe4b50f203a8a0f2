#pragma once
// The session-notification window of a running installer job: a hidden
// window on a thread of its own that hears users log on, log off, connect
// and disconnect, and passes each event to the job.

#include <atomic>

#include "platform/types.h"
#include "platform/window.h"

// What hears the session events: the installer job. Called on the
// notification thread, not on the job's own.
class ISessionNotifyReceiver {
public:
    // event: the WTS_* code (1 to 11, or whatever else the system sends).
    virtual void Notify(DWORD event, DWORD sessionId) = 0;

protected:
    ~ISessionNotifyReceiver() = default;
};

// The thread body: while run stays true, keeps the window of the class
// "2FBF9153-C21C-4BE8-B9ED-DEBA6B157B23" registered for the events of all
// sessions and dispatches its messages, looking every 50 ms. Returns at once
// when run is false at the start. Traces under "_NotificationThread".
void _NotificationThread(std::atomic<bool> const& run, ISessionNotifyReceiver* receiver);

// The window while a notification thread keeps one registered, else null.
HWND NotificationWindow();

// The window's procedure.
LRESULT _WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
