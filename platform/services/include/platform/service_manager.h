#pragma once
// The daemon behind the registered services of one machine root (the
// program velix-scm runs it; tests may run it on a thread of their own).
//
// It listens on a Unix socket below the machine root. Programs of the same
// account ask it to start, control and query services and to shut down; the
// service processes it started connect to it through their dispatcher. A
// process may speak for a service only when its peer credentials name the
// process the daemon started for that service; anybody else is refused.
//
// At its start it starts the auto-start services. On a shutdown it sends
// PRESHUTDOWN to the running services that accept it, first in the order of
// the registry value SYSTEM\CurrentControlSet\Control\PreshutdownOrder, then
// the rest, and waits for each to stop up to its PreshutdownTimeout (180 s
// when none is set); then SHUTDOWN to those that accept it, then it ends the
// processes still there.

#include <memory>

#include "platform/types.h"

namespace platform {

struct ServiceManagerTimeouts {
    // For a started process to reach its dispatcher.
    DWORD startMs = 30000;
    // For a service's handler to return from a control.
    DWORD controlMs = 30000;
    // For a service to stop after SHUTDOWN.
    DWORD shutdownMs = 20000;
};

class ServiceManager {
public:
    // Binds the socket of the current machine root; throws std::system_error
    // when it cannot (EADDRINUSE: a daemon runs there already).
    explicit ServiceManager(ServiceManagerTimeouts timeouts = {});
    // Stops as Stop does and waits for its threads; Run, when it was called
    // on another thread, must have returned.
    ~ServiceManager();
    ServiceManager(ServiceManager const&) = delete;
    ServiceManager& operator=(ServiceManager const&) = delete;

    // Starts the auto-start services, then serves until a shutdown request
    // has been carried out or Stop is called.
    void Run();
    // Ends Run from another thread: the services' processes are ended
    // without the shutdown order.
    void Stop();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// Asks the daemon of the current machine root to shut down and waits until it
// has; false when no daemon answers.
bool ShutdownServiceManager();

} // namespace platform
