#pragma once
// What the message queues and the windows tell each other.

#include "platform/message_queue.h"

namespace platform::user32 {

// Whether the window exists and belongs to the thread.
bool IsWindowOfThread(HWND window, DWORD threadId);

// Makes the calling thread's queue, as its first window does on Windows.
bool MakeCallersQueue();

// Posts a message (its hwnd set) to the thread's queue; ERROR_SUCCESS or the error.
DWORD PostToThread(DWORD threadId, MSG const& message);

// Drops what waits in the thread's queue for the window.
void DropWindowMessages(DWORD threadId, HWND window);

} // namespace platform::user32
