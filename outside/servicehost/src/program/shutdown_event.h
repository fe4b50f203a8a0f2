#pragma once
// The server's shutdown event "\VtSrvShutdown_Event", in the root of the
// object namespace: the host makes it, not set, before the server module
// starts, and sets it as the stop begins. The server's report plug-ins write
// their event-log entries only while it exists and is not set, so without it
// no entry would ever be written.

#include <string>

#include "platform/types.h"

namespace servicehost {

class ShutdownEvent {
public:
    ShutdownEvent() = default;
    ShutdownEvent(ShutdownEvent const&) = delete;
    ShutdownEvent& operator=(ShutdownEvent const&) = delete;
    ~ShutdownEvent();

    // Makes the event, or opens the one an earlier run left and clears it.
    // False, with the error in `error`, when neither can be done.
    bool Create(std::string* error);
    void Set();

private:
    HANDLE m_event = nullptr;
};

} // namespace servicehost
